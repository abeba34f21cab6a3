// Log outputs: a descriptor, a size-limited rotating file, nowhere, or a
// background writer thread in front of another output.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/common/alog.h"

namespace corvel {
namespace {

// open_path raises any smaller size limit to this 1 MiB floor, so a tiny limit cannot rotate the
// file on nearly every line.
constexpr uint64_t kMinFileSizeLimit = 1048576;
// open_path lowers any larger file count to this, which bounds how many numbered files
// rotate_log_files shifts.
constexpr int kMaxLogFiles = 30;
// Predictable default paths, usually opened by root: never follow a link.
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
// Log lines name keys, endpoints and access key ids: only the owner reads
// them, the first file and every one made by rotation alike.
constexpr mode_t kLogFileMode = 0600;

// Writes each line straight to a fixed descriptor, with no buffering and no locking. The stdout
// and stderr outputs are static instances, which is why release() does nothing here.
class BaseLogOutput : public ILogOutput {
public:
    // constexpr: the static outputs must work for logging during static init.
    constexpr explicit BaseLogOutput(int fd) : m_fd(fd) {}

    // The level is ignored. The throttle runs after the write, so a line over the limit is still
    // written at once and the delay falls on its writer before its next line.
    void write_line(int level, const char* begin, const char* end) override {
        ssize_t rc = ::write(m_fd, begin, end - begin);
        (void)rc;  // short or failed writes are neither retried nor reported
        throttle();
    }
    int fd() const override { return m_fd; }
    void set_rate_limit(uint64_t lines_per_second) override { m_rate_limit = lines_per_second; }
    uint64_t rate_limit() const override { return m_rate_limit; }
    void release() override {}

protected:
    // Slows a flood down instead of dropping lines. The counters are not
    // synchronised: the limit is best effort.
    void throttle() {
        if (m_rate_limit == kNoRateLimit) {
            return;
        }
        // Counts lines per wall-clock second. With a limit of 100, the 101st line within one
        // second sleeps its writer for a whole second. By then the second has changed, so the next
        // line restarts the count at 1.
        int64_t now = time(nullptr);
        if (now != m_second) {
            m_second = now;
            m_count = 1;
        } else {
            ++m_count;
        }
        if (m_count > m_rate_limit) {
            struct timespec ts = {1, 0};
            // After a signal the loop sleeps out the remainder, so an interrupted sleep still
            // lasts the full second.
            while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
            }
        }
    }

    // kNoRateLimit turns throttling off; set_rate_limit and adopt replace the value.
    uint64_t m_rate_limit = kNoRateLimit;
    uint64_t m_count = 0;
    int64_t m_second = 0;
    // -1 when no descriptor is open.
    int m_fd;
};

// Discards every line but still throttles, so a rate limit set on it still slows its callers. fd()
// reports -1.
class LogOutputNull : public BaseLogOutput {
public:
    constexpr LogOutputNull() : BaseLogOutput(-1) {}
    void write_line(int, const char*, const char*) override { throttle(); }
};

// Serialises every rotation of every file output, including when several outputs share one path.
std::mutex s_rotate_mutex;

// lstat counts a symbolic link as existing without following it.
bool path_exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Shifts path -> path.1 -> path.2 ...; at most max_files names survive.
void rotate_log_files(const char* path, int max_files) {
    std::string base(path);
    if (!path_exists(base)) {
        return;
    }
    // Finds the first missing suffix: with path, path.1 and path.2 present, k ends at 3.
    unsigned k = 1;
    while (path_exists(base + "." + std::to_string(k))) {
        ++k;
    }
    // Works from the highest number down, so each rename targets a name already moved away. With
    // max_files 3 and k 3: path.2 is unlinked (3 is not below 3), path.1 becomes path.2 and path
    // becomes path.1. That leaves max_files - 1 numbered files beside the new file at path.
    for (unsigned i = k; i >= 1; --i) {
        std::string src = i == 1 ? base : base + "." + std::to_string(i - 1);
        std::string dst = base + "." + std::to_string(i);
        if (static_cast<int>(i) < max_files) {
            ::rename(src.c_str(), dst.c_str());
        } else {
            ::unlink(src.c_str());
        }
    }
}

// A descriptor-backed output that, when opened by path, counts bytes written and rotates once the
// count passes the size limit. An adopted descriptor is written to but never rotated.
class LogOutputFile : public BaseLogOutput {
public:
    constexpr LogOutputFile() : BaseLogOutput(-1) {}
    ~LogOutputFile() override { close_file(); }

    void write_line(int level, const char* begin, const char* end) override {
        // With nothing open, lines are dropped without throttling.
        if (m_fd < 0) {
            return;
        }
        struct iovec iov = {const_cast<char*>(begin), static_cast<size_t>(end - begin)};
        ssize_t rc = ::writev(m_fd, &iov, 1);
        (void)rc;
        throttle();
        // Adopted descriptors have no path; a zero limit also skips counting.
        if (m_path == nullptr || m_size_limit == 0) {
            return;
        }
        // fetch_add returns the old total, so adding the line length again gives the new one. At
        // limit 1048576 with 1048570 written, a 10-byte line makes 1048580 and triggers rotate.
        uint64_t written = m_written.fetch_add(end - begin) + (end - begin);
        if (written > m_size_limit) {
            rotate();
        }
    }

    // Meant for instances made by new_log_output_file, which are heap-allocated.
    void release() override { delete this; }

    // Adopts an open descriptor: no path, no rotation.
    void adopt(int fd, uint64_t rate_limit) {
        // Drops any previous descriptor and path first, which also clears m_path and so turns
        // rotation off.
        close_file();
        m_fd = fd;
        // The byte count starts at the current file size, so a reopened log rotates once its limit
        // covers what it already held. A failed lseek, as on a pipe, gives 0.
        off_t end = lseek(fd, 0, SEEK_END);
        m_written = end > 0 ? static_cast<uint64_t>(end) : 0;
        m_rate_limit = rate_limit;
    }

    int open_path(const char* path, uint64_t size_limit, int max_files, uint64_t rate_limit,
                  const char* fail_text) {
        int fd = ::open(path, kLogOpenFlags, kLogFileMode);
        if (fd < 0) {
            LOG_ERRNO_RETURN(errno, -1, fail_text, path, " ", ERRNO());
        }
        adopt(fd, rate_limit);
        // The path is duplicated after adopt, because adopt clears any earlier path.
        m_size_limit = size_limit < kMinFileSizeLimit ? kMinFileSizeLimit : size_limit;
        m_max_files = max_files > kMaxLogFiles ? kMaxLogFiles : max_files;
        m_path = strdup(path);
        return 0;
    }

    int close_file() {
        if (m_fd < 0) {
            errno = EALREADY;
            return -1;
        }
        // Descriptors 0 to 2 are marked closed here but stay open for the process.
        if (m_fd > 2) {
            ::close(m_fd);
        }
        m_fd = -1;
        free(m_path);
        m_path = nullptr;
        return 0;
    }

private:
    void rotate() {
        std::lock_guard<std::mutex> lock(s_rotate_mutex);
        // Writers that crossed the limit together queue on the lock. Reading the total again under
        // it lets only the first one find it still over.
        if (m_written.load() <= m_size_limit) {
            return;  // another writer rotated first
        }
        rotate_log_files(m_path, m_max_files);
        int fd = ::open(m_path, kLogOpenFlags, kLogFileMode);
        // If the new file cannot be opened, the message goes to the old descriptor and m_written
        // stays over the limit, so the next line tries the rotation again.
        if (fd < 0) {
            static const char kMsg[] = "failed to open log output file: ";
            struct iovec iov[3] = {{const_cast<char*>(kMsg), sizeof(kMsg) - 1},
                                   {m_path, strlen(m_path)},
                                   {const_cast<char*>("\n"), 1}};
            ssize_t rc = ::writev(m_fd, iov, 3);
            (void)rc;
            return;
        }
        // The count restarts at 0 for the new, empty file.
        m_written = 0;
        // Keep the descriptor number: others may have been handed it.
        dup2(fd, m_fd);
        ::close(fd);
    }

    uint64_t m_size_limit = 0;
    char* m_path = nullptr;
    std::atomic<uint64_t> m_written{0};
    int m_max_files = 10;
};

// Puts a copy of each line into a fixed ring of 16384 slots, and a dedicated writer thread hands
// the copies to the inner output. Callers never wait for the inner output; lines that arrive while
// the ring is full are dropped.
class alignas(64) AsyncLogOutput : public ILogOutput {
public:
    explicit AsyncLogOutput(ILogOutput* inner) : m_inner(inner) {
        m_writer = std::thread([this] { run(); });
    }

    void write_line(int level, const char* begin, const char* end) override {
        size_t n = end - begin;
        // The copy belongs to its ring slot until drain writes and frees it. If malloc fails, the
        // line is dropped.
        char* copy = static_cast<char*>(malloc(n));
        if (copy == nullptr) {
            return;
        }
        memcpy(copy, begin, n);
        bool full = false;
        // The spin lock serialises producers only. The writer thread never takes it and reads
        // slots through the acquire/release counters.
        lock();
        uint64_t p = m_producer.load(std::memory_order_relaxed);
        uint64_t c = m_consumer.load(std::memory_order_acquire);
        // Counters only grow and the writer keeps c <= p. So the same slot with unequal counters
        // means p - c == 16384, a full ring.
        if (p != c && p % kRing == c % kRing) {
            full = true;
        } else {
            m_ring[p % kRing] = Entry{copy, n};
            m_producer.store(p + 1, std::memory_order_release);
        }
        unlock();
        if (full) {
            free(copy);  // writers never block on the inner output
            // Producers wake the writer only when the ring is full; otherwise lines wait for its
            // timed poll of 100 ms or 1 s.
            m_cond.notify_one();
        }
    }
    int fd() const override { return m_inner->fd(); }
    void set_rate_limit(uint64_t lines_per_second) override {
        m_inner->set_rate_limit(lines_per_second);
    }
    uint64_t rate_limit() const override { return m_inner->rate_limit(); }

    // Stops and joins the writer, whose final drain writes what is queued, then frees this object.
    // The inner output is not released here.
    void release() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_one();
        m_writer.join();
        delete this;
    }

private:
    static constexpr uint64_t kRing = 16384;
    struct Entry {
        char* data;
        size_t size;
    };

    void lock() {
        while (m_spin.exchange(true, std::memory_order_acquire)) {
        }
    }
    void unlock() { m_spin.store(false, std::memory_order_release); }

    // Runs only on the writer thread, which alone advances m_consumer, so that counter is read
    // relaxed. Every line reaches the inner output at kLogInfo, whatever level it was logged at.
    // Returns whether anything was written.
    bool drain() {
        uint64_t c = m_consumer.load(std::memory_order_relaxed);
        uint64_t p = m_producer.load(std::memory_order_acquire);
        if (c == p) {
            return false;
        }
        for (; c != p; ++c) {
            Entry e = m_ring[c % kRing];
            m_inner->write_line(kLogInfo, e.data, e.data + e.size);
            free(e.data);
            // Stored after each line so producers can reuse the slot as soon as possible.
            m_consumer.store(c + 1, std::memory_order_release);
        }
        return true;
    }

    // The mutex guards only m_stop and is released while draining, so release() can set the flag
    // meanwhile. After a busy round the writer polls again in 100 ms, after an idle one in 1 s.
    // The drain after the loop writes lines queued before the stop.
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            bool pending = drain();
            lock.lock();
            if (m_stop) {
                break;
            }
            m_cond.wait_for(lock, std::chrono::milliseconds(pending ? 100 : 1000));
        }
        lock.unlock();
        drain();
    }

    ILogOutput* m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_writer;
    std::atomic<uint64_t> m_producer{0};
    std::atomic<uint64_t> m_consumer{0};
    Entry m_ring[kRing];
    std::atomic<bool> m_spin{false};
    bool m_stop = false;  // guarded by m_mutex
};

// The constexpr constructors let these be constant-initialised, so they are usable before dynamic
// initialisation runs.
BaseLogOutput s_stdout_output(1);
BaseLogOutput s_stderr_output(2);
LogOutputNull s_null_output;
LogOutputFile s_global_file_output;

}  // namespace

ILogOutput* const stdout_log_output = &s_stdout_output;
ILogOutput* const stderr_log_output = &s_stderr_output;
ILogOutput* const null_log_output = &s_null_output;
ILogOutput* const global_log_output_file = &s_global_file_output;

// Until a file is opened, the default logger writes to stdout at kLogError and the audit logger
// discards.
Logger default_logger = {&s_stdout_output, kLogError};
Logger audit_logger = {&s_null_output, kLogAudit};

// On success the default logger switches to the shared file output. On failure it keeps its
// current output and errno comes from open.
int log_output_file(const char* path, uint64_t size_limit, int max_files, uint64_t rate_limit) {
    if (s_global_file_output.open_path(path, size_limit, max_files, rate_limit,
                                       "Fail to open log file ") < 0) {
        return -1;
    }
    default_logger.m_output = &s_global_file_output;
    return 0;
}

// Always returns 0.
int log_output_file(int fd, uint64_t rate_limit) {
    s_global_file_output.adopt(fd, rate_limit);
    default_logger.m_output = &s_global_file_output;
    return 0;
}

// Returns -1 with errno EALREADY when no descriptor is open. The default logger goes back to
// stdout only if it still points at the file output.
int close_log_output_file() {
    if (s_global_file_output.close_file() < 0) {
        return -1;
    }
    if (default_logger.m_output == &s_global_file_output) {
        default_logger.m_output = &s_stdout_output;
    }
    return 0;
}

ILogOutput* new_log_output_file(const char* path, uint64_t size_limit, int max_files,
                                uint64_t rate_limit) {
    auto* out = new LogOutputFile();
    if (out->open_path(path, size_limit, max_files, rate_limit, "Failed to open log file ") < 0) {
        // errno is saved around delete so the caller sees open's error.
        int e = errno;
        delete out;
        errno = e;
        return nullptr;
    }
    return out;
}

ILogOutput* new_log_output_file(int fd, uint64_t rate_limit) {
    auto* out = new LogOutputFile();
    out->adopt(fd, rate_limit);
    return out;
}

// Returns nullptr for a null inner. Otherwise the result owns a writer thread until its release().
ILogOutput* make_async_log_output(ILogOutput* inner) {
    if (inner == nullptr) {
        return nullptr;
    }
    return new AsyncLogOutput(inner);
}

}  // namespace corvel
