// Helpers for the Python package layer (python/vxs_connector): the module
// surface keeps its shape, and what the package adds on top reaches the
// store client through these functions. Also here: aborting a checkpoint
// upload (DataObject.abort, and __exit__ on an exception), the references
// a write object holds on bytes it sends without a copy, and the
// translation of the surface's RuntimeErrors into the package's VxsError
// classes (same texts, with errno and key attached).
#include "connector/pybind_extra.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pybind11/stl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "connector/dataset.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/vxs_sign.h"
#include "connector/fs/vxsfs_v2.h"
#include "connector/object.h"
#include "connector/object_write.h"
#include "runtime/common/alog.h"
#include "runtime/common/failure_cause.h"

namespace py = pybind11;

namespace {

// A fixed text that names no errno ("close failed, ret: -1"), with the
// errno and key the failure had: the host's exception still carries them.
class TextWithErrno : public std::runtime_error {
public:
    TextWithErrno(const std::string& text, int number, std::string key)
        : std::runtime_error(text), m_number(number), m_key(std::move(key)) {}
    int number() const { return m_number; }
    const std::string& key() const { return m_key; }

private:
    int m_number;
    std::string m_key;
};

// prefix + n + "(" + strerror(n) + "), msg=" + message: the shape of every
// error text of the module.
[[noreturn]] void raise_errno(const char* prefix, int n, const std::string& message) {
    throw std::runtime_error(prefix + std::to_string(n) + "(" + strerror(n) + "), msg=" + message);
}

// A writer dropped while it still held bytes (never closed, so nothing
// collected its references): the destructor runs without the interpreter
// lock, on a host thread. Past the interpreter's end the reference is left.
void drop_lent_bytes(void* owner) {
#if PY_VERSION_HEX >= 0x030D0000
    bool finalizing = Py_IsFinalizing() != 0;
#else
    bool finalizing = _Py_IsFinalizing() != 0;
#endif
    if (Py_IsInitialized() == 0 || finalizing) {
        return;
    }
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(owner));
    PyGILState_Release(state);
}

DataSet& connected(DataSet& ds) {
    if (!ds.connected()) {
        throw std::runtime_error(
            "DataSet is not connected: create it with vxs_connector.new_vxs_dataset()");
    }
    return ds;
}

std::string store_path(const std::string& bucket, const std::string& key) {
    return "/" + bucket + "/" + key;
}

// The store path of an object named by the host, refused (EINVAL) when the
// key is empty (the bucket itself) or the key or bucket holds a NUL (the C
// path would name another object).
std::string object_path(const char* prefix, const std::string& bucket, const std::string& key) {
    std::string path = store_path(bucket, key);
    if (!usable_key(key) || holds_nul(bucket)) {
        raise_errno(prefix, EINVAL,
                    std::string(kBadKeyText) + " [key=" + printable_key(path) + "]");
    }
    return path;
}

FileSystem::VXSListFs& store_client(DataSet& ds) {
    auto* store = dynamic_cast<FileSystem::VXSListFs*>(ds.fs()->get_inner_fs());
    if (store == nullptr) {
        throw std::runtime_error("dataset has no store client");
    }
    return *store;
}

int object_abort(IDataObject& obj) {
    auto* writer = dynamic_cast<DataObjectWrite*>(&obj);
    if (writer == nullptr) {
        raise_errno("abort failed, errno=", ENOTSUP, "only a write object can be aborted");
    }
    int rc;
    std::vector<void*> released;
    {
        // Joining the uploaders and the store's answer take time: other host
        // threads run meanwhile.
        py::gil_scoped_release unlocked;
        if (init_host_thread() < 0) {
            rc = -1;
        } else {
            rc = writer->abort();
        }
        int e = errno;
        writer->take_released(&released);
        errno = e;
    }
    drop_released(released);
    if (rc < 0) {
        raise_errno("abort failed, errno=", errno, "[key=" + obj.key + "]");
    }
    return 0;
}

// A write object left by an exception is aborted, so a half-written
// checkpoint never replaces the previous one; otherwise as close().
// Its fixed text names no errno, so the object's goes beside it for the
// host's exception.
bool object_exit(IDataObject& obj, py::handle exc_type, py::handle, py::handle) {
    if (!exc_type.is_none() && dynamic_cast<DataObjectWrite*>(&obj) != nullptr) {
        object_abort(obj);
        return false;
    }
    int rc;
    std::vector<void*> released;
    {
        py::gil_scoped_release unlocked;
        rc = obj.close();
        take_released_unlocked(obj, &released);
    }
    drop_released(released);
    if (rc != 0) {
        int number = obj.size < 0 ? static_cast<int>(-obj.size) : 0;
        throw TextWithErrno("close failed, ret: " + std::to_string(rc), number, obj.key);
    }
    return false;
}

}  // namespace

DataObjectWrite* lendable_writer(IDataObject& obj, py::handle source) {
    // bytearray, memoryview and arrays may change under the upload: copied.
    if (!PyBytes_CheckExact(source.ptr())) {
        return nullptr;
    }
    return dynamic_cast<DataObjectWrite*>(&obj);
}

ssize_t write_bytes_unlocked(DataObjectWrite& writer, PyObject* source,
                             std::vector<void*>* released) {
    bool kept = false;
    ssize_t n =
        writer.write_lent(PyBytes_AS_STRING(source), static_cast<size_t>(PyBytes_GET_SIZE(source)),
                          source, &drop_lent_bytes, &kept);
    int e = errno;
    if (!kept) {
        released->push_back(source);
    }
    writer.take_released(released);
    errno = e;
    return n;
}

void take_released_unlocked(IDataObject& obj, std::vector<void*>* released) {
    if (auto* writer = dynamic_cast<DataObjectWrite*>(&obj)) {
        int e = errno;
        writer->take_released(released);
        errno = e;
    }
}

void drop_released(const std::vector<void*>& released) {
    for (void* owner : released) {
        Py_DECREF(static_cast<PyObject*>(owner));
    }
}

namespace {

// (size, modification time in seconds, is a prefix) of an object.
std::tuple<int64_t, int64_t, bool> dataset_stat(DataSet& ds, const std::string& bucket,
                                                const std::string& key) {
    std::string path = object_path("stat failed, errno=", bucket, key);
    struct stat st;
    memset(&st, 0, sizeof(st));
    int rc, e;
    {
        py::gil_scoped_release unlocked;
        rc = connected(ds).fs()->stat(path.c_str(), &st);
        e = errno;
    }
    if (rc < 0) {
        raise_errno("stat failed, errno=", e, "[key=" + path + "]");
    }
    return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
            S_ISDIR(st.st_mode)};
}

void dataset_delete(DataSet& ds, const std::string& bucket, const std::string& key) {
    std::string path = object_path("delete failed, errno=", bucket, key);
    int rc, e;
    {
        py::gil_scoped_release unlocked;
        rc = connected(ds).fs()->unlink(path.c_str());
        e = errno;
    }
    if (rc < 0) {
        raise_errno("delete failed, errno=", e, "[key=" + path + "]");
    }
}

// A server-side copy: the bytes do not pass through this process.
void dataset_copy(DataSet& ds, const std::string& src_bucket, const std::string& src_key,
                  const std::string& dst_bucket, const std::string& dst_key) {
    std::string from = object_path("copy failed, errno=", src_bucket, src_key);
    std::string to = object_path("copy failed, errno=", dst_bucket, dst_key);
    FileSystem::VXSListFs& store = store_client(connected(ds));
    int rc, e;
    {
        py::gil_scoped_release unlocked;
        rc = ds.fs()->get_executor()->perform(
            [&] { return store.copy_path(from.c_str(), to.c_str()); });
        e = errno;
    }
    if (rc < 0) {
        raise_errno("copy failed, errno=", e, "[key=" + from + "][to=" + to + "]");
    }
}

struct ListedEntry {
    std::string key;
    uint64_t size;
    int64_t mtime;
    bool is_dir;
};

// One listing page: ([(key relative to the bucket, size, mtime, is a
// prefix marker)], continuation token, "" after the last page).
std::tuple<std::vector<std::tuple<std::string, uint64_t, int64_t, bool>>, std::string>
dataset_list_page(DataSet& ds, const std::string& bucket, const std::string& prefix,
                  const std::string& token, int max_keys) {
    FileSystem::VXSListFs& store = store_client(connected(ds));
    std::vector<ListedEntry> entries;
    std::string next = token;
    int rc, e;
    {
        py::gil_scoped_release unlocked;
        rc = ds.fs()->get_executor()->perform([&] {
            auto collect = [](void* context, size_t length, const char* key, uint64_t size,
                              int64_t mtime, int is_dir) {
                static_cast<std::vector<ListedEntry>*>(context)->push_back(
                    {std::string(key, length), size, mtime, is_dir != 0});
                return 0;
            };
            return store.list_objects(bucket, prefix, &next, &entries, collect, max_keys, false,
                                      "");
        });
        e = errno;
    }
    if (rc < 0) {
        raise_errno("list failed, errno=", e, "[key=" + store_path(bucket, prefix) + "]");
    }
    std::vector<std::tuple<std::string, uint64_t, int64_t, bool>> out;
    out.reserve(entries.size());
    for (auto& entry : entries) {
        out.emplace_back(std::move(entry.key), entry.size, entry.mtime, entry.is_dir);
    }
    return {std::move(out), next};
}

// A text that may quote a key that is not UTF-8: its bytes are shown escaped
// rather than losing the whole message.
py::object decode_escaped(const std::string& text) {
    py::object out = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!out) {
        throw py::error_already_set();
    }
    return out;
}

// The surface raises RuntimeError with fixed texts; the package turns each
// into the VxsError class its errno names (a RuntimeError still, with the
// same text). Should the package fail to build one, the plain RuntimeError
// goes out.
void translate_runtime_errors(std::exception_ptr failure) {
    int number = 0;
    std::string key;
    try {
        std::rethrow_exception(failure);
    } catch (const py::builtin_exception&) {
        throw;  // StopIteration, TypeError, ...: pybind11's own
    } catch (const std::runtime_error& e) {
        if (auto* with = dynamic_cast<const TextWithErrno*>(&e)) {
            number = with->number();
            key = with->key();
        }
        py::object text = decode_escaped(e.what());
        try {
            py::object make = py::module_::import("vxs_connector._errors").attr("error_from_text");
            py::object exc = number != 0 ? make(text, number, decode_escaped(key)) : make(text);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        } catch (py::error_already_set&) {
            PyErr_SetObject(PyExc_RuntimeError, text.ptr());
        }
    }
}

// WARN, ERROR and FATAL lines kept for Python's logging; the rest (and
// FATAL too, which may end the process before Python sees it) goes on to
// the output that was there. Log lines come from any thread, most of them
// never holding the interpreter lock: they are queued here and taken by a
// Python thread. A full queue drops lines rather than block a store thread.
class PythonLogForward : public corvel::ILogOutput {
public:
    static constexpr size_t kMaxQueued = 4096;
    using Line = std::pair<int, std::string>;

    explicit PythonLogForward(corvel::ILogOutput* inner) : m_inner(inner) {}

    void write_line(int level, const char* begin, const char* end) override {
        if (level >= corvel::kLogFatal || level < corvel::kLogWarn) {
            m_inner->write_line(level, begin, end);
        }
        if (level < corvel::kLogWarn || level > corvel::kLogFatal) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lines.size() >= kMaxQueued) {
            ++m_dropped;
            return;
        }
        m_lines.emplace_back(level, std::string(begin, end));
        m_ready.notify_one();
    }
    int fd() const override { return m_inner->fd(); }
    void set_rate_limit(uint64_t n) override { m_inner->set_rate_limit(n); }
    uint64_t rate_limit() const override { return m_inner->rate_limit(); }
    void release() override {}

    corvel::ILogOutput* inner() const { return m_inner; }

    // Waits up to `timeout_ms` for a line (or a wake()); true when one is
    // queued. Taking is separate, so the taker can hold its own lock.
    bool wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [this] { return !m_lines.empty() || m_woken; });
        m_woken = false;
        return !m_lines.empty() || m_dropped > 0;
    }
    // What is queued; a count of dropped lines comes as one more WARN line.
    std::vector<Line> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Line> out(std::make_move_iterator(m_lines.begin()),
                              std::make_move_iterator(m_lines.end()));
        m_lines.clear();
        if (m_dropped > 0) {
            out.emplace_back(corvel::kLogWarn,
                             std::to_string(m_dropped) + " log lines dropped: logging fell behind");
            m_dropped = 0;
        }
        return out;
    }
    void wake() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
        m_ready.notify_all();
    }

    // Around fork: the child gets the queue in a consistent state.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    corvel::ILogOutput* m_inner;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Line> m_lines;
    uint64_t m_dropped = 0;
    bool m_woken = false;
};

// Made once and never freed: threads may log through it until the end.
PythonLogForward* s_forward = nullptr;

void fork_prepare() {
    if (s_forward != nullptr) {
        s_forward->lock();
    }
}
void fork_release() {
    if (s_forward != nullptr) {
        s_forward->unlock();
    }
}

// Routes the default logger's WARN+ lines to the queue: true when they now
// go there (not when a log file is the output).
bool log_forward_start() {
    if (s_forward == nullptr) {
        pthread_atfork(fork_prepare, fork_release, fork_release);
        s_forward = new PythonLogForward(corvel::stderr_log_output);
    }
    corvel::ILogOutput* current = corvel::default_logger.m_output;
    if (current == s_forward) {
        return true;
    }
    if (current != corvel::stderr_log_output && current != corvel::stdout_log_output) {
        return false;
    }
    corvel::set_log_output(s_forward);
    return true;
}

void log_forward_stop() {
    if (s_forward != nullptr && corvel::default_logger.m_output == s_forward) {
        corvel::set_log_output(s_forward->inner());
    }
    if (s_forward != nullptr) {
        s_forward->wake();
    }
}

bool log_forward_wait(int timeout_ms) {
    if (s_forward == nullptr) {
        return false;
    }
    py::gil_scoped_release unlocked;
    return s_forward->wait(timeout_ms);
}

std::vector<PythonLogForward::Line> log_forward_take() {
    if (s_forward == nullptr) {
        return {};
    }
    return s_forward->take();
}

// Appends `doc` to the docstring pybind11 made for a binding (its
// signature), so help() shows both; the surface's bindings stay untouched.
void document(py::handle owner, const char* name, const char* doc) {
    if (!py::hasattr(owner, name)) {
        return;
    }
    py::object attr = owner.attr(name);
    if (PyInstanceMethod_Check(attr.ptr())) {  // how pybind11 stores methods
        attr = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(attr.ptr()));
    }
    if (!PyCFunction_Check(attr.ptr())) {
        return;
    }
    auto* func = reinterpret_cast<PyCFunctionObject*>(attr.ptr());
    const char* old = PYBIND11_PYCFUNCTION_GET_DOC(func);
    std::string text = std::string(old != nullptr ? old : "") + "\n" + doc;
    std::free(const_cast<char*>(old));
    PYBIND11_PYCFUNCTION_SET_DOC(func, strdup(text.c_str()));
}

struct Doc {
    const char* name;
    const char* text;
};

const Doc kObjectDocs[] = {
    {"__enter__", "Returns the object itself."},
    {"close",
     "Closes the object; a write object completes its upload (publishes it). Returns 0; a "
     "failure raises VxsError with the object's errno."},
    {"seek",
     "Moves the read position (whence 0: from the start, 1: from here, 2: from the end). "
     "Returns the new position, -1 on failure (never raises)."},
    {"tell", "The read position (-1 for write objects)."},
    {"read",
     "Up to `count` bytes from the position (default: to the end). A failure raises "
     "VxsError ('read failed, errno=...'). A memory-mapped object (open_ro type 1) returns "
     "a read-only memoryview of its mapping instead: no copy, valid while the view is held."},
    {"readline", "Up to and including the next newline, at most `size` bytes."},
    {"readinto", "Reads into a writable contiguous buffer; returns the number of bytes read."},
    {"write",
     "Writes a contiguous buffer (write objects); returns its length. The upload runs "
     "in the background; close() publishes the object. A bytes object is sent in place "
     "(referenced until its parts are stored); other buffers are copied, as the caller may "
     "change them."},
    {"flush", "0 for write objects (close() publishes); the raw result, never raises."},
    {"err", "The object's errno: -size when size is negative, else 0."},
    {"error_msg", "The failure's message (label) when size is negative, else ''."},
    {"copy", "An independent copy of the object, or the object itself."},
};

const Doc kIteratorDocs[] = {
    {"__iter__", "Returns the iterator itself."},
    {"__next__",
     "The next DataObject; a failed object raises VxsError unless the iterator was "
     "made with include_errors=True."},
    {"__len__", "The number of objects where it is known in advance (tar archives), else 0."},
};

const Doc kDataSetDocs[] = {
    {"list_with_preload", "Every object under a prefix, read ahead by worker processes."},
    {"list_from_uris_with_preload", "The given objects, read ahead by worker processes."},
    {"list_from_tar", "Members of a stored tar archive, located through its index file."},
    {"gen_tar_archive", "Builds a tar archive and its index from a local directory."},
};

const Doc kModuleDocs[] = {
    {"new_vxs_dataset",
     "A connected DataSet on `endpoint` with credentials from the file `cred_path` and settings "
     "from the JSON file `config_path`; uuid, id and total describe cooperating processes. "
     "See vxs_connector.connect() for a dataset without files."},
    {"new_data_object",
     "An entry for DataSet.list_from_uris: `key` is 'vxs://bucket/key' or '/bucket/key'."},
};

template <size_t N>
void document_all(py::handle owner, const Doc (&docs)[N]) {
    for (const Doc& doc : docs) {
        document(owner, doc.name, doc.text);
    }
}

}  // namespace

void bind_extra(py::module_& m) {
    document_all(m.attr("DataObject"), kObjectDocs);
    document_all(m.attr("IDataObjectIterator"), kIteratorDocs);
    document_all(m.attr("DataSet"), kDataSetDocs);
    document_all(m, kModuleDocs);
    // Standard output belongs to the host program: diagnostics (ERROR and
    // above until a dataset sets the level) go to standard error.
    if (corvel::default_logger.m_output == corvel::stdout_log_output) {
        corvel::set_log_output(corvel::stderr_log_output);
    }
    py::object data_object = m.attr("DataObject");
    data_object.attr("abort") =
        py::cpp_function(&object_abort, py::name("abort"), py::is_method(data_object),
                         "abort() -> int\n\nStops a checkpoint upload and publishes nothing: "
                         "the object stored under the key before stays. Only write objects "
                         "(DataSet.open_wo) can be aborted; after close() it is too late.");
    data_object.attr("__exit__") = py::cpp_function(
        &object_exit, py::name("__exit__"), py::is_method(data_object),
        "Closes the object; a write object left by an exception is aborted instead, so a "
        "half-written checkpoint is never published.");
    m.def("_stat", &dataset_stat, py::arg("dataset"), py::arg("bucket"), py::arg("key"),
          "(size, mtime, is_prefix) of bucket/key.");
    m.def("_delete", &dataset_delete, py::arg("dataset"), py::arg("bucket"), py::arg("key"),
          "Deletes bucket/key.");
    m.def("_copy", &dataset_copy, py::arg("dataset"), py::arg("src_bucket"), py::arg("src_key"),
          py::arg("dst_bucket"), py::arg("dst_key"), "Server-side copy of one object.");
    m.def("_list_page", &dataset_list_page, py::arg("dataset"), py::arg("bucket"),
          py::arg("prefix"), py::arg("token") = "", py::arg("max_keys") = 1000,
          "One listing page: ([(key, size, mtime, is_prefix)], next token or '').");
    m.def("_log_forward_start", &log_forward_start,
          "Routes WARN and above to the queue read by _log_forward_take.");
    m.def("_log_forward_stop", &log_forward_stop, "Routes them back to standard error.");
    m.def("_log_forward_wait", &log_forward_wait, py::arg("timeout_ms"),
          "Waits up to timeout_ms for a queued line; true when there is one.");
    m.def("_log_forward_take", &log_forward_take, "[(level, line)] queued.");
    m.def("_failure_cause", &corvel::failure_cause, py::arg("errno"),
          "What was noted last about a failure with this errno (the host that did not "
          "resolve, why a certificate was refused), or ''.");
    m.def(
        "_close_signing", [] { FileSystem::close_signing(1000000); },
        "At exit: no store request is signed any more; waits up to 1 s for those under "
        "way, so no thread is inside the crypto library when its exit handler runs.");
    py::register_local_exception_translator(&translate_runtime_errors);
}
