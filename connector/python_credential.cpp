// The host-callable credential source: the cached values, the update that
// asks the host object (always with the interpreter lock held), and the
// refresh loop on the "pycred-update" executor thread.
#include "connector/python_credential.h"

#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/common/alog.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace py = pybind11;

namespace {

constexpr uint64_t kRefresherStack = 8ULL << 20;
constexpr const char* kRefreshThreadName = "pycred-update";

struct Credentials {
    std::string id;
    std::string secret;
    std::string token;
};

// An attribute of the host's result as text: missing or None is empty text.
// Anything else but str is refused by name of its type only, because the
// value may be a secret. Host errors propagate as error_already_set.
bool read_text(const py::handle& result, const char* name, std::string* out, std::string* err) {
    PyObject* raw = PyObject_GetAttrString(result.ptr(), name);
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        out->clear();
        return true;
    }
    py::object value = py::reinterpret_steal<py::object>(raw);
    if (value.is_none()) {
        out->clear();
        return true;
    }
    if (!PyUnicode_Check(value.ptr())) {
        *err = std::string("get_credentials() result: ") + name + " must be str or None, not " +
               Py_TYPE(value.ptr())->tp_name;
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    out->assign(text, static_cast<size_t>(size));
    return true;
}

// "Type: message" of a host error, without its traceback.
std::string host_error_text(const py::error_already_set& e) {
    try {
        std::string type = py::str(e.type().attr("__name__"));
        std::string value = py::str(e.value());
        return value.empty() ? type : type + ": " + value;
    } catch (const std::exception&) {
        return "an error that cannot be shown";
    }
}

// Waits, off the interpreter lock, for the refresh loop to be joined.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;

    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
    }
    bool wait_for(uint64_t timeout_us) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return done; });
    }
};

}  // namespace

// What the provider and its refresh loop share. The loop holds its own
// reference, so a provider destroyed while the loop is stuck in the host
// never frees what the loop still uses.
struct PythonCredentialProvider::State {
    explicit State(PyObject* host) : host(host) { Py_INCREF(host); }
    ~State() {
        // The last owner may hold the interpreter lock or not; during the
        // interpreter's shutdown only its main thread may take it.
        if (Py_IsInitialized() == 0 || (_Py_IsFinalizing() && PyGILState_Check() == 0)) {
            return;  // the reference goes with the interpreter
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        Py_DECREF(host);
        PyGILState_Release(gil);
    }

    // Asks the host and stores what it gave; needs the interpreter lock.
    // 0, or -1 with the reason in *err (also logged); the previous
    // credentials stay on failure.
    int update(bool take_lock, std::string* err);
    std::string read(const std::string& field);

    PyObject* host;  // owned reference
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
    corvel::rwlock lock;  // getters read, an update writes
    corvel::thread* refresher = nullptr;
    std::atomic<bool> stopping{false};
};

int PythonCredentialProvider::State::update(bool take_lock, std::string* err) {
    Credentials creds;
    try {
        // The result is dropped only after the store below: whatever its
        // destruction runs in the host sees the new credentials in place.
        py::object result = py::reinterpret_borrow<py::object>(host).attr("get_credentials")();
        if (!read_text(result, "access_key_id", &creds.id, err) ||
            !read_text(result, "access_key_secret", &creds.secret, err) ||
            !read_text(result, "security_token", &creds.token, err)) {
            LOG_ERROR(*err);
            return -1;
        }
        if (creds.id.empty() || creds.secret.empty()) {
            *err =
                "get_credentials() result: access_key_id and access_key_secret must not be empty";
            LOG_ERROR(*err);
            return -1;
        }
        if (has_control_character(creds.id) || has_control_character(creds.secret) ||
            has_control_character(creds.token)) {
            *err = "get_credentials() result: a value holds a control character";
            LOG_ERROR(*err);
            return -1;
        }
        if (take_lock && lock.lock(corvel::WLOCK) != 0) {
            *err = "cannot lock the credentials";
            return -1;  // logged by the lock
        }
        access_key_id = creds.id;
        access_key_secret = creds.secret;
        security_token = creds.token;
        if (take_lock) {
            lock.unlock();
        }
        // The id is not secret; the secret and the token never reach a log.
        LOG_INFO("update cred, accessKeyID: ", creds.id, ", expire timestamp: ", 0);
        return 0;
    } catch (py::error_already_set& e) {
        *err = "python error: " + host_error_text(e);
        LOG_ERROR(*err);
        return -1;
    }
}

std::string PythonCredentialProvider::State::read(const std::string& field) {
    if (lock.lock(corvel::RLOCK) != 0) {
        return std::string();  // no runtime thread here; logged by the lock
    }
    std::string copy = field;
    lock.unlock();
    return copy;
}

namespace {

// The refresh coroutine: every 30 s (sooner when interrupted to stop) asks
// the host with the interpreter lock held.
void* refresh_main(void* arg) {
    std::unique_ptr<std::shared_ptr<PythonCredentialProvider::State>> owned(
        static_cast<std::shared_ptr<PythonCredentialProvider::State>*>(arg));
    PythonCredentialProvider::State& state = **owned;
    while (!state.stopping.load()) {
        corvel::thread_usleep(corvel::deadline_after(kCredentialRefreshUs));
        if (state.stopping.load() || _Py_IsFinalizing()) {
            break;
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        std::string err;
        if (state.update(true, &err) < 0) {
            LOG_ERROR("update credential failed");
        }
        PyGILState_Release(gil);
    }
    return nullptr;
}

}  // namespace

PythonCredentialProvider::PythonCredentialProvider(std::shared_ptr<State> state)
    : m_state(std::move(state)) {}

PythonCredentialProvider* new_python_credential_provider(_object* host, std::string* err) {
    std::unique_ptr<PythonCredentialProvider> provider(
        new PythonCredentialProvider(std::make_shared<PythonCredentialProvider::State>(host)));
    if (provider->start_refresher(err) < 0) {
        return nullptr;
    }
    if (provider->m_state->update(false, err) < 0) {
        return nullptr;  // the destructor stops the loop
    }
    return provider.release();
}

int PythonCredentialProvider::start_refresher(std::string* err) {
    corvel::CorvelOptions options;
    m_executor = corvel::new_executor(corvel::EVENT_ENGINE_EPOLL, 0, options);
    if (m_executor == nullptr) {
        *err = std::string("failed to start the credential refresh thread: ") + strerror(errno);
        LOG_ERROR(*err);
        return -1;
    }
    auto* loop_ref = new std::shared_ptr<State>(m_state);
    corvel::thread* th = m_executor->perform([loop_ref]() -> corvel::thread* {
        pthread_setname_np(pthread_self(), kRefreshThreadName);
        corvel::thread* t = corvel::thread_create(refresh_main, loop_ref, kRefresherStack);
        if (t != nullptr) {
            corvel::thread_enable_join(t);
        }
        return t;
    });
    if (th == nullptr) {
        delete loop_ref;
        *err = std::string("failed to start the credential refresh loop: ") + strerror(errno);
        LOG_ERROR(*err);
        return -1;
    }
    m_state->refresher = th;
    return 0;
}

void PythonCredentialProvider::stop_refresher() {
    if (m_executor == nullptr) {
        return;
    }
    m_state->stopping.store(true);
    if (m_state->refresher == nullptr) {
        delete m_executor;
        m_executor = nullptr;
        return;
    }
    struct StopTask {
        corvel::thread* refresher;
        std::shared_ptr<StopSignal> signal;
    };
    auto signal = std::make_shared<StopSignal>();
    auto* task = new StopTask{m_state->refresher, signal};
    int rc = m_executor->issue_task(task, [](void* arg) {
        std::unique_ptr<StopTask> t(static_cast<StopTask*>(arg));
        corvel::thread_interrupt(t->refresher, EINTR);
        corvel::thread_join(t->refresher);
        t->signal->set();
    });
    if (rc < 0) {
        delete task;
    } else if (!signal->wait_for(kStopWaitUs)) {
        // Joining would hang this thread for as long as the host's call
        // does: the loop ends by itself once it returns.
        LOG_ERROR("get_credentials() has not returned within ", kStopWaitUs / 1000000,
                  " s: the credential refresh thread is left to end by itself");
        m_executor = nullptr;
        return;
    }
    delete m_executor;
    m_executor = nullptr;
}

PythonCredentialProvider::~PythonCredentialProvider() {
    LOG_INFO("destruct PythonCredentialProvider");
    {
        // The loop may be waiting for the interpreter lock to finish an
        // update: let it go while we wait for the loop.
        PyThreadState* saved = PyGILState_Check() != 0 ? PyEval_SaveThread() : nullptr;
        stop_refresher();
        if (saved != nullptr) {
            PyEval_RestoreThread(saved);
        }
    }
    LOG_INFO("destruct PythonCredentialProvider done");
}

std::string PythonCredentialProvider::access_key_id() {
    return m_state->read(m_state->access_key_id);
}

std::string PythonCredentialProvider::access_key_secret() {
    return m_state->read(m_state->access_key_secret);
}

std::string PythonCredentialProvider::security_token() {
    return m_state->read(m_state->security_token);
}

bool PythonCredentialProvider::initialize(std::string* message) {
    std::string err;
    if (m_state->update(false, &err) < 0) {
        *message = err;
        return false;
    }
    return true;
}

void PythonCredentialProvider::reset() {
    LOG_INFO("reset python cred provider");
    // Its OS thread does not exist in the child: nothing to stop or free.
    m_executor = nullptr;
    m_state->refresher = nullptr;
}
