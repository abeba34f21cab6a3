// Jobs are sub-ranges of the listing, held as code points of the key past the
// prefix: start exclusive, end inclusive (empty end: to the end of the
// prefix). A worker lists its range page by page with "start-after"; a page
// that leaves more keys below the end hands the upper part of what remains
// to another worker, so parallelism grows with the key count rather than
// with continuation tokens, which only say that more keys exist.
//
// A split costs the store a page: the lower job's last page runs past its
// new end into keys its sibling lists again. So a job splits only when a
// worker is idle and no job waits for it, and only after a page that came
// back full and inside its range. Parallelism pays where a page waits on
// distance, not on the store's CPU: a job splits only while full pages come
// back within kBusyFactor times the fastest one plus kSlackUs; slower ones
// mean that more jobs only queue at the store (one on loopback is busy with
// a few), so a split would add work and no speed. The slack keeps the
// spread of a distant store's latency from reading as queueing. The number
// of jobs also grows only by doublings that each raise the rate of listed
// keys by a quarter: a nearby store busy with its own CPU answers more jobs
// in turn, at more CPU per page, and there the lister stops growing. Split
// points come from the keys' own alphabet (fast_list_split.h), so that
// ranges hold comparable numbers of keys.
#include "connector/fs/vxs_fast_list.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "connector/fs/fast_list_split.h"
#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"
#include "runtime/thread/corvel.h"
#include "runtime/thread/slot_ring.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace FileSystem {

using corvel::log_named;

namespace {

constexpr uint32_t kPageSize = 1000;
constexpr uint64_t kFullRetryUs = 10000;
constexpr uint64_t kEmptyWaitUs = 100000;
constexpr uint32_t kLeaveCheckUs = 1000;
// Full pages slower than kBusyFactor times the fastest one plus kSlackUs
// mean that the store queues them: no more splits until they come back
// faster.
constexpr uint64_t kBusyFactor = 2;
constexpr uint64_t kSlackUs = 20000;
constexpr uint64_t kRecentWeight = 8;  // the recent page time moves 1/8 of the way per page
// The jobs allowed double while each doubling raises the rate of listed keys
// by at least kGrowthGain, judged over kWindowPagesPerJob pages per job.
constexpr double kGrowthGain = 1.25;
constexpr uint32_t kWindowPagesPerJob = 3;
constexpr char32_t kLowest = 32;
constexpr char32_t kHighest = 126;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

bool encodable(char32_t c) {
    return c <= kMaxCodePoint && (c < kSurrogateFirst || c > kSurrogateLast);
}

// One UTF-8 sequence at p[0..left): its length, or 0 when it is not valid.
size_t decode_one(const unsigned char* p, size_t left, char32_t* out) {
    unsigned char c = p[0];
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    size_t n;
    char32_t cp;
    char32_t smallest;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, smallest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, smallest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (left < n) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Overlong forms would give one key two spellings.
    if (cp < smallest || !encodable(cp)) {
        return 0;
    }
    *out = cp;
    return n;
}

// A midpoint code point that falls among the surrogates has no UTF-8 form:
// move it to the nearest encodable one still strictly between x and y.
bool avoid_surrogates(char32_t x, char32_t y, char32_t* mid) {
    if (*mid < kSurrogateFirst || *mid > kSurrogateLast) {
        return true;
    }
    if (x < kSurrogateFirst - 1) {
        *mid = kSurrogateFirst - 1;
        return true;
    }
    if (y > kSurrogateLast + 1) {
        *mid = kSurrogateLast + 1;
        return true;
    }
    return false;
}

std::string fixed3(double v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.3f", v);
    return buf;
}

double ratio(uint32_t part, uint32_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / whole;
}

}  // namespace

bool utf8_to_code_points(const char* text, size_t length, std::u32string* out) {
    out->clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        char32_t c;
        size_t n = decode_one(p + i, length - i, &c);
        if (n == 0) {
            return false;
        }
        out->push_back(c);
        i += n;
    }
    return true;
}

bool code_points_to_utf8(const std::u32string& code_points, std::string* out) {
    out->clear();
    for (char32_t c : code_points) {
        if (!encodable(c)) {
            return false;
        }
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

std::u32string vxs_fast_list_midpoint(const std::u32string& a, const std::u32string& b) {
    if (!b.empty() && a >= b) {
        return std::u32string();
    }
    char32_t lo = kLowest;
    char32_t hi = kHighest;
    for (const std::u32string* s : {&a, &b}) {
        for (char32_t c : *s) {
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
    }
    std::u32string mid;
    // Past both strings x = lo and y = hi, at least 94 apart: the walk ends.
    for (size_t j = 0;; ++j) {
        char32_t x = j < a.size() ? a[j] : lo;
        char32_t y = j < b.size() ? b[j] : hi;
        char32_t m = x + (y - x) / 2;
        if (y > x + 1 && avoid_surrogates(x, y, &m)) {
            mid.push_back(m);
            break;
        }
        mid.push_back(x);
    }
    // b made of a and then only lo has nothing between them in this alphabet.
    if (!b.empty() && mid >= b) {
        return std::u32string();
    }
    return mid;
}

namespace {

// A queued key; the empty key ends the listing.
struct Entry {
    std::string key;
    uint64_t size = 0;
    int64_t mtime = 0;
    int32_t is_dir = 0;
};

struct Job {
    std::u32string start;
    std::u32string end;
    // Only the first job starts at the prefix itself, so that a key equal
    // to the prefix is listed too.
    bool from_beginning = false;
    // Set when the last key seen was not UTF-8: no split point can be drawn
    // from it, so the job goes on with the store's token instead.
    std::string token;
};

class VxsFastListImpl;

// What one page brought, filled by the page callback.
struct Page {
    Page(VxsFastListImpl* owner, const Job* listed) : self(owner), job(listed) {
        code_points_to_utf8(job->end, &end);
    }

    VxsFastListImpl* self;
    const Job* job;
    // The job's end as UTF-8: keys are compared as bytes, the store's order,
    // which for UTF-8 is the order of code points and also places keys that
    // are not UTF-8.
    std::string end;
    std::u32string first;    // first key seen that is longer than the prefix
    std::u32string last;     // last key seen, in range or not
    std::string last_bytes;  // the same, past the prefix, as the store spelled it
    bool last_is_utf8 = true;
    uint32_t seen = 0;
    bool beyond_end = false;
    uint64_t elapsed_us = 0;  // the request's round trip
    std::vector<std::unique_ptr<Entry>> collected;
    KeyAlphabet alphabet;  // of the keys seen
};

class VxsFastListImpl : public VxsFastList {
public:
    VxsFastListImpl(VXSListFs* fs, const std::string& bucket, const std::string& prefix,
                    int threads, int workers)
        : m_fs(fs), m_bucket(bucket), m_prefix(prefix), m_threads(threads), m_workers(workers) {}
    ~VxsFastListImpl() override;

    int init();
    int list_objects(void* context, ListCallback callback, int64_t max_count) override;
    void stop() override;

    int take_key(Page* page, size_t n, const char* key, uint64_t size, int64_t mtime, int is_dir);

private:
    // Shared by workers on every OS thread and the consumer.
    struct Stats {
        std::atomic<uint32_t> list_call_val{0};
        std::atomic<uint32_t> effective_call_val{0};
        std::atomic<uint32_t> short_call_val{0};
        std::atomic<uint32_t> list_count_val{0};
        std::atomic<uint32_t> effective_count_val{0};
    };

    void manager_main();
    void log_done(double run_time);
    void worker_thread_main(int t);
    void list_job(int id);
    bool take_job(Job* job);
    // Lists one job to its end; false when the listing failed.
    bool list_range(Job* job);
    void record(const Page& page);
    void deliver(std::vector<std::unique_ptr<Entry>>* entries);
    // Splits what remains of `job` after the page's last key (or goes on
    // with the page's `token` after a key that is not UTF-8); false when the
    // job is done.
    bool continue_job(Job* job, const Page& page, std::string* token);
    void measure_growth(const Page& page);
    void finish_job();
    // Stores the first error (EIO when none is known) and stops the lister.
    int set_error(int error);
    void fail(int error, const std::string& token, const std::string& start_after);
    void fail_start(int error, const char* what);
    void raise_stop();
    void wake_consumer();
    Entry* next_entry();
    void wait_consumer_left();
    size_t drain();

    const uint32_t m_page_size = kPageSize;
    VXSListFs* m_fs;
    const std::string m_bucket;
    const std::string m_prefix;
    const int32_t m_threads;
    const int32_t m_workers;
    std::atomic<bool> m_stop{false};
    std::thread m_manager;

    SlotRing<Entry*> m_output;
    std::atomic<int32_t> m_consumer_waiting{0};
    corvel::semaphore m_not_empty;

    // Guarded by m_job_lock.
    corvel::spinlock m_job_lock;
    corvel::condition_variable m_job_cond;
    std::deque<Job> m_jobs;
    int32_t m_active_jobs = 0;
    int32_t m_idle_workers = 0;  // waiting for a job
    bool m_jobs_done = false;
    KeyAlphabet m_alphabet;                   // of every key seen so far
    uint64_t m_fastest_page_us = UINT64_MAX;  // of full pages
    uint64_t m_recent_page_us = 0;            // of full pages, a moving average
    std::u32string m_origin;  // the listing's first key, where open ranges are measured from
    // Growth: jobs may split up to m_allowed_jobs; a window of pages taken
    // at that many jobs measures the key rate it gives.
    int32_t m_allowed_jobs = 1;
    bool m_growth_stopped = false;
    double m_level_rate = 0;  // keys per second at the level below
    uint32_t m_window_pages = 0;
    uint64_t m_window_keys = 0;
    std::chrono::steady_clock::time_point m_window_start;

    // Guarded by m_consumer_lock.
    corvel::mutex m_consumer_lock;
    bool m_reached_end = false;
    std::atomic<int32_t> m_consumers_inside{0};

    std::atomic<int32_t> m_error{0};
    Stats m_stats;
};

int on_page_key(void* context, size_t n, const char* key, uint64_t size, int64_t mtime,
                int is_dir) {
    auto* page = static_cast<Page*>(context);
    return page->self->take_key(page, n, key, size, mtime, is_dir);
}

int VxsFastListImpl::init() {
    m_jobs.push_back(Job{std::u32string(), std::u32string(), true});
    try {
        m_manager = std::thread([this] { manager_main(); });
    } catch (const std::system_error& e) {
        LOG_ERRNO_RETURN(e.code().value(), -1, "failed to start fast list thread ",
                         ERRNO(e.code().value()));
    }
    return 0;
}

void VxsFastListImpl::manager_main() {
    LOG_INFO("fast list start", log_named("bucket", m_bucket), log_named("prefix", m_prefix),
             log_named("threads", m_threads), log_named("workers", m_workers));
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> os_threads;
    for (int t = 0; t < m_threads; ++t) {
        try {
            os_threads.emplace_back([this, t] { worker_thread_main(t); });
        } catch (const std::system_error& e) {
            fail_start(e.code().value(), "failed to start list worker thread ");
            break;
        }
    }
    for (std::thread& th : os_threads) {
        th.join();
    }
    log_done(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    auto* end = new Entry();
    while (!m_output.try_push(end)) {
        if (m_stop.load()) {
            delete end;  // a stopped consumer stops on the flag, not on the end entry
            break;
        }
        wake_consumer();
        usleep(kFullRetryUs);
    }
    wake_consumer();
}

void VxsFastListImpl::log_done(double run_time) {
    uint32_t calls = m_stats.list_call_val.load();
    uint32_t effective_calls = m_stats.effective_call_val.load();
    uint32_t short_calls = m_stats.short_call_val.load();
    uint32_t count = m_stats.list_count_val.load();
    uint32_t effective_count = m_stats.effective_count_val.load();
    LOG_INFO("fast list done", log_named("run_time", fixed3(run_time)),
             log_named("call_ratio", fixed3(ratio(effective_calls, calls))),
             log_named("short_ratio", fixed3(ratio(short_calls, calls))),
             log_named("count_ratio", fixed3(ratio(effective_count, count))),
             log_named("qps", fixed3(run_time > 0 ? calls / run_time : 0.0)),
             log_named("list_call_val", calls), log_named("effective_call_val", effective_calls),
             log_named("short_call_val", short_calls), log_named("list_count_val", count),
             log_named("effective_count_val", effective_count));
}

void VxsFastListImpl::worker_thread_main(int t) {
    if (corvel::init(corvel::EVENT_ENGINE_EPOLL, 0, corvel::CorvelOptions{}) < 0) {
        fail_start(errno, "failed to init list worker thread ");
        return;
    }
    struct Start {
        VxsFastListImpl* self;
        int id;
    };
    std::vector<Start> starts(m_workers);
    std::vector<corvel::thread*> coroutines;
    for (int i = 0; i < m_workers; ++i) {
        starts[i] = Start{this, t * m_workers + i};
        corvel::thread* th = corvel::thread_create(
            [](void* p) -> void* {
                auto* s = static_cast<Start*>(p);
                s->self->list_job(s->id);
                return nullptr;
            },
            &starts[i], corvel::kDefaultStackSize);
        if (th == nullptr) {
            fail_start(errno, "failed to start list worker ");
            break;
        }
        corvel::thread_enable_join(th);
        coroutines.push_back(th);
    }
    for (corvel::thread* th : coroutines) {
        corvel::thread_join(th);
    }
    corvel::fini();
}

void VxsFastListImpl::list_job(int id) {
    Job job;
    while (take_job(&job)) {
        LOG_DEBUG("list job started", log_named("id", id));
        if (!list_range(&job)) {
            break;
        }
    }
    LOG_DEBUG("list job finished", log_named("id", id));
}

bool VxsFastListImpl::take_job(Job* job) {
    m_job_lock.lock();
    // Completion wakes waiters too: without it they would wait for a job
    // that never comes and the manager would never queue the end.
    while (m_jobs.empty() && !m_jobs_done && !m_stop.load()) {
        ++m_idle_workers;
        m_job_cond.wait(m_job_lock);
        --m_idle_workers;
    }
    bool got = !m_jobs.empty() && !m_stop.load();
    if (got) {
        *job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_active_jobs;
    }
    m_job_lock.unlock();
    return got;
}

bool VxsFastListImpl::list_range(Job* job) {
    std::string suffix;
    while (!m_stop.load()) {
        std::string token = std::move(job->token);
        job->token.clear();
        std::string start_after;
        if (token.empty() && !job->from_beginning) {
            code_points_to_utf8(job->start, &suffix);  // decoded from UTF-8, or a midpoint
            start_after = m_prefix + suffix;
        }
        Page page(this, job);
        auto sent = std::chrono::steady_clock::now();
        int r = m_fs->list_objects(m_bucket, m_prefix, &token, &page, &on_page_key,
                                   static_cast<int>(m_page_size), false, start_after);
        if (r < 0) {
            fail(errno, token, start_after);
            return false;
        }
        page.elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - sent)
                              .count();
        record(page);
        // Split before delivering, so that an idle worker starts at once.
        bool more = !token.empty() && page.seen > 0 && continue_job(job, page, &token);
        deliver(&page.collected);
        if (!more) {
            break;
        }
    }
    finish_job();
    return true;
}

int VxsFastListImpl::take_key(Page* page, size_t n, const char* key, uint64_t size, int64_t mtime,
                              int is_dir) {
    if (n < m_prefix.size() || memcmp(key, m_prefix.data(), m_prefix.size()) != 0) {
        return 0;
    }
    page->last_bytes.assign(key + m_prefix.size(), n - m_prefix.size());
    page->last_is_utf8 =
        utf8_to_code_points(key + m_prefix.size(), n - m_prefix.size(), &page->last);
    if (!page->last_is_utf8) {
        LOG_WARN("key is not valid UTF-8", log_named("bucket", m_bucket),
                 log_named("key", corvel::LogBytes{key, n}));
    } else {
        page->alphabet.add(page->last);
        if (page->first.empty()) {
            page->first = page->last;  // past the prefix's own marker, if listed
        }
    }
    ++page->seen;
    // The end is inclusive: a key equal to a split point belongs below it.
    if (!page->end.empty() && page->last_bytes > page->end) {
        page->beyond_end = true;
        return 0;
    }
    auto entry = std::make_unique<Entry>();
    entry->key.assign(key, n);
    entry->size = size;
    entry->mtime = mtime;
    entry->is_dir = is_dir;
    page->collected.push_back(std::move(entry));
    return 0;
}

void VxsFastListImpl::record(const Page& page) {
    m_stats.list_call_val.fetch_add(1);
    if (page.seen > 0) {
        m_stats.list_count_val.fetch_add(page.seen);
        m_stats.effective_call_val.fetch_add(1);
        if (page.beyond_end) {
            m_stats.short_call_val.fetch_add(1);
        }
    }
    m_stats.effective_count_val.fetch_add(static_cast<uint32_t>(page.collected.size()));
}

void VxsFastListImpl::deliver(std::vector<std::unique_ptr<Entry>>* entries) {
    for (auto& entry : *entries) {
        while (!m_output.try_push(entry.get())) {
            if (m_stop.load()) {
                return;  // the rest are freed with the page
            }
            wake_consumer();
            corvel::thread_sleep_for(kFullRetryUs);
        }
        entry.release();
        if (m_stop.load()) {
            break;
        }
    }
    wake_consumer();
}

bool VxsFastListImpl::continue_job(Job* job, const Page& page, std::string* token) {
    if (!page.end.empty() && page.last_bytes >= page.end) {
        return false;
    }
    if (!page.last_is_utf8) {
        job->token = std::move(*token);
        return true;
    }
    const std::u32string& last = page.last;
    std::u32string mid;
    m_job_lock.lock();
    m_alphabet.merge(page.alphabet);
    if (job->from_beginning && m_origin.empty()) {
        m_origin = page.first;
    }
    bool full = page.seen == m_page_size && !page.beyond_end;
    if (full) {
        m_fastest_page_us = std::min(m_fastest_page_us, page.elapsed_us);
        m_recent_page_us = m_recent_page_us == 0
                               ? page.elapsed_us
                               : m_recent_page_us + page.elapsed_us / kRecentWeight -
                                     m_recent_page_us / kRecentWeight;
    }
    // A full page inside the range, a worker with nothing to do, and a
    // store far away or not queueing our pages.
    bool store_free = m_recent_page_us < kBusyFactor * m_fastest_page_us + kSlackUs;
    measure_growth(page);
    bool below_level = m_active_jobs + static_cast<int32_t>(m_jobs.size()) < m_allowed_jobs;
    if (full && below_level && m_idle_workers > static_cast<int32_t>(m_jobs.size()) && store_free) {
        mid = vxs_fast_list_split_point(m_alphabet, m_origin, last, job->end);
    }
    if (!mid.empty()) {
        m_jobs.push_front(Job{mid, job->end, false});
        if (m_active_jobs + static_cast<int32_t>(m_jobs.size()) >= m_allowed_jobs) {
            // The level is reached: its window starts now.
            m_window_pages = 0;
            m_window_keys = 0;
            m_window_start = std::chrono::steady_clock::now();
        }
    }
    m_job_lock.unlock();
    if (!mid.empty()) {
        m_job_cond.notify_one();
        job->end = std::move(mid);
    }
    job->start = last;
    job->from_beginning = false;
    return true;
}

// More jobs pay only while the store answers them side by side: a store far
// away does, one busy process nearby does not (its pages just take turns, and
// cost it more CPU each). Under m_job_lock.
void VxsFastListImpl::measure_growth(const Page& page) {
    if (m_growth_stopped || m_allowed_jobs >= m_threads * m_workers) {
        return;
    }
    int32_t jobs = m_active_jobs + static_cast<int32_t>(m_jobs.size());
    if (jobs < m_allowed_jobs) {
        return;  // not at the level yet (or the ranges ran out): nothing to judge
    }
    if (m_window_pages == 0 && m_window_keys == 0 &&
        m_window_start == std::chrono::steady_clock::time_point()) {
        m_window_start = std::chrono::steady_clock::now();
        return;
    }
    ++m_window_pages;
    m_window_keys += page.collected.size();
    if (m_window_pages < kWindowPagesPerJob * static_cast<uint32_t>(m_allowed_jobs)) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(now - m_window_start).count();
    double rate = secs > 0 ? static_cast<double>(m_window_keys) / secs : 0;
    if (m_level_rate > 0 && rate < kGrowthGain * m_level_rate) {
        m_growth_stopped = true;
        LOG_INFO("fast list stops splitting", log_named("jobs", m_allowed_jobs),
                 log_named("rate", static_cast<uint64_t>(rate)),
                 log_named("rate_below", static_cast<uint64_t>(m_level_rate)));
        return;
    }
    m_level_rate = rate;
    m_allowed_jobs = std::min(2 * m_allowed_jobs, m_threads * m_workers);
    m_window_pages = 0;
    m_window_keys = 0;
    m_window_start = now;
}

void VxsFastListImpl::finish_job() {
    m_job_lock.lock();
    // A job left early by a stop completes nothing: the stop woke everyone.
    bool complete = --m_active_jobs == 0 && m_jobs.empty() && !m_stop.load();
    if (complete) {
        m_jobs_done = true;
    }
    m_job_lock.unlock();
    if (complete) {
        m_job_cond.notify_all();
        LOG_INFO("notify workers list finished");
    }
}

int VxsFastListImpl::set_error(int error) {
    if (error <= 0) {
        error = EIO;
    }
    int none = 0;
    m_error.compare_exchange_strong(none, error);
    stop();
    return error;
}

void VxsFastListImpl::fail(int error, const std::string& token, const std::string& start_after) {
    error = set_error(error);
    LOG_ERROR("list objects failed", log_named("bucket", m_bucket), log_named("prefix", m_prefix),
              log_named("token", token), log_named("start_after", start_after), ERRNO(error));
}

void VxsFastListImpl::fail_start(int error, const char* what) {
    LOG_ERROR(what, ERRNO(error));
    set_error(error);
}

void VxsFastListImpl::stop() {
    LOG_INFO("set stop list job flag");
    raise_stop();
}

void VxsFastListImpl::raise_stop() {
    m_stop.store(true);
    // A worker tests the flag under the job lock and sleeps in one step with
    // releasing it: after this lock/unlock it either saw the flag or sleeps.
    m_job_lock.lock();
    m_job_lock.unlock();
    m_job_cond.notify_all();
    wake_consumer();
}

void VxsFastListImpl::wake_consumer() {
    if (m_consumer_waiting.load() > 0) {
        m_not_empty.signal(1);
    }
}

Entry* VxsFastListImpl::next_entry() {
    Entry* entry = nullptr;
    while (!m_reached_end && !m_stop.load()) {
        if (m_output.try_pop(&entry)) {
            break;
        }
        m_consumer_waiting.fetch_add(1);
        // Recheck after registering: a producer that pushed before it saw
        // no waiter and posted nothing.
        if (!m_stop.load() && !m_output.try_pop(&entry)) {
            m_not_empty.wait(1, corvel::deadline_after(kEmptyWaitUs));
        }
        m_consumer_waiting.fetch_sub(1);
    }
    if (entry != nullptr && entry->key.empty()) {
        delete entry;
        entry = nullptr;
        m_reached_end = true;
    }
    if (entry == nullptr) {
        LOG_INFO("reach end");
    }
    return entry;
}

int VxsFastListImpl::list_objects(void* context, ListCallback callback, int64_t max_count) {
    m_consumers_inside.fetch_add(1);
    if (m_consumer_lock.lock() < 0) {
        m_consumers_inside.fetch_sub(1);
        return -1;
    }
    int64_t count = 0;
    int error = 0;
    while (max_count < 0 || count < max_count) {
        std::unique_ptr<Entry> entry(next_entry());
        if (entry == nullptr) {
            break;
        }
        if (callback(context, entry->key.size(), entry->key.data(), entry->size, entry->mtime,
                     entry->is_dir) < 0) {
            LOG_ERROR("failed to do callback");
            error = ECANCELED;
            break;
        }
        ++count;
        if (m_stop.load()) {
            break;
        }
    }
    if (m_error.load() != 0) {
        error = m_error.load();
        LOG_ERROR("list objects failed", log_named("count", count), ERRNO(error));
    } else if (error == 0) {
        LOG_INFO("list objects done", log_named("count", count));
    }
    m_consumer_lock.unlock();
    m_consumers_inside.fetch_sub(1);  // the last touch of this object
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void VxsFastListImpl::wait_consumer_left() {
    // The stop has woken the consumer, so this wait is short. The count, not
    // the consumer lock, is what shows that it no longer touches us: its
    // unlock still reads the lock after a new owner could have taken it.
    bool on_vcpu = corvel::current_thread() != nullptr;
    while (m_consumers_inside.load() > 0) {
        if (on_vcpu) {
            corvel::thread_sleep_for(kLeaveCheckUs);
        } else {
            usleep(kLeaveCheckUs);
        }
    }
}

size_t VxsFastListImpl::drain() {
    size_t n = 0;
    Entry* entry = nullptr;
    while (m_output.try_pop(&entry)) {
        delete entry;
        ++n;
    }
    return n;
}

VxsFastListImpl::~VxsFastListImpl() {
    LOG_INFO("destruct VxsFastListImpl");
    raise_stop();
    wait_consumer_left();
    LOG_INFO("drop queued entries", log_named("count", drain()));
    m_job_cond.notify_all();
    if (m_manager.joinable()) {
        m_manager.join();
    }
    drain();  // pushed by workers that raced with the stop
    LOG_INFO("destruct VxsFastListImpl done");
}

}  // namespace

VxsFastList* new_vxs_fast_list(VXSListFs* fs, const std::string& bucket, const std::string& prefix,
                               int threads, int workers) {
    if (fs == nullptr || threads <= 0 || workers <= 0) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid fast list arguments",
                         log_named("threads", threads), log_named("workers", workers));
    }
    std::u32string check;
    if (!utf8_to_code_points(prefix.data(), prefix.size(), &check)) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "fast list prefix is not valid UTF-8",
                         log_named("bucket", bucket));
    }
    auto lister = std::make_unique<VxsFastListImpl>(fs, bucket, prefix, threads, workers);
    if (lister->init() < 0) {
        return nullptr;
    }
    return lister.release();
}

}  // namespace FileSystem
