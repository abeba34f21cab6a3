/*
 * Serves a read-only object through an anonymous private mapping whose pages are filled on demand
 * through userfaultfd. init builds a shared State on a dedicated executor: it opens the file,
 * learns the size, then maps and registers the range, starts an event loop that reads fault
 * messages and hands each to one of two fault workers, and starts prefetch tasks that fill the
 * mapping from the start in units. A fault worker reads the aligned 1 MiB chunk around the fault
 * and copies it in, waking the thread that touched it; a failed read zero-fills the chunk and
 * records a failure, which the host's reads take over. read returns views into the mapping, and
 * the State lives on while views pin it.
 */
#include "connector/object_mmap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "connector/allocator.h"
#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/event_engine.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread_sync.h"

namespace {

constexpr uint64_t kPage = 4096;
// Also a power of two: handle_fault aligns a fault down to a multiple of it with a mask.
constexpr uint64_t kFaultChunk = 1048576;  // what one fault fetches
constexpr int kFaultReadAttempts = 4;
constexpr int kIoctlSetSize = 102;  // hands a known size to the store file
constexpr int kFaultWorkers = 2;
constexpr int kPoolThreads = 4;  // idle runtime threads kept per worker

// The mask needs kPage to be a power of two; for example 5000 rounds up to 8192, and 4096 stays
// 4096.
uint64_t round_up_page(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }

int errno_or(int fallback) { return errno > 0 ? errno : fallback; }

void name_os_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Copies `len` bytes (a multiple of the page) into the registered range and
// wakes whoever waits on it. Pages filled meanwhile (EEXIST) are stepped
// over, and a partial copy (EAGAIN) goes on where it stopped, so every page
// of the range is filled when this returns 0: a faulting thread never sleeps
// on a page nobody will fill.
int uffd_fill(int fd, char* dst, const char* src, uint64_t len) {
    uint64_t done = 0;
    while (done < len) {
        struct uffdio_copy copy = {};
        copy.dst = reinterpret_cast<uint64_t>(dst + done);
        copy.src = reinterpret_cast<uint64_t>(src + done);
        // Each attempt asks for everything left; the kernel reports in copy.copy how much it
        // placed before stopping.
        copy.len = len - done;
        if (ioctl(fd, UFFDIO_COPY, &copy) == 0) {
            return 0;
        }
        int e = errno;
        // A positive count is progress, so the copy resumes after it whatever the error.
        if (copy.copy > 0) {
            done += static_cast<uint64_t>(copy.copy);
        } else if (e == EEXIST) {
            // EEXIST with no progress means the page at done is already present, filled by the
            // prefetch or another fault, so exactly that page is skipped.
            done += kPage;
        } else if (e != EAGAIN) {
            LOG_ERROR("failed to UFFDIO_COPY ",
                      corvel::log_named("dst", static_cast<void*>(dst + done)),
                      corvel::log_named("len", len - done), ERRNO(e));
            errno = e;
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Everything below the host's object: the mapping, the open file and the
// threads that fill the mapping. Views handed to the host share it, so the
// mapping outlives close() while they exist. Fields are set on init and only
// read afterwards, except the prefetch cursor and the failure record.
struct DataObjectMmapRO::State {
    std::string key;
    uint64_t size = 0;
    // Null until open_and_map maps a non-empty object; teardown unmaps it.
    char* addr = nullptr;
    // The size rounded up to the page: the length both mapped and registered.
    uint64_t map_len = 0;
    corvel::fs::IFile* file = nullptr;
    // The runtime thread on which opening, mapping, loop creation and teardown run.
    std::unique_ptr<corvel::Executor> executor;
    std::unique_ptr<ObjectUserFdLoop> loop;
    int uffd = -1;  // the loop's descriptor, for the prefetch's copies

    std::unique_ptr<corvel::WorkPool> prefetch_pool;
    uint64_t prefetch_unit = kFaultChunk;
    int prefetch_concurrency = 1;
    // The next offset not yet claimed by the prefetch; each task claims a unit with fetch_add, so
    // no unit is read twice.
    std::atomic<uint64_t> prefetch_cursor{0};
    std::atomic<bool> prefetch_stop{false};
    // The prefetch tasks still running; the last one to finish signals prefetch_finished, which
    // teardown waits on.
    std::atomic<int> prefetch_running{0};
    corvel::semaphore prefetch_finished;
    std::chrono::steady_clock::time_point prefetch_start;

    // Failures found by fault workers, taken over by the host's thread. The
    // first one wins; the lock makes two workers failing at once safe.
    std::atomic<int> fail_errno{0};
    std::mutex fail_lock;
    std::string fail_msg;

    void record_failure(int e, std::string msg) {
        std::lock_guard<std::mutex> guard(fail_lock);
        // Later failures are dropped so that the first message stands; the errno is stored last so
        // that take_failure can check for zero without the lock.
        if (fail_errno.load(std::memory_order_relaxed) != 0) {
            return;
        }
        fail_msg = std::move(msg);
        fail_errno.store(e, std::memory_order_release);
    }

    ~State() { teardown(); }
    void teardown();
    int start_prefetch(int workers);
    static void prefetch_task(void* state);
};

namespace {

// One fault event: where the thread faulted.
struct FaultTask {
    DataObjectMmapRO::State* state;
    int uffd;
    uint64_t address;
};

class ObjectUserFdLoopImpl : public ObjectUserFdLoop {
public:
    // Owns the userfaultfd descriptor, its registration on the mapping, the fault workers and the
    // event loop that feeds them; m_state is borrowed from the State that owns this loop.
    explicit ObjectUserFdLoopImpl(DataObjectMmapRO::State* state) : m_state(state) {}
    ~ObjectUserFdLoopImpl() override;

    int run() override;
    int fd() const { return m_fd; }

private:
    static int wait_step(void* self, corvel::EventLoop* loop);
    static int event_step(void* self, corvel::EventLoop* loop);
    static void handle_fault(void* task);
    int start_workers();

    DataObjectMmapRO::State* m_state;
    int m_fd = -1;
    bool m_registered = false;
    std::unique_ptr<corvel::WorkPool> m_pool;
    std::unique_ptr<corvel::EventLoop> m_loop;
};

ObjectUserFdLoopImpl::~ObjectUserFdLoopImpl() {
    LOG_INFO("destruct ObjectUserFdLoopImpl");
    if (m_loop) {
        // The loop stops first so that no new faults are queued while the pool drains.
        m_loop->stop();
        m_loop.reset();
    }
    m_pool.reset();  // runs the faults already queued first
    // Unregistering comes after the workers finish, because they copy into the registered range
    // through this descriptor.
    if (m_registered) {
        struct uffdio_range range = {reinterpret_cast<uint64_t>(m_state->addr), m_state->map_len};
        if (ioctl(m_fd, UFFDIO_UNREGISTER, &range) < 0) {
            LOG_ERROR("failt to UFFDIO_REGISTER", ERRNO());
        }
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
    LOG_INFO("destruct ObjectUserFdLoopImpl done");
}

int ObjectUserFdLoopImpl::run() {
    std::string why;
    // The descriptor is non-blocking, so event_step's read returns EAGAIN instead of stalling the
    // loop when no message is waiting.
    m_fd = open_userfaultfd(&why);
    if (m_fd < 0) {
        int e = errno;
        LOG_ERRNO_RETURN(e, -1, "failt to create userfaultfd: ", why, " ", ERRNO(e));
    }
    LOG_INFO("userfd ", m_fd);
    // The API handshake must come before any range is registered on the descriptor.
    struct uffdio_api api = {};
    api.api = UFFD_API;
    if (ioctl(m_fd, UFFDIO_API, &api) < 0) {
        int e = errno;
        LOG_ERRNO_RETURN(e, -1, "failt to UFFDIO_API ", ERRNO(e));
    }
    struct uffdio_register reg = {};
    reg.range.start = reinterpret_cast<uint64_t>(m_state->addr);
    reg.range.len = m_state->map_len;
    // MISSING mode reports only touches of pages that hold nothing yet; once UFFDIO_COPY fills a
    // page, it no longer faults.
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(m_fd, UFFDIO_REGISTER, &reg) < 0) {
        int e = errno;
        LOG_ERRNO_RETURN(e, -1, "failt to UFFDIO_REGISTER ", ERRNO(e));
    }
    m_registered = true;
    // Workers start before the loop, because every event the loop reads is handed to m_pool.
    if (start_workers() < 0) {
        return -1;
    }
    m_loop.reset(corvel::new_event_loop(&wait_step, this, &event_step, this));
    if (!m_loop || m_loop->async_run() == nullptr) {
        int e = errno_or(ENOMEM);
        LOG_ERRNO_RETURN(e, -1, "failed to start the userfaultfd loop ", ERRNO(e));
    }
    return 0;
}

int ObjectUserFdLoopImpl::start_workers() {
    m_pool.reset(corvel::new_work_pool(kFaultWorkers, corvel::EVENT_ENGINE_EPOLL, 0, kPoolThreads));
    if (!m_pool) {
        int e = errno_or(ENOMEM);
        LOG_ERRNO_RETURN(e, -1, "failed to start the fault workers ", ERRNO(e));
    }
    // Each worker gets a short-lived thread that migrates onto the worker's vcpu only to name that
    // OS thread; the join waits until the naming is done.
    for (uint32_t i = 0; i < kFaultWorkers; ++i) {
        corvel::vcpu* target = m_pool->get_vcpu_in_pool(i);
        corvel::thread* th = corvel::thread_create(
            [](void* vcpu) -> void* {
                corvel::thread_migrate(corvel::current_thread(), static_cast<corvel::vcpu*>(vcpu));
                name_os_thread("ufd-worker");
                return nullptr;
            },
            target);
        if (th != nullptr) {
            corvel::thread_enable_join(th);
            corvel::thread_join(th);
        }
    }
    return 0;
}

int ObjectUserFdLoopImpl::wait_step(void* self, corvel::EventLoop*) {
    auto* me = static_cast<ObjectUserFdLoopImpl*>(self);
    // There is no deadline, so the loop parks here between faults; a wait that fails other than by
    // timeout ends it with -1.
    if (corvel::get_master_engine()->wait_for_fd(me->m_fd, corvel::INTEREST_READ,
                                                 corvel::kNoDeadline) == 0) {
        return 1;
    }
    return errno == ETIMEDOUT ? 0 : -1;
}

int ObjectUserFdLoopImpl::event_step(void* self, corvel::EventLoop*) {
    auto* me = static_cast<ObjectUserFdLoopImpl*>(self);
    struct uffd_msg msg;
    ssize_t n = ::read(me->m_fd, &msg, sizeof(msg));
    if (n < 0 && errno == EAGAIN) {
        return 0;  // another reader took it, or a spurious wake-up
    }
    if (n == 0) {
        LOG_ERROR("EOF on userfaultfd");
        return -1;
    }
    if (n != static_cast<ssize_t>(sizeof(msg))) {
        LOG_DEBUG("failed to read userfaultfd msg ", VALUE(n), ERRNO());
        return -1;
    }
    // Messages other than page faults are read and dropped.
    if (msg.event != UFFD_EVENT_PAGEFAULT) {
        return 0;
    }
    // The loop only queues the fault: the pread runs on a worker, so the next message can be read
    // while one chunk is being fetched.
    auto* task = new FaultTask{me->m_state, me->m_fd, msg.arg.pagefault.address};
    me->m_pool->async_call(&handle_fault, task);
    return 0;
}

void ObjectUserFdLoopImpl::handle_fault(void* arg) {
    std::unique_ptr<FaultTask> task(static_cast<FaultTask*>(arg));
    DataObjectMmapRO::State* st = task->state;
    // Example: a fault at offset 5,000,000 aligns down to begin 4,194,304; for a 4,500,000-byte
    // object, count is the 305,696 bytes left.
    uint64_t offset = task->address - reinterpret_cast<uint64_t>(st->addr);
    uint64_t begin = offset & ~(kFaultChunk - 1);
    uint64_t count = std::min(kFaultChunk, st->size - begin);
    LOG_DEBUG("handle vxs page fault ", corvel::log_named("addr", task->address), VALUE(offset),
              corvel::log_named("addr_begin", reinterpret_cast<uint64_t>(st->addr) + begin),
              corvel::log_named("obj_begin", begin), VALUE(count));
    auto start = std::chrono::steady_clock::now();
    // The workers' threads have 8 MiB stacks: the chunk costs no allocation.
    alignas(kPage) char buf[kFaultChunk];
    ssize_t rc = -1;
    // Up to four reads of the whole chunk; a short read counts as failed and is retried from the
    // chunk's start.
    for (int attempt = 1; attempt <= kFaultReadAttempts; ++attempt) {
        rc = st->file->pread(buf, count, static_cast<off_t>(begin));
        if (rc == static_cast<ssize_t>(count)) {
            break;
        }
        LOG_WARN("failed to pread, retry ", corvel::log_named("key", st->key),
                 corvel::log_named("obj_begin", begin), VALUE(count), VALUE(rc));
    }
    if (rc != static_cast<ssize_t>(count)) {
        // A short but non-negative read has no errno of its own, so it is reported as EIO.
        int e = rc < 0 ? errno_or(EIO) : EIO;
        st->record_failure(e, "failed to pread [key=" + st->key + "][pos=" + std::to_string(begin) +
                                  "][count=" + std::to_string(count) +
                                  "][rc=" + std::to_string(rc) + "]");
        LOG_ERROR("failed to pread ", corvel::log_named("key", st->key),
                  corvel::log_named("obj_begin", begin), VALUE(count), VALUE(rc), ERRNO(e));
        // The toucher must be released, but never with stale stack bytes:
        // the object is failed and its reads report it.
        memset(buf, 0, sizeof(buf));
    }
    // The copy must cover whole pages, so the tail past the object's end is zeroed: count 305,696
    // rounds up to 307,200, with 1,504 zero bytes.
    uint64_t len = round_up_page(count);
    if (len > count) {
        memset(buf + count, 0, len - count);
    }
    // Filling wakes the thread that faulted and any other thread waiting on the same pages.
    uffd_fill(task->uffd, st->addr + begin, buf, len);
    // The latency is measured only when audit lines would be written.
    if (corvel::audit_logger.m_level <= corvel::kLogAudit) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        LOG_AUDIT("ufd:read [key=", st->key, "][offset=", begin, "][count=", count,
                  "][latency=", us, "]");
    }
}

}  // namespace

// Tries the plain system call, then the variant for user-mode faults only, then the
// /dev/userfaultfd device; when all fail, it reports the first call's errno, with a reason in why.
int open_userfaultfd(std::string* why) {
    int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd >= 0) {
        return fd;
    }
    // Kept because the later attempts overwrite errno, and the reason in why is chosen from this
    // first code.
    int first = errno;
    fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd >= 0) {
        // Faults the kernel itself takes on the mapping (a system call
        // reading from it) fail with EFAULT instead of waiting.
        LOG_INFO("userfaultfd handles user-mode faults only");
        return fd;
    }
    int dev = open("/dev/userfaultfd", O_RDWR | O_CLOEXEC);
    if (dev >= 0) {
        fd = ioctl(dev, USERFAULTFD_IOC_NEW, O_CLOEXEC | O_NONBLOCK);
        int e = errno;
        close(dev);
        if (fd >= 0) {
            return fd;
        }
        errno = e;
    }
    if (first == ENOSYS) {
        *why = "the kernel has no userfaultfd";
    } else if (first == EPERM) {
        *why =
            "the kernel refuses userfaultfd to this user (vm.unprivileged_userfaultfd is 0, "
            "user-mode faults are refused and /dev/userfaultfd is not accessible)";
    } else {
        *why = "userfaultfd is not available";
    }
    errno = first;
    return -1;
}

void DataObjectMmapRO::State::prefetch_task(void* arg) {
    auto* st = static_cast<State*>(arg);
    // Each task has one buffer, rounded up to whole pages so that the zeroed tail can be copied;
    // if the allocation fails, the task ends at once but is still counted as finished.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[round_up_page(st->prefetch_unit)]);
    while (buf && !st->prefetch_stop.load(std::memory_order_relaxed)) {
        // fetch_add gives each task a distinct unit: with a 4 MiB unit, offsets 0, 4, 8 MiB and so
        // on go to whichever task asks next.
        uint64_t offset = st->prefetch_cursor.fetch_add(st->prefetch_unit);
        if (offset >= st->size) {
            break;
        }
        uint64_t count = std::min(st->prefetch_unit, st->size - offset);
        ssize_t rc = st->file->pread(buf.get(), count, static_cast<off_t>(offset));
        if (rc != static_cast<ssize_t>(count)) {
            continue;  // the fault path reads these pages when they are touched
        }
        uint64_t len = round_up_page(count);
        memset(buf.get() + count, 0, len - count);
        // Pages a fault already filled come back as EEXIST and are stepped over inside uffd_fill.
        uffd_fill(st->uffd, st->addr + offset, buf.get(), len);
    }
    // fetch_sub returns the old count, so only the last task to stop logs the time and signals the
    // wait in teardown.
    if (st->prefetch_running.fetch_sub(1) == 1) {
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - st->prefetch_start)
                .count();
        char text[32];
        snprintf(text, sizeof(text), "%0.4f", secs);
        LOG_INFO("object prefetch done, time cost ", text);
        st->prefetch_finished.signal(1);
    }
}

// On the object's executor.
int DataObjectMmapRO::State::start_prefetch(int workers) {
    prefetch_pool.reset(corvel::new_work_pool(static_cast<uint32_t>(workers),
                                              corvel::EVENT_ENGINE_EPOLL, 0, kPoolThreads));
    if (!prefetch_pool) {
        LOG_ERROR("failed to start the prefetch pool ", ERRNO());
        return -1;
    }
    prefetch_pool->call([] { name_os_thread("obj-prefetch"); });
    LOG_INFO("object prefetch started");
    prefetch_start = std::chrono::steady_clock::now();
    // The count is set before any task is queued, so a task that finishes early cannot bring it to
    // zero before the others are counted.
    prefetch_running.store(prefetch_concurrency);
    for (int i = 0; i < prefetch_concurrency; ++i) {
        prefetch_pool->async_call(&prefetch_task, this);
    }
    return 0;
}

void DataObjectMmapRO::State::teardown() {
    if (executor) {
        // Teardown runs on the executor, the thread that built these parts.
        executor->perform([this] {
            if (prefetch_pool) {
                // Nobody needs the rest once the object is gone: the
                // tasks stop at their next unit.
                prefetch_stop.store(true);
                // Blocks until the last prefetch task signals, so that no task reads the file or
                // copies into the mapping after they are released below.
                prefetch_finished.wait(1);
                prefetch_pool.reset();
            }
            // The loop goes before the file because its workers pread from it; both go before
            // munmap so that nothing copies into an unmapped range.
            loop.reset();
            delete file;
            file = nullptr;
            return 0;
        });
        executor.reset();
    }
    if (addr != nullptr) {
        munmap(addr, map_len);
        addr = nullptr;
    }
}

DataObjectMmapRO::DataObjectMmapRO(std::string key, int64_t size, std::string label,
                                   corvel::fs::IFileSystem* fs, uint64_t prefetch_unit,
                                   int prefetch_concurrency, int prefetch_worker)
    : IDataObjectRO(std::move(key), size, std::move(label)),
      m_fs(fs),
      m_prefetch_unit(std::max<uint64_t>(round_up_page(prefetch_unit), kPage)),
      m_prefetch_concurrency(std::max(prefetch_concurrency, 1)),
      m_prefetch_worker(std::max(prefetch_worker, 1)) {
    LOG_INFO("construct DataObjectMmapRO ", corvel::log_named("key", this->key),
             corvel::log_named("size", this->size),
             corvel::log_named("prefetch_unit", m_prefetch_unit),
             corvel::log_named("prefetch_concurrency", m_prefetch_concurrency),
             corvel::log_named("prefetch_worker", m_prefetch_worker));
}

DataObjectMmapRO::~DataObjectMmapRO() { close(); }

int DataObjectMmapRO::init() {
    if (m_initialized) {
        return 0;
    }
    if (m_fs == nullptr) {
        set_error(ENOSYS, "fs can't be nullptr [key=" + key + "]");
        LOG_ERRNO_RETURN(ENOSYS, -1, label);
    }
    // The State is shared so that views can keep it alive after close; it is installed in m_state
    // only once every step has succeeded.
    auto st = std::make_shared<State>();
    st->key = key;
    st->prefetch_unit = m_prefetch_unit;
    st->prefetch_concurrency = m_prefetch_concurrency;
    corvel::CorvelOptions options;
    options.pooled_stacks = 0;
    st->executor.reset(corvel::new_executor(corvel::EVENT_ENGINE_EPOLL, 0, options));
    int rc = -1;
    if (st->executor) {
        // open_and_map runs on the executor's thread, which teardown later uses as well.
        rc = st->executor->perform([&] {
            name_os_thread("obj-executor");
            return open_and_map(st.get());
        });
    }
    if (rc < 0) {
        int e = errno_or(EIO);
        set_error(e, "failed to init object [key=" + key + "]");
        LOG_ERROR(label, " ", ERRNO(e));
        // Destroying the partial State runs teardown, which stops whatever parts had started and
        // unmaps the range.
        st.reset();  // tears down what was built
        errno = e;
        return -1;
    }
    // On entry, size 0 means unknown; from here on, size is the one open_and_map settled on.
    size = static_cast<int64_t>(st->size);
    m_state = std::move(st);
    m_initialized = true;
    return 0;
}

// On the object's executor: open, size, map, register and start filling.
int DataObjectMmapRO::open_and_map(State* st) {
    LOG_DEBUG("open vxs: ", key, ", pid: ", getpid());
    st->file = open_counted(m_fs, key, O_RDONLY);
    if (st->file == nullptr) {
        int e = errno_or(EIO);
        LOG_ERRNO_RETURN(e, -1, "failed to open vxs: ", key, " ", ERRNO(e));
    }
    // A known size is handed to the file and kept; only an unknown size is asked of fstat.
    if (size > 0) {
        st->file->ioctl(kIoctlSetSize, size);
        st->size = static_cast<uint64_t>(size);
    } else {
        struct stat sb;
        if (st->file->fstat(&sb) < 0) {
            int e = errno_or(EIO);
            LOG_ERRNO_RETURN(e, -1, "failed to stat vxs: ", key, " ", ERRNO(e));
        }
        st->size = static_cast<uint64_t>(sb.st_size);
    }
    LOG_INFO("vxs file size: ", st->size);
    if (st->size == 0) {
        return 0;  // nothing to map
    }
    st->map_len = round_up_page(st->size);
    // Anonymous private memory starts with every page missing, so each first touch raises a fault
    // for the loop to fill.
    void* addr =
        mmap(nullptr, st->map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) {
        int e = errno;
        LOG_ERRNO_RETURN(e, -1, "mmap failed ", ERRNO(e));
    }
    st->addr = static_cast<char*>(addr);
    // A forked child would see the unfilled pages as zeros (the descriptor
    // does not follow it): it gets no mapping at all instead.
    madvise(addr, st->map_len, MADV_DONTFORK);
    LOG_INFO("mmap addr: ", addr);
    auto* loop = new ObjectUserFdLoopImpl(st);
    st->loop.reset(loop);
    // The loop registers the range and must run before the prefetch, which copies through its
    // descriptor.
    if (loop->run() < 0) {
        return -1;
    }
    st->uffd = loop->fd();
    if (st->start_prefetch(m_prefetch_worker) < 0) {
        return -1;
    }
    return 0;
}

// Moves a worker's recorded failure onto the object, reading the message under the lock; returns
// true whenever the object is failed, by this call or earlier.
bool DataObjectMmapRO::take_failure() {
    if (size < 0) {
        return true;
    }
    // The acquire load keeps the common path, with no failure, free of the lock.
    if (!m_state || m_state->fail_errno.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_state->fail_lock);
    set_error(m_state->fail_errno.load(std::memory_order_relaxed), m_state->fail_msg);
    return true;
}

int DataObjectMmapRO::populate(uint64_t offset, size_t count) {
    if (count == 0) {
        return 0;
    }
    // volatile keeps the compiler from dropping reads whose only purpose is to fault pages in.
    const volatile char* base = m_state->addr;
    // Example: offset 5000 with count 10000 touches pages 12288, 8192 and 4096 in that order,
    // stopping at first = 4096.
    uint64_t first = offset & ~(kPage - 1);
    // From the end backwards: the prefetch fills from the start, so the two
    // meet once instead of the faults chasing the prefetch's units.
    for (uint64_t p = (offset + count - 1) & ~(kPage - 1);; p -= kPage) {
        (void)base[p];  // a missing page suspends us until it is filled
        if (p == first) {
            break;
        }
    }
    // A chunk that failed to read was filled with zeros, so the touches return; only the recorded
    // failure tells the caller.
    if (take_failure()) {
        LOG_ERROR(label);
        errno = static_cast<int>(-size);
        return -1;
    }
    return 0;
}

ssize_t DataObjectMmapRO::readinto(char* dst, size_t count) {
    if (take_failure()) {
        errno = static_cast<int>(-size);
        return -1;
    }
    if (init() < 0 || check_read_position() < 0) {
        return -1;
    }
    size_t n = readable(count);
    if (n == 0) {
        return 0;
    }
    // Copying faults the missing pages in as it goes, so no populate pass is needed here.
    memcpy(dst, m_state->addr + position, n);
    // Checked after the copy: a chunk that failed during it was zero-filled, and those zeros must
    // not be reported as data.
    if (take_failure()) {
        LOG_ERROR(label);
        errno = static_cast<int>(-size);
        return -1;
    }
    position += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

IBuffer* DataObjectMmapRO::read(size_t count) {
    if (take_failure()) {
        errno = static_cast<int>(-size);
        return nullptr;
    }
    if (init() < 0 || check_read_position() < 0) {
        return nullptr;
    }
    size_t n = readable(count);
    if (n == 0) {
        return MemBuffer::new_owned(0);
    }
    if (populate(static_cast<uint64_t>(position), n) < 0) {
        return nullptr;
    }
    // The view points into the mapping; pin() lets its holder keep the mapping alive beyond close.
    IBuffer* view = MemBuffer::new_view(m_state->addr + position, n);
    position += static_cast<int64_t>(n);
    return view;
}

ssize_t DataObjectMmapRO::write(const char*, size_t) {
    errno = ENOSYS;
    return -1;
}

int DataObjectMmapRO::flush() {
    errno = ENOSYS;
    return -1;
}

int DataObjectMmapRO::close() {
    if (!m_state) {
        return 0;
    }
    LOG_INFO("close DataObjectMmapRO, munmap addr: ", static_cast<void*>(m_state->addr));
    // Views the host still holds keep the mapping (and its filling) alive;
    // the last of them tears it down.
    m_state.reset();
    // A later read calls init again, which builds a fresh State.
    m_initialized = false;
    LOG_INFO("close DataObjectMmapRO done");
    return 0;
}

// The shared State as an opaque handle: holding it keeps the mapping and the threads that fill it
// alive.
std::shared_ptr<void> DataObjectMmapRO::pin() const { return m_state; }

const char* DataObjectMmapRO::mapping() const { return m_state ? m_state->addr : nullptr; }

IDataObjectRO* new_mmap_dataobject(const std::string& key, int64_t size, const std::string& label,
                                   corvel::fs::IFileSystem* fs, uint64_t prefetch_unit,
                                   int prefetch_concurrency, int prefetch_worker) {
    return new DataObjectMmapRO(key, size, label, fs, prefetch_unit, prefetch_concurrency,
                                prefetch_worker);
}
