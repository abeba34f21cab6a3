// The module the host interpreter sees: three classes, two functions, and
// the translation of native failures into exceptions with fixed texts.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/allocator.h"
#include "connector/channel_iterator.h"
#include "connector/connector.h"
#include "connector/dataset.h"
#include "connector/file_credential.h"
#include "connector/iterator.h"
#include "connector/object.h"
#include "connector/object_basic.h"
#include "connector/object_mem.h"
#include "connector/object_mmap.h"
#include "connector/object_write.h"
#include "connector/pybind_extra.h"
#include "connector/pybind_mmap.h"
#include "connector/python_credential.h"
#include "runtime/common/alog.h"
#include "runtime/common/prefault.h"
#include "runtime/thread/clock.h"

namespace py = pybind11;

namespace {

constexpr const char* kCompiledVersion =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

[[noreturn]] void raise_object_error(const char* prefix, const IDataObject& obj) {
    throw std::runtime_error(object_error_text(prefix, obj));
}

// Store waits run on a runtime thread: any host thread becomes one on its
// first call (the one that made the dataset already is).
void ensure_runtime_thread() {
    if (init_host_thread() < 0) {
        throw std::runtime_error(std::string("failed to init host thread: ") + strerror(errno));
    }
}

// One lock per object, iterator or dataset the host holds: with the
// interpreter lock let go during waits, it is what keeps two host threads
// from calling into one native object at once. Kept beside the objects, not
// in them, so copies of plain entries stay plain values.
class HostLocks {
public:
    std::shared_ptr<std::mutex> of(const void* owner) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::shared_ptr<std::mutex>& lock = m_locks[owner];
        if (!lock) {
            lock = std::make_shared<std::mutex>();
        }
        return lock;
    }
    void forget(const void* owner) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_locks.erase(owner);
    }

private:
    std::mutex m_mutex;
    std::unordered_map<const void*, std::shared_ptr<std::mutex>> m_locks;
};

HostLocks& host_locks() {
    static HostLocks* locks = new HostLocks();  // outlives every host object
    return *locks;
}

// The span of a binding's native work: the interpreter lock is let go (other
// host threads run meanwhile) and the owner's lock is taken, in that order,
// so no thread ever waits for an owner while holding the interpreter lock.
// Nothing in the span touches a host object except through with_gil.
class Unlocked {
public:
    // A null owner: nothing shared to serialise.
    explicit Unlocked(const void* owner, bool runtime = true) {
        if (runtime) {
            ensure_runtime_thread();
        }
        if (owner != nullptr) {
            m_lock = host_locks().of(owner);
        }
        m_saved = PyEval_SaveThread();
        if (m_lock) {
            m_lock->lock();
        }
    }
    ~Unlocked() {
        if (m_lock) {
            m_lock->unlock();
        }
        PyEval_RestoreThread(m_saved);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Runs f with the interpreter lock (the owner's lock stays held); f must
    // not throw.
    template <class F>
    auto with_gil(F&& f) -> decltype(f()) {
        PyEval_RestoreThread(m_saved);
        auto result = f();
        m_saved = PyEval_SaveThread();
        return result;
    }

private:
    std::shared_ptr<std::mutex> m_lock;
    PyThreadState* m_saved = nullptr;
};

// Deleting may wait for the store (a write object uploads its last part, a
// dataset joins its threads): off the interpreter lock, on a runtime thread.
// No host thread can be inside a call on the object any more.
struct HostDelete {
    template <class T>
    void operator()(T* p) const {
        if (p == nullptr) {
            return;
        }
        host_locks().forget(p);
        PyThreadState* saved = PyGILState_Check() != 0 ? PyEval_SaveThread() : nullptr;
        init_host_thread();  // on failure the destructor still runs; its waits fail
        delete p;
        if (saved != nullptr) {
            PyEval_RestoreThread(saved);
        }
    }
};
template <class T>
using HostOwned = std::unique_ptr<T, HostDelete>;

// A contiguous view of a host buffer; refused requests raise the host's own
// error. Asking for C-contiguous memory means the byte length is the length
// of the memory we touch, whatever the item size or strides.
class BufferView {
public:
    BufferView(py::handle obj, bool writable) {
        int flags = PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj.ptr(), &m_view, flags) != 0) {
            throw py::error_already_set();
        }
    }
    ~BufferView() { PyBuffer_Release(&m_view); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    char* data() const { return static_cast<char*>(m_view.buf); }
    size_t size() const { return static_cast<size_t>(m_view.len); }

private:
    Py_buffer m_view;
};

// The head buffer of an in-memory (type 2) object, made of a host bytes
// object: the object's first bytes are received straight into it, and when
// they are the whole object, a whole read hands over this very bytes object
// instead of a copy. Bytes are immutable to the host, so the object keeps
// serving partial reads from it after handing it over.
class BytesBuffer : public IBuffer {
public:
    // With the interpreter lock. Null (the host's error set) without memory.
    static BytesBuffer* new_head(size_t size) {
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        return bytes == nullptr ? nullptr : new BytesBuffer(bytes);
    }
    // Deleted off the interpreter lock (a host object's deleter lets it go).
    ~BytesBuffer() override {
        if (!Py_IsInitialized()) {
            return;  // the interpreter is gone, and its memory with it
        }
        PyGILState_STATE state = PyGILState_Ensure();
        Py_DECREF(m_bytes);
        PyGILState_Release(state);
    }
    char* data() const override { return PyBytes_AS_STRING(m_bytes); }
    size_t size() const override { return static_cast<size_t>(PyBytes_GET_SIZE(m_bytes)); }
    int release() override { return -1; }  // no pool: the holder deletes it

    // With the interpreter lock, before anyone else holds the bytes: cuts
    // them to the object's length (the memory may move). 0, or -1 with the
    // host's error set.
    int shrink(size_t size) { return _PyBytes_Resize(&m_bytes, static_cast<Py_ssize_t>(size)); }
    // A new reference, with the interpreter lock.
    PyObject* share() const {
        Py_INCREF(m_bytes);
        return m_bytes;
    }

private:
    explicit BytesBuffer(PyObject* bytes) : m_bytes(bytes) {}

    PyObject* m_bytes;
};

constexpr size_t kMemoryHead = 16 << 20;  // as the memory object's own buffer

// A type 2 object whose head buffer holds all of it: the bytes are cut to
// the object's length so that a whole read can hand them over.
void fit_head(IDataObject& obj) {
    auto* mem = dynamic_cast<DataObjectMemRO*>(&obj);
    auto* head = mem != nullptr ? dynamic_cast<BytesBuffer*>(mem->buffer()) : nullptr;
    if (head == nullptr || obj.size < 0 || static_cast<uint64_t>(obj.size) >= head->size()) {
        return;
    }
    if (head->shrink(static_cast<size_t>(obj.size)) < 0) {
        throw py::error_already_set();
    }
    mem->buffer_moved();
}

// What a read hands back once the interpreter lock is held again: a bytes
// object (owned reference, possibly longer than `used`) or a failure text.
struct ReadResult {
    PyObject* bytes = nullptr;
    ssize_t used = -1;        // -1: keep the bytes object's own length
    std::string error;        // non-empty: raise it
    bool host_error = false;  // the interpreter's error is set
};

// An object that knows its size reads straight into the bytes object: a
// whole-object read costs one copy, not a native buffer plus a copy. The
// bytes object is not shared yet, so it is filled without the interpreter
// lock.
void read_direct(Unlocked& span, IDataObject& obj, size_t count, ReadResult* r) {
    size_t n = obj.readable(count);
    r->bytes = span.with_gil([n] { return PyBytes_FromStringAndSize(nullptr, n); });
    if (r->bytes == nullptr) {
        r->host_error = true;
        return;
    }
    if (n == 0) {
        return;
    }
    // The bytes object is new memory: its pages are faulted in on another
    // core while the read fills them (joined before the bytes are handed on).
    corvel::PrefaultAhead prefault(PyBytes_AS_STRING(r->bytes), n);
    ssize_t got = obj.readinto(PyBytes_AS_STRING(r->bytes), n);
    if (got < 0) {
        r->error = object_error_text("read failed, errno=", obj);
    } else if (static_cast<size_t>(got) < n) {
        r->used = got;
    }
}

void read_buffered(Unlocked& span, IDataObject& obj, size_t count, ReadResult* r) {
    IBuffer* buf = obj.read(count);
    if (buf == nullptr) {
        r->error = object_error_text("read failed, errno=", obj);
        return;
    }
    std::unique_ptr<IBuffer, void (*)(IBuffer*)> holder(buf, release_or_delete);
    const char* data = buf->data();
    size_t size = data == nullptr ? 0 : buf->size();
    r->bytes = span.with_gil([data, size] { return PyBytes_FromStringAndSize(data, size); });
    if (r->bytes == nullptr) {
        r->host_error = true;
    } else if (data != nullptr && object_failed(obj.size)) {
        r->error = object_error_text("read failed, errno=", obj);
    }
}

// A view of the mapping instead of a copy; the view pins the mapping.
py::object mmap_object_read(DataObjectMmapRO& obj, size_t count) {
    IBuffer* buf;
    std::shared_ptr<void> pin;
    {
        Unlocked span(&obj);
        buf = obj.read(count);
        pin = obj.pin();
    }
    if (buf == nullptr) {
        raise_object_error("read failed, errno=", obj);
    }
    return mmap_view(std::move(pin), buf);
}

// A read from the start to the end of a type 2 object that its head bytes
// hold whole: those bytes themselves (a new reference), else null. Runs
// with the interpreter lock; touches only the object's own fields.
PyObject* take_whole_head(IDataObject& obj, size_t count) {
    auto* mem = dynamic_cast<DataObjectMemRO*>(&obj);
    auto* head = mem != nullptr ? dynamic_cast<BytesBuffer*>(mem->buffer()) : nullptr;
    if (head == nullptr || obj.size <= 0 || obj.position != 0 || !mem->holds_all() ||
        head->size() != static_cast<uint64_t>(obj.size) || obj.readable(count) != head->size()) {
        return nullptr;
    }
    obj.position = obj.size;
    return head->share();
}

py::object object_read(IDataObject& obj, size_t count) {
    if (auto* mapped = dynamic_cast<DataObjectMmapRO*>(&obj)) {
        return mmap_object_read(*mapped, count);
    }
    if (PyObject* whole = take_whole_head(obj, count)) {
        return py::reinterpret_steal<py::bytes>(whole);
    }
    ReadResult r;
    {
        Unlocked span(&obj);
        auto* basic = dynamic_cast<DataObjectBasicRO*>(&obj);
        if (basic != nullptr && obj.size == 0) {
            basic->learn_size();  // a failure fails the object: the read reports it
        }
        if (obj.size > 0 && obj.position >= 0) {
            read_direct(span, obj, count, &r);
        } else {
            read_buffered(span, obj, count, &r);
        }
    }
    py::object out = py::reinterpret_steal<py::object>(r.bytes);
    if (r.host_error) {
        throw py::error_already_set();
    }
    if (!r.error.empty()) {
        throw std::runtime_error(r.error);
    }
    if (r.used >= 0) {
        PyObject* raw = out.release().ptr();
        if (_PyBytes_Resize(&raw, r.used) != 0) {
            throw py::error_already_set();
        }
        out = py::reinterpret_steal<py::object>(raw);
    }
    return py::reinterpret_steal<py::bytes>(out.release());
}

// Up to and including the next newline (or `limit` bytes, or the end); the
// position ends just after what is returned. pickle.load asks for it.
std::string readline_native(IDataObject& obj, int64_t limit) {
    constexpr size_t kPiece = 8192;
    std::string line;
    char piece[kPiece];
    Unlocked span(&obj);  // ends before the bytes object is made
    for (;;) {
        size_t want = kPiece;
        if (limit >= 0) {
            want = std::min<size_t>(want, static_cast<size_t>(limit) - line.size());
            if (want == 0) {
                break;
            }
        }
        int64_t start = obj.tell();
        ssize_t got = obj.readinto(piece, want);
        if (got < 0) {
            raise_object_error("read failed, errno=", obj);
        }
        if (got == 0) {
            break;
        }
        const char* nl = static_cast<const char*>(memchr(piece, '\n', static_cast<size_t>(got)));
        if (nl != nullptr) {
            size_t keep = static_cast<size_t>(nl - piece) + 1;
            line.append(piece, keep);
            obj.seek(start + static_cast<int64_t>(keep), SEEK_SET);
            break;
        }
        line.append(piece, static_cast<size_t>(got));
    }
    return line;
}

py::bytes object_readline(IDataObject& obj, int64_t limit) {
    return py::bytes(readline_native(obj, limit));
}

ssize_t object_readinto(IDataObject& obj, py::handle target) {
    BufferView view(target, true);  // released after the span, with the lock
    Unlocked span(&obj);
    ssize_t n = obj.readinto(view.data(), view.size());
    if (n < 0) {
        raise_object_error("readinto failed, errno=", obj);
    }
    return n;
}

ssize_t object_write(IDataObject& obj, py::handle source) {
    if (DataObjectWrite* writer = lendable_writer(obj, source)) {
        // Referenced before the lock goes: another host thread's call may
        // drop a reference the writer held on this same object meanwhile.
        Py_INCREF(source.ptr());
        std::vector<void*> released;
        ssize_t n;
        {
            Unlocked span(&obj);
            n = write_bytes_unlocked(*writer, source.ptr(), &released);
        }
        drop_released(released);
        if (n < 0) {
            raise_object_error("write failed, errno=", obj);
        }
        return n;
    }
    BufferView view(source, false);
    Unlocked span(&obj);
    ssize_t n = obj.write(view.data(), view.size());
    if (n < 0) {
        raise_object_error("write failed, errno=", obj);
    }
    return n;
}

// Closes without the interpreter lock, then drops (with it) the bytes the
// writer had lent out: close's result.
int close_and_drop_lent(IDataObject& obj) {
    std::vector<void*> released;
    int rc;
    {
        Unlocked span(&obj);
        rc = obj.close();
        take_released_unlocked(obj, &released);
    }
    drop_released(released);
    return rc;
}

int object_close(IDataObject& obj) {
    if (close_and_drop_lent(obj) != 0) {
        raise_object_error("close failed, errno=", obj);
    }
    return 0;
}

bool object_exit(IDataObject& obj, py::args) {
    int rc = close_and_drop_lent(obj);
    if (rc != 0) {
        throw std::runtime_error("close failed, ret: " + std::to_string(rc));
    }
    return false;
}

// How long the host waits for a channel iterator between looks at its
// signals: Ctrl-C must reach a host that waits for a slow (or starved)
// prefetch.
constexpr uint64_t kSignalCheckUs = 100000;

// The next object, waiting in steps so that a pending signal's handler runs
// while the host waits. Null with `*interrupted` set when a handler raised:
// the host's error stays set, to be thrown once the lock is held again.
IDataObject* next_minding_signals(Unlocked& span, IDataObjectIterator& it, bool* interrupted) {
    auto* channel = dynamic_cast<ChannelIterator*>(&it);
    if (channel == nullptr) {
        return it.next();
    }
    for (;;) {
        IDataObject* obj = channel->next_before(corvel::deadline_after(kSignalCheckUs));
        if (obj != nullptr || errno != ETIMEDOUT || channel->finished()) {
            return obj;
        }
        if (span.with_gil([] { return PyErr_CheckSignals(); }) != 0) {
            *interrupted = true;
            return nullptr;
        }
    }
}

IDataObject* iterator_next(IDataObjectIterator& it) {
    IDataObject* obj;
    bool interrupted = false;
    {
        Unlocked span(&it);
        obj = next_minding_signals(span, it, &interrupted);
        if (obj != nullptr && object_failed(obj->size) && !it.include_errors) {
            std::unique_ptr<IDataObject> owned(obj);
            int n = static_cast<int>(-obj->size);
            throw std::runtime_error("failed to get next object, key=" + obj->key +
                                     ", errno=" + std::to_string(n) + "(" + strerror(n) + ")" +
                                     ", msg=" + obj->label);
        }
    }
    if (interrupted) {
        throw py::error_already_set();
    }
    if (obj == nullptr) {
        throw py::stop_iteration();
    }
    return obj;
}

// A key holding a NUL would name another object once it becomes a C path:
// refused wherever a key comes in from the host.
[[noreturn]] void raise_bad_key(const char* prefix, const std::string& key) {
    throw std::runtime_error(std::string(prefix) + "errno=" + std::to_string(EINVAL) + "(" +
                             strerror(EINVAL) + "), msg=" + kBadKeyText +
                             " [key=" + printable_key(key) + "]");
}

IDataObject* new_data_object(const std::string& key, int64_t size, const std::string& label) {
    if (holds_nul(key)) {
        raise_bad_key("invalid vxs key, ", key);
    }
    if (!valid_object_key(key)) {
        throw std::runtime_error(invalid_key_text(key));
    }
    return new DataObjectBasicRO(key, size, label, nullptr);
}

DataSet* new_dataset(const std::string& endpoint, const std::string& cred_path,
                     py::object cred_provider, const std::string& config_path,
                     const std::string& uuid, int id, int total) {
    std::unique_ptr<CredentialProvider> provider;
    if (!cred_path.empty()) {
        provider = std::make_unique<FileCredentialProvider>(cred_path);
    } else if (cred_provider.is_none()) {
        LOG_INFO("neither cred path nor provider is provided, using default cred path ",
                 kDefaultCredentialPath);
        provider = std::make_unique<FileCredentialProvider>(kDefaultCredentialPath);
    } else {
        std::string reason;
        provider.reset(new_python_credential_provider(cred_provider.ptr(), &reason));
        if (!provider) {
            throw std::runtime_error("failed to initialize credential provider: " + reason);
        }
    }
    std::string message;
    if (!provider->initialize(&message)) {
        throw std::runtime_error("failed to initialize credential provider: " + message);
    }
    std::string err;
    DataSet* ds = new_vxs_dataset(endpoint, provider.get(), config_path, id, uuid, total, &err);
    if (ds == nullptr) {
        throw std::runtime_error("new vxs dataset failed, " + err);
    }
    provider.release();  // the dataset owns it now
    return ds;
}

// Opening may stat the object: no object exists yet to serialise on, and
// the dataset's open is safe from several threads, except a tar member's,
// which may open the dataset's cached archive: that one runs alone on the
// dataset, like list_from_tar.
IDataObject* dataset_open_ro(DataSet& ds, const std::string& bucket, const std::string& key,
                             uint64_t size, int type, const std::string& label) {
    IBuffer* head = nullptr;
    if (type == 2 && size == 0) {
        head = BytesBuffer::new_head(kMemoryHead);
        if (head == nullptr) {
            throw py::error_already_set();
        }
    }
    std::unique_ptr<IDataObject> obj;
    {
        Unlocked span(type == 3 ? static_cast<const void*>(&ds) : nullptr);
        obj.reset(ds.open_ro(bucket, key, size, type, label, head));
    }
    if (object_failed(obj->size)) {
        raise_object_error("open_ro failed, errno=", *obj);
    }
    fit_head(*obj);
    return obj.release();
}

// Copies the four fields of every host DataObject into plain entries; runs
// on the calling thread, inside the iterator's construction.
void convert_objects(const py::iterable& source, std::vector<IDataObject>* entries) {
    ssize_t n = PyObject_LengthHint(source.ptr(), 0);
    if (n < 0) {
        throw py::error_already_set();
    }
    entries->reserve(static_cast<size_t>(n));
    for (py::handle item : source) {
        const IDataObject& obj = item.cast<const IDataObject&>();
        if (holds_nul(obj.key)) {
            raise_bad_key("list_from_uris failed, ", obj.key);
        }
        entries->emplace_back(obj.key, obj.size, obj.label);
        entries->back().position = obj.position;
    }
}

// The host iterable is converted first, with the interpreter lock; the
// iterator's construction (which may build the shared prefetch resources,
// once per dataset) then runs without it, alone on the dataset.
IDataObjectIterator* dataset_list_from_uris(DataSet& ds, const py::iterable& source, bool prefetch,
                                            bool include_errors) {
    std::vector<IDataObject> converted;
    convert_objects(source, &converted);
    Unlocked span(&ds);
    IDataObjectIterator* it = ds.list_from_uris(
        [&converted](std::vector<IDataObject>* entries) { *entries = std::move(converted); },
        prefetch, include_errors);
    if (it == nullptr) {
        throw std::runtime_error(std::string("list_from_uris failed, ") + strerror(errno));
    }
    return it;
}

// Member indices from a host iterable: every element an integer in the
// unsigned 64-bit range (anything with __index__, so not a float). Anything
// else is the caller's type error.
std::vector<uint64_t> member_indices(const py::iterable& items, const char* name) {
    std::vector<uint64_t> out;
    for (py::handle item : items) {
        if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
            throw py::type_error(std::string(name) + " must hold integers, not " +
                                 Py_TYPE(item.ptr())->tp_name);
        }
        py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!number) {
            throw py::error_already_set();
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::type_error(std::string(name) + " holds " +
                                 py::repr(item).cast<std::string>() +
                                 ", not an unsigned 64-bit integer");
        }
        out.push_back(v);
    }
    return out;
}

IDataObjectIterator* dataset_list_from_tar(DataSet& ds, const std::string& bucket,
                                           const std::string& tar_key, const std::string& index_key,
                                           const py::iterable& chunk_iter,
                                           const py::iterable& size_iter, bool prefetch,
                                           bool include_errors) {
    std::vector<uint64_t> chunks = member_indices(chunk_iter, "chunk_iter");
    std::vector<uint64_t> sizes = member_indices(size_iter, "size_iter");
    std::string err;
    IDataObjectIterator* it;
    {
        // The archive cache and the prefetch resources are the dataset's.
        Unlocked span(&ds);
        it = ds.list_from_tar(bucket, tar_key, chunks, index_key, sizes, prefetch, include_errors,
                              &err);
    }
    if (it == nullptr) {
        throw std::runtime_error("list_from_tar failed, " + err);
    }
    return it;
}

// Every DataSet operation needs a connected dataset: a plain DataSet()
// refuses them instead of touching a store client it does not have.
DataSet& connected(DataSet& ds) {
    if (!ds.connected()) {
        throw std::runtime_error(
            "DataSet is not connected: create it with vxs_connector.new_vxs_dataset()");
    }
    return ds;
}

// A field read or written alone on its object, as a failing call on another
// host thread may be rewriting it.
template <class T>
void bind_field(py::class_<IDataObject, HostOwned<IDataObject>>& cls, const char* name,
                T IDataObject::*field) {
    cls.def_property(
        name,
        [field](IDataObject& obj) {
            Unlocked span(&obj, false);
            return T(obj.*field);
        },
        [field](IDataObject& obj, T value) {
            Unlocked span(&obj, false);
            obj.*field = std::move(value);
        });
}

// Calls that never wait for the store: alone on the object, but no runtime
// thread needed.
template <class R, class... Args>
auto alone(R (IDataObject::*method)(Args...)) {
    return [method](IDataObject& obj, Args... args) {
        Unlocked span(&obj, false);
        return (obj.*method)(args...);
    };
}

void bind_data_object(py::module_& m) {
    py::class_<IDataObject, HostOwned<IDataObject>> cls(m, "DataObject");
    bind_field(cls, "key", &IDataObject::key);
    bind_field(cls, "size", &IDataObject::size);
    bind_field(cls, "label", &IDataObject::label);
    cls.def("__enter__", [](py::object self) { return self; })
        .def("__exit__", &object_exit)
        .def("close", &object_close)
        .def("seek", alone(&IDataObject::seek), py::arg("offset"), py::arg("whence") = 0)
        .def("tell", alone(&IDataObject::tell))
        .def("read", &object_read, py::arg("count") = SIZE_MAX)
        .def("readline", &object_readline, py::arg("size") = -1)
        .def("readinto", &object_readinto)
        .def("write", &object_write)
        .def("flush",
             [](IDataObject& obj) {
                 Unlocked span(&obj);
                 return obj.flush();
             })
        .def("err",
             [](IDataObject& obj) {
                 Unlocked span(&obj, false);
                 return obj.err();
             })
        .def("error_msg",
             [](IDataObject& obj) {
                 Unlocked span(&obj, false);
                 return std::string(obj.error_msg());
             })
        .def("copy", alone(&IDataObject::copy), py::return_value_policy::take_ownership);
}

void bind_iterator(py::module_& m) {
    py::class_<IDataObjectIterator, HostOwned<IDataObjectIterator>>(m, "IDataObjectIterator")
        .def("__iter__", [](py::object self) { return self; })
        // An object may read its tail through the iterator's dataset later:
        // it keeps the iterator, and so the dataset, alive.
        .def("__next__", &iterator_next, py::return_value_policy::take_ownership,
             py::keep_alive<0, 1>())
        .def("__len__", [](const IDataObjectIterator& it) { return it.size; });
}

// Objects handed out read through the dataset's executor: each keeps its
// dataset alive, so the host can drop them in any order.
void bind_dataset(py::module_& m) {
    using Objects = py::iterable;
    py::class_<DataSet, HostOwned<DataSet>>(m, "DataSet")
        .def(py::init<>())
        .def(
            "list",
            [](DataSet& ds, const std::string& bucket, const std::string& prefix) {
                connected(ds);
                if (holds_nul(bucket) || holds_nul(prefix)) {
                    raise_bad_key("list failed, ", "/" + bucket + "/" + prefix);
                }
                Unlocked span(nullptr);
                return ds.list(bucket, prefix);
            },
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "_list_prefetch",
            [](DataSet& ds, const std::string& bucket, const std::string& prefix) {
                DataSet& d = connected(ds);
                if (holds_nul(bucket) || holds_nul(prefix)) {
                    raise_bad_key("list failed, ", "/" + bucket + "/" + prefix);
                }
                IDataObjectIterator* it;
                {
                    Unlocked span(&d);
                    it = d.list_prefetch(bucket, prefix);
                }
                if (it == nullptr) {
                    throw std::runtime_error(std::string("list failed, ") + strerror(errno));
                }
                return it;
            },
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "list_with_preload",
            [](DataSet& ds, const std::string& bucket, const std::string& prefix) {
                DataSet& d = connected(ds);
                if (holds_nul(bucket) || holds_nul(prefix)) {
                    raise_bad_key("list_with_preload failed, ", "/" + bucket + "/" + prefix);
                }
                // Rank 0 may wait for its server to start; no host object
                // is touched meanwhile.
                py::gil_scoped_release release;
                return d.list_with_preload(bucket, prefix);
            },
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "list_from_uris",
            [](DataSet& ds, const Objects& source, bool prefetch, bool include_errors) {
                return dataset_list_from_uris(connected(ds), source, prefetch, include_errors);
            },
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "list_from_uris_with_preload",
            [](DataSet& ds, const Objects& source) {
                // The conversion reads host objects: it runs with the GIL.
                return connected(ds).list_from_uris_with_preload(
                    [&source](std::vector<IDataObject>* entries) {
                        convert_objects(source, entries);
                    });
            },
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "list_from_tar",
            [](DataSet& ds, const std::string& bucket, const std::string& tar_key,
               const std::string& index_key, const Objects& chunk_iter, const Objects& size_iter,
               bool prefetch, bool include_errors) {
                return dataset_list_from_tar(connected(ds), bucket, tar_key, index_key, chunk_iter,
                                             size_iter, prefetch, include_errors);
            },
            py::arg("bucket"), py::arg("tar_key"), py::arg("index_key"), py::arg("chunk_iter"),
            py::arg("size_iter"), py::arg("prefetch") = false, py::arg("include_errors") = false,
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "open_ro",
            [](DataSet& ds, const std::string& bucket, const std::string& key, uint64_t size,
               int type, const std::string& label) {
                return dataset_open_ro(connected(ds), bucket, key, size, type, label);
            },
            py::arg("bucket"), py::arg("key"), py::arg("size") = 0, py::arg("type") = 0,
            py::arg("label") = "", py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "open_wo",
            [](DataSet& ds, const std::string& bucket, const std::string& key) {
                return connected(ds).open_wo(bucket, key);
            },
            py::return_value_policy::take_ownership, py::keep_alive<0, 1>())
        .def(
            "gen_tar_archive",
            [](DataSet& ds, const std::string& tar_path, const std::string& index_path,
               const std::string& source_path, bool index_only) {
                connected(ds);
                for (const std::string* path : {&tar_path, &index_path, &source_path}) {
                    if (holds_nul(*path)) {
                        raise_bad_key("generate tar archive failed, ", *path);
                    }
                }
                // Store targets wait on runtime primitives: any host thread may
                // generate.
                if (init_host_thread() < 0) {
                    throw std::runtime_error(std::string("failed to init host thread: ") +
                                             strerror(errno));
                }
                int rc;
                {
                    // Packing takes as long as the data: other host threads run
                    // meanwhile. Generation changes no dataset state and touches
                    // no host object, and the call holds the dataset alive.
                    py::gil_scoped_release release;
                    rc = ds.gen_tar_archive(tar_path, index_path, source_path, index_only);
                }
                if (rc != 0) {
                    throw std::runtime_error("generate tar archive failed");
                }
                return 0;
            },
            py::arg("tar_path"), py::arg("index_path"), py::arg("source_path"),
            py::arg("index_only") = false);
}

}  // namespace

// The import-time check runs before pybind11 touches the interpreter, so a
// module built for 3.8 refuses 3.80 or 3.9 with the fixed text. The module
// is vxs_connector._native; the package re-exports its names.
PYBIND11_MODULE(vxs_connector_bindings, m) {
    bind_data_object(m);
    bind_mmap_view(m);
    bind_iterator(m);
    bind_dataset(m);
    m.def("new_vxs_dataset", &new_dataset, py::arg("endpoint"), py::arg("cred_path") = "",
          py::arg("cred_provider") = py::none(), py::arg("config_path") = "", py::arg("uuid") = "",
          py::arg("id") = 0, py::arg("total") = 1, py::return_value_policy::take_ownership);
    m.def("new_data_object", &new_data_object, py::arg("key"), py::arg("size") = 0,
          py::arg("label") = "", py::return_value_policy::take_ownership);
    bind_extra(m);
}

extern "C" PYBIND11_EXPORT PyObject* PyInit__native() {
    const char* runtime = Py_GetVersion();
    if (!python_version_compatible(kCompiledVersion, runtime)) {
        PyErr_SetString(PyExc_ImportError,
                        python_version_mismatch_text(kCompiledVersion, runtime).c_str());
        return nullptr;
    }
    return PyInit_vxs_connector_bindings();
}
