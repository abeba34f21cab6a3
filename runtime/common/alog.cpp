#include "runtime/common/alog.h"

#include <string.h>
#include <time.h>

#include <atomic>

// The thread module defines this once it exists; until then (and on an OS
// thread that runs no runtime thread) the thread field prints zeros.
extern "C" void* corvel_current_thread_for_log() __attribute__((weak));

namespace corvel {

// Ten-byte tags, back to back, picked by level.
static const char kLevelTags[] =
    "|DEBUG|th="
    "|INFO |th="
    "|WARN |th="
    "|ERROR|th="
    "|FATAL|th="
    "|TEMP |th="
    "|AUDIT|th=";
static constexpr int kTagSize = 10;

namespace {

// Loads the time zone once, when the module is loaded.
struct TimeZoneInit {
    TimeZoneInit() { tzset(); }
} s_tz_init;

// The calendar date of the last day seen, packed so that every thread can
// read and replace it without a lock: day number << 32 | year << 16 | month
// << 8 | mday.
std::atomic<uint64_t> s_cached_day{~0ULL};

struct Calendar {
    int year, month, mday;
};

Calendar calendar_of(int64_t day) {
    uint64_t packed = s_cached_day.load(std::memory_order_relaxed);
    if (packed != ~0ULL && static_cast<int64_t>(packed >> 32) == day) {
        return Calendar{static_cast<int>((packed >> 16) & 0xFFFF),
                        static_cast<int>((packed >> 8) & 0xFF), static_cast<int>(packed & 0xFF)};
    }
    time_t t = static_cast<time_t>(day * 86400);
    struct tm tm;
    gmtime_r(&t, &tm);
    Calendar c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    s_cached_day.store((static_cast<uint64_t>(day) << 32) | (static_cast<uint64_t>(c.year) << 16) |
                           (static_cast<uint64_t>(c.month) << 8) | static_cast<uint64_t>(c.mday),
                       std::memory_order_relaxed);
    return c;
}

void put_2digits(LogBuffer& b, int v) {
    char s[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
    b.put(s, 2);
}

}  // namespace

void LogBuffer::put(const char* s, size_t n) {
    // An empty piece may come as a null pointer, which memcpy must not get.
    if (n == 0 || static_cast<int64_t>(n) > m_free) {
        return;
    }
    memcpy(m_pos, s, n);
    m_pos += n;
    m_free -= static_cast<int>(n);
}

void LogBuffer::put(char c) {
    if (m_free <= 0) {
        return;
    }
    *m_pos++ = c;
    --m_free;
}

void LogBuffer::put_unsigned(uint64_t v) {
    if (m_free <= 11) {
        return;
    }
    char tmp[20];
    int n = 0;
    do {
        tmp[sizeof(tmp) - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put(tmp + sizeof(tmp) - n, n);
}

void LogBuffer::put_signed(int64_t v) {
    if (m_free <= 11) {
        return;
    }
    if (v >= 0) {
        put_unsigned(static_cast<uint64_t>(v));
        return;
    }
    char tmp[21];
    uint64_t u = 0 - static_cast<uint64_t>(v);
    int n = 0;
    do {
        tmp[sizeof(tmp) - 1 - n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    tmp[sizeof(tmp) - 1 - n++] = '-';
    put(tmp + sizeof(tmp) - n, n);
}

void LogBuffer::put_hex16(uint64_t v) {
    static const char kDigits[] = "0123456789ABCDEF";
    char tmp[16];
    for (int i = 15; i >= 0; --i) {
        tmp[i] = kDigits[v & 0xF];
        v >>= 4;
    }
    put(tmp, 16);
}

void LogBuffer::put_errno(int number) {
    char text[256];
    // GNU strerror_r returns a pointer that may or may not be `text`.
    const char* s = strerror_r(number, text, sizeof(text));
    put("errno=", 6);
    put_signed(number);
    put('(');
    put(s, strlen(s));
    put(')');
}

void LogBuffer::finish() {
    // Two bytes beyond the free count are kept back, so the newline always
    // fits: a full line must not run into the next one.
    *m_pos++ = '\n';
}

uint64_t log_hash(const char* begin, const char* end) {
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char* p = begin; p < end; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    }
    return h;
}

bool log_repeat_admit(LogRepeat& repeat, uint64_t hash, uint64_t* suppressed) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    int64_t now = static_cast<int64_t>(ts.tv_sec);
    *suppressed = 0;
    bool same = repeat.m_hash.load(std::memory_order_relaxed) == hash;
    if (!same || now - repeat.m_window.load(std::memory_order_relaxed) >= kLogRepeatWindowS) {
        repeat.m_hash.store(hash, std::memory_order_relaxed);
        repeat.m_window.store(now, std::memory_order_relaxed);
        repeat.m_count.store(1, std::memory_order_relaxed);
        *suppressed = repeat.m_suppressed.exchange(0, std::memory_order_relaxed);
        return true;
    }
    if (repeat.m_count.fetch_add(1, std::memory_order_relaxed) < kLogRepeatBurst) {
        return true;
    }
    repeat.m_suppressed.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void log_prefix(LogBuffer& b, int level, const LogSite& site) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t local = static_cast<int64_t>(ts.tv_sec) - timezone;
    int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    int64_t secs = local - day * 86400;
    Calendar c = calendar_of(day);

    if (b.free_bytes() > 11) {
        b.put_unsigned(static_cast<uint64_t>(c.year));
    }
    b.put('/');
    put_2digits(b, c.month);
    b.put('/');
    put_2digits(b, c.mday);
    b.put(' ');
    put_2digits(b, static_cast<int>(secs / 3600));
    b.put(':');
    put_2digits(b, static_cast<int>(secs / 60 % 60));
    b.put(':');
    put_2digits(b, static_cast<int>(secs % 60));
    b.put('.');
    char us[6];
    long v = ts.tv_nsec / 1000;
    for (int i = 5; i >= 0; --i) {
        us[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    b.put(us, 6);

    int tag = level < kLogDebug || level > kLogAudit ? kLogTemp : level;
    b.put(kLevelTags + tag * kTagSize, kTagSize);
    void* current = corvel_current_thread_for_log ? corvel_current_thread_for_log() : nullptr;
    b.put_hex16(reinterpret_cast<uintptr_t>(current));
    b.put('|');
    if (level == kLogAudit) {
        return;
    }
    log_piece(b, site.file);
    b.put(':');
    b.put_signed(site.line);
    b.put('|');
    log_piece(b, site.function);
    b.put(':');
}

}  // namespace corvel
