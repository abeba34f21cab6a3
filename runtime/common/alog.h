// One log line per statement: built in a fixed buffer on the caller's stack,
// then handed whole to an output, so lines never interleave or split.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvel {

enum LogLevel : int {
    kLogDebug = 0,
    kLogInfo = 1,
    kLogWarn = 2,
    kLogError = 3,
    kLogFatal = 4,
    kLogTemp = 5,
    kLogAudit = 6,
};

class ILogOutput {
public:
    virtual void write_line(int level, const char* begin, const char* end) = 0;
    virtual int fd() const = 0;
    virtual void set_rate_limit(uint64_t lines_per_second) = 0;
    virtual uint64_t rate_limit() const = 0;
    // Destroys the output; static outputs ignore it.
    virtual void release() = 0;

protected:
    virtual ~ILogOutput() = default;
};

struct Logger {
    ILogOutput* m_output;
    int m_level;
};

// The two process-wide loggers: diagnostics and audit lines.
extern Logger default_logger;
extern Logger audit_logger;

extern ILogOutput* const stdout_log_output;
extern ILogOutput* const stderr_log_output;
extern ILogOutput* const null_log_output;
extern ILogOutput* const global_log_output_file;

constexpr uint64_t kNoRateLimit = ~0ULL;

// Opens `path` as the global file output and makes it the default logger's
// output. Returns 0, or -1 with errno (the current output stays in place).
int log_output_file(const char* path, uint64_t size_limit = 100 * 1024 * 1024, int max_files = 10,
                    uint64_t rate_limit = kNoRateLimit);
int log_output_file(int fd, uint64_t rate_limit = kNoRateLimit);
// Closes the global file output; the default logger falls back to stdout.
int close_log_output_file();

ILogOutput* new_log_output_file(const char* path, uint64_t size_limit = 100 * 1024 * 1024,
                                int max_files = 10, uint64_t rate_limit = kNoRateLimit);
ILogOutput* new_log_output_file(int fd, uint64_t rate_limit = kNoRateLimit);
// Wraps `inner` so that writers never wait for it; null when `inner` is null.
ILogOutput* make_async_log_output(ILogOutput* inner);

inline void set_log_output(ILogOutput* output) { default_logger.m_output = output; }
inline void set_log_level(int level) { default_logger.m_level = level; }
inline int log_level() { return default_logger.m_level; }

// ---- pieces -------------------------------------------------------------

template <typename T>
struct LogNamed {
    const char* name;
    const T& value;
};

template <typename T>
LogNamed<T> log_named(const char* name, const T& value) {
    return LogNamed<T>{name, value};
}

struct LogErrno {
    int number;
};
inline int log_errno_arg() { return errno; }
inline int log_errno_arg(int e) { return e; }

// A string piece given as pointer and length (no terminator needed).
struct LogBytes {
    const char* data;
    size_t size;
};

class LogBuffer {
public:
    static constexpr int kCapacity = 4096;

    LogBuffer() = default;
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    // Appends the piece only if it fits whole.
    void put(const char* s, size_t n);
    void put(char c);
    void put_signed(int64_t v);
    void put_unsigned(uint64_t v);
    void put_hex16(uint64_t v);
    void put_errno(int number);
    void finish();  // newline, when a byte is free

    const char* begin() const { return m_data; }
    const char* end() const { return m_pos; }
    int free_bytes() const { return m_free; }

private:
    char* m_pos = m_data;
    int m_free = kCapacity - 2;
    char m_data[kCapacity];
};

inline void log_piece(LogBuffer& b, const char* s) {
    if (s == nullptr) {
        b.put("(null)", 6);
        return;
    }
    b.put(s, std::char_traits<char>::length(s));
}
inline void log_piece(LogBuffer& b, char* s) { log_piece(b, static_cast<const char*>(s)); }
inline void log_piece(LogBuffer& b, const std::string& s) { b.put(s.data(), s.size()); }
inline void log_piece(LogBuffer& b, std::string_view s) { b.put(s.data(), s.size()); }
inline void log_piece(LogBuffer& b, LogBytes s) { b.put(s.data, s.size); }
inline void log_piece(LogBuffer& b, char c) { b.put(c); }
inline void log_piece(LogBuffer& b, bool v) { b.put_unsigned(v ? 1 : 0); }
inline void log_piece(LogBuffer& b, LogErrno e) { b.put_errno(e.number); }

template <typename T>
inline std::enable_if_t<std::is_integral<T>::value && std::is_signed<T>::value> log_piece(
    LogBuffer& b, T v) {
    b.put_signed(static_cast<int64_t>(v));
}
template <typename T>
inline std::enable_if_t<std::is_integral<T>::value && !std::is_signed<T>::value> log_piece(
    LogBuffer& b, T v) {
    b.put_unsigned(static_cast<uint64_t>(v));
}
template <typename T>
inline std::enable_if_t<std::is_enum<T>::value> log_piece(LogBuffer& b, T v) {
    b.put_signed(static_cast<int64_t>(v));
}
template <typename T>
inline void log_piece(LogBuffer& b, T* p) {
    b.put_hex16(reinterpret_cast<uintptr_t>(p));
}
inline void log_piece(LogBuffer& b, double v) { b.put_signed(static_cast<int64_t>(v)); }

template <typename T>
inline void log_piece(LogBuffer& b, const LogNamed<T>& nv) {
    b.put('[');
    log_piece(b, nv.name);
    b.put('=');
    log_piece(b, nv.value);
    b.put(']');
}

// What one log statement remembers of its last message, so that a message
// repeated in a loop cannot fill a disk: past kLogRepeatBurst identical lines
// within kLogRepeatWindowS seconds, the rest of the window's repeats are only
// counted, and the next line that passes there reports the count. Best
// effort: writers racing on one statement may let an extra line through.
struct LogRepeat {
    std::atomic<uint64_t> m_hash{0};
    std::atomic<int64_t> m_window{0};  // when the current window began, seconds
    std::atomic<uint32_t> m_count{0};  // lines of m_hash written in the window
    std::atomic<uint64_t> m_suppressed{0};
};
constexpr uint32_t kLogRepeatBurst = 10;
constexpr int64_t kLogRepeatWindowS = 5;

// Whether a line whose message hashes to `hash` is written; when it is,
// *suppressed is the number of lines held back before it.
bool log_repeat_admit(LogRepeat& repeat, uint64_t hash, uint64_t* suppressed);
uint64_t log_hash(const char* begin, const char* end);

struct LogSite {
    const char* function;
    const char* file;
    int line;
    LogRepeat* repeat;  // null: every line is written (audit lines)
};

// Writes the prefix: time, level tag, thread, and (except audit) site.
void log_prefix(LogBuffer& b, int level, const LogSite& site);

constexpr const char* log_basename(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

template <typename... Args>
void log_line(Logger& logger, int level, const LogSite& site, const Args&... args) {
    int saved = errno;  // logging never changes what the caller sees in errno
    LogBuffer b;
    log_prefix(b, level, site);
    const char* message = b.end();
    (log_piece(b, args), ...);
    if (site.repeat != nullptr) {
        uint64_t suppressed = 0;
        if (!log_repeat_admit(*site.repeat, log_hash(message, b.end()), &suppressed)) {
            errno = saved;
            return;
        }
        if (suppressed != 0) {
            b.put(" (", 2);
            b.put_unsigned(suppressed);
            log_piece(b, " repeats suppressed)");
        }
    }
    b.finish();
    logger.m_output->write_line(level, b.begin(), b.end());
    errno = saved;
}

}  // namespace corvel

#define VXS_LOG_AT(logger, level, ...)                                                     \
    do {                                                                                   \
        if ((level) >= (logger).m_level) {                                                 \
            static constexpr const char* vxs_log_file_ = ::corvel::log_basename(__FILE__); \
            static ::corvel::LogRepeat vxs_log_repeat_;                                    \
            ::corvel::LogSite vxs_log_site_{                                               \
                __func__, vxs_log_file_, __LINE__,                                         \
                (level) == ::corvel::kLogAudit ? nullptr : &vxs_log_repeat_};              \
            ::corvel::log_line((logger), (level), vxs_log_site_, ##__VA_ARGS__);           \
        }                                                                                  \
    } while (0)

#define LOG_DEBUG(...) VXS_LOG_AT(::corvel::default_logger, ::corvel::kLogDebug, __VA_ARGS__)
#define LOG_INFO(...) VXS_LOG_AT(::corvel::default_logger, ::corvel::kLogInfo, __VA_ARGS__)
#define LOG_WARN(...) VXS_LOG_AT(::corvel::default_logger, ::corvel::kLogWarn, __VA_ARGS__)
#define LOG_ERROR(...) VXS_LOG_AT(::corvel::default_logger, ::corvel::kLogError, __VA_ARGS__)
#define LOG_FATAL(...) VXS_LOG_AT(::corvel::default_logger, ::corvel::kLogFatal, __VA_ARGS__)
#define LOG_TEMP(...) VXS_LOG_AT(::corvel::default_logger, ::corvel::kLogTemp, __VA_ARGS__)
#define LOG_AUDIT(...) VXS_LOG_AT(::corvel::audit_logger, ::corvel::kLogAudit, __VA_ARGS__)

// "[expr=value]"
#define VALUE(x) ::corvel::log_named(#x, (x))
// "errno=N(text)"; without an argument the current errno.
#define ERRNO(...) \
    ::corvel::LogErrno { ::corvel::log_errno_arg(__VA_ARGS__) }

// Logs at ERROR, sets errno to `err` and returns `ret` from the caller.
#define LOG_ERRNO_RETURN(err, ret, ...) \
    do {                                \
        int vxs_err_ = (err);           \
        LOG_ERROR(__VA_ARGS__);         \
        errno = vxs_err_;               \
        return ret;                     \
    } while (0)
