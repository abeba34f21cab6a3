// The parallel lister against a vxs-store on loopback: it must yield exactly
// the keys that paging yields, whatever the split points and parallelism,
// and end (with the right errno) on failure, stop and destruction.
#include "connector/fs/vxs_fast_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/fs/fast_list_split.h"
#include "connector/fs/vxsfs_impl.h"
#include "store_harness.h"
#include "support/log_capture.h"

namespace {

using FileSystem::ListCallback;
using FileSystem::vxs_fast_list_midpoint;
using FileSystem::VxsFastList;

const char kBucket[] = "bkt";
const char kPrefix[] = "fl/";

std::string utf8(const std::u32string& s) {
    std::string out;
    EXPECT_TRUE(FileSystem::code_points_to_utf8(s, &out));
    return out;
}

std::u32string code_points(const std::string& s) {
    std::u32string out;
    EXPECT_TRUE(FileSystem::utf8_to_code_points(s.data(), s.size(), &out)) << s;
    return out;
}

struct Collected {
    std::vector<std::string> keys;
    std::string signal_at;  // set `signal` once this key is taken
    std::promise<void>* signal = nullptr;
    static int add(void* context, size_t n, const char* key, uint64_t, int64_t, int) {
        auto* self = static_cast<Collected*>(context);
        self->keys.emplace_back(key, n);
        if (self->signal != nullptr && self->keys.back() == self->signal_at) {
            self->signal->set_value();
            self->signal = nullptr;
        }
        return 0;
    }
};

TEST(VxsFastListMidpoint, Table) {
    struct Case {
        std::u32string a, b, mid;
    } cases[] = {
        {U"a", U"c", U"b"},
        {U"a", U"b", U"aO"},  // 79: midway between 32 and 126
        {U"b", U"a", U""},
        {U"a", U"a", U""},
        {U"a", U"", U"o"},  // no upper bound: up to 126
        {U"", U"", U"O"},
        {U"~", U"", U"~O"},
        {U"a", U"a ", U""},  // nothing lies between in this alphabet
        {U"az", U"b", U"a|"},
        {U"ab", U"abc", U"abA"},
        {U"a", U"\u00e9", U"\u00a5"},             // the alphabet widens to 0xe9
        {U"\u4e2d", U"", U"\u4e2d\u2726"},        // and to 0x4e2d past the end
        {U"a", U"\U0001F600", U"\uFB30"},         // 4-byte UTF-8 bound
        {U"a", U"\U0001B000", U"\uD7FF"},         // 0xD830 is a surrogate
        {U"\uD7FF", U"\uE000", U"\uD7FF\u7010"},  // no code point between them
    };
    for (const Case& c : cases) {
        std::u32string mid = vxs_fast_list_midpoint(c.a, c.b);
        EXPECT_EQ(mid, c.mid) << utf8(c.a) << " .. " << utf8(c.b) << " -> " << utf8(mid);
        if (!mid.empty()) {
            EXPECT_GT(mid, c.a);
            EXPECT_TRUE(c.b.empty() || mid < c.b);
            std::string text;
            EXPECT_TRUE(FileSystem::code_points_to_utf8(mid, &text));
        }
    }
}

// Split points in the keys' own alphabet: an open range is cut a multiple
// of the covered distance ahead (not at the far end of printable ASCII,
// which holds none of these keys), a bounded one in its middle, and a range
// with nothing between its ends in that alphabet falls back to the midpoint.
TEST(VxsFastListSplitPoint, Table) {
    struct Case {
        const char* what;
        std::u32string alphabet, origin, last, end, split;
    } cases[] = {
        {"open, after the first page", U"0123456789/", U"0000/0000000", U"0000/0000999", U"",
         U"0000/0006660"},
        {"open, later", U"0123456789/", U"0000/0000000", U"0199/0199999", U"", U"1260/1266660"},
        {"bounded", U"0123456789/", U"", U"a/k0999", U"a/k2000", U"a/k14kk5"},
        {"open from an empty origin", U"xyz", U"", U"x", U"", U"zzzz"},
        {"outside the alphabet", U"", U"", U"\u4e2da", U"\u4e2dc", U"\u4e2dac"},
        {"nothing between", U"", U"", U"a", U"a ", U""},
        {"reversed", U"", U"", U"b", U"a", U""},
    };
    for (const Case& c : cases) {
        FileSystem::KeyAlphabet alphabet;
        alphabet.add(c.alphabet);
        std::u32string split =
            FileSystem::vxs_fast_list_split_point(alphabet, c.origin, c.last, c.end);
        EXPECT_EQ(split, c.split) << c.what << ": " << utf8(split);
        if (!split.empty()) {
            EXPECT_GT(split, c.last) << c.what;
            EXPECT_TRUE(c.end.empty() || split < c.end) << c.what;
        }
    }
}

TEST(VxsFastListUtf8, RoundTripsAndRejects) {
    for (std::string good : {"", "plain", "\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87",
                             "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
        std::u32string cps;
        ASSERT_TRUE(FileSystem::utf8_to_code_points(good.data(), good.size(), &cps)) << good;
        EXPECT_EQ(utf8(cps), good);
    }
    struct Bad {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"lone continuation", "a\x80"}, {"truncated", "\xe4\xb8"},
        {"overlong", "\xc0\xaf"},       {"overlong 3-byte", "\xe0\x80\xaf"},
        {"surrogate", "\xed\xa0\x80"},  {"above 0x10ffff", "\xf4\x90\x80\x80"},
        {"invalid lead", "\xff"},       {"missing continuation", "\xc3("},
    };
    for (const Bad& b : bad) {
        std::u32string cps;
        EXPECT_FALSE(FileSystem::utf8_to_code_points(b.bytes.data(), b.bytes.size(), &cps))
            << b.what;
    }
    std::string out;
    EXPECT_FALSE(FileSystem::code_points_to_utf8(U"\xD800", &out));
    EXPECT_FALSE(FileSystem::code_points_to_utf8(std::u32string(1, 0x110000), &out));
}

TEST(VxsFastListFactory, RefusesBadArguments) {
    FileCredentialProvider credentials("/nonexistent");
    std::unique_ptr<FileSystem::VXSListFs> fs(
        FileSystem::new_vxsfs_v2("http://vxs-r1.example.com", &credentials, 1000000));
    ASSERT_NE(fs, nullptr);
    struct Case {
        FileSystem::VXSListFs* fs;
        const char* prefix;
        int threads, workers;
    } cases[] = {
        {nullptr, "p/", 1, 1},
        {fs.get(), "p/", 0, 1},
        {fs.get(), "p/", 1, 0},
        {fs.get(), "p\xe4\xb8/", 1, 1},  // a prefix cut inside a character
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(FileSystem::new_vxs_fast_list(c.fs, kBucket, c.prefix, c.threads, c.workers),
                  nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

// A key set that makes jobs split: a few thousand keys in several scripts,
// long keys, common prefixes, keys that differ only in their last code
// point, the prefix's own marker, and keys equal to the split points.
class VxsFastListStore : public ::testing::Test {
protected:
    static constexpr size_t kPage = 1000;

    static void SetUpTestSuite() {
        s_server = new StoreServer();
        s_written.clear();
        s_split_points.clear();
        s_written_ok = true;
        if (!s_server->started() || !s_server->put_text(kBucket, kPrefix, "")) {
            return;
        }
        std::set<std::u32string> suffixes;
        for (const std::string& s : base_suffixes()) {
            suffixes.insert(code_points(s));
        }
        add_split_points(&suffixes);
        for (const std::u32string& s : suffixes) {
            s_written.push_back(kPrefix + utf8(s));
            s_written_ok = s_written_ok && write_object(s_written.back());
        }
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    static std::vector<std::string> base_suffixes() {
        std::vector<std::string> out;
        char buf[32];
        for (int i = 0; i < 3000; ++i) {
            snprintf(buf, sizeof(buf), "a/k%04d", i);
            out.push_back(buf);
        }
        for (int i = 0; i < 1200; ++i) {
            snprintf(buf, sizeof(buf), "z/k%04d", i);
            out.push_back(buf);
        }
        for (const char* script : {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce"
                                   "\xac",  // Greek
                                   "\xd0\x9a\xd0\xb8\xd1\x80\xd0\xb8\xd0\xbb\xd0\xbb\xd0\xb8\xd1"
                                   "\x86\xd0\xb0",                              // Cyrillic
                                   "\xe4\xb8\xad\xe6\x96\x87",                  // Han
                                   "\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa",  // Hebrew
                                   "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89"}) {       // emoji
            for (int i = 0; i < 80; ++i) {
                out.push_back(std::string(script) + "/" + script + std::to_string(i));
            }
        }
        std::string accents;
        for (int i = 0; i < 100; ++i) {
            accents += "\xc3\xa9";
        }
        for (int i = 0; i < 40; ++i) {
            out.push_back(std::string(200, 'x') + "/" + accents + "/" + std::string(150, 'y') +
                          std::to_string(i));
        }
        for (const char* last :
             {"a", "b", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81"}) {
            out.push_back(std::string("last/ab") + last);
        }
        return out;
    }

    // Follows the jobs the lister starts with while workers wait for work:
    // the first job's chain of lower parts and the upper part of its first
    // split. Each split point lies above the page it follows, so storing it
    // moves no earlier page.
    static void add_split_points(std::set<std::u32string>* keys) {
        FileSystem::KeyAlphabet alphabet;
        const std::u32string& origin = *keys->begin();
        std::u32string first =
            follow_lower_chain(keys, nullptr, std::u32string(), 3, origin, &alphabet);
        if (!first.empty()) {
            follow_lower_chain(keys, &first, std::u32string(), 1, origin, &alphabet);
        }
    }

    // Splits `levels` times along (start, end]; the first split point. The
    // listing's first page also holds the prefix's marker.
    static std::u32string follow_lower_chain(std::set<std::u32string>* keys,
                                             const std::u32string* start, std::u32string end,
                                             int levels, const std::u32string& origin,
                                             FileSystem::KeyAlphabet* alphabet) {
        std::u32string first;
        auto it = start == nullptr ? keys->begin() : keys->upper_bound(*start);
        for (int level = 0; level < levels; ++level) {
            size_t page = start == nullptr && level == 0 ? kPage - 1 : kPage;
            auto last = it;
            alphabet->add(*last);
            for (size_t n = 1; last != keys->end() && n < page; ++n) {
                ++last;
                if (last != keys->end()) {
                    alphabet->add(*last);
                }
            }
            if (last == keys->end() || std::next(last) == keys->end() ||
                (!end.empty() && *last >= end)) {
                break;
            }
            std::u32string mid =
                FileSystem::vxs_fast_list_split_point(*alphabet, origin, *last, end);
            if (mid.empty()) {
                break;
            }
            keys->insert(mid);
            s_split_points.push_back(kPrefix + utf8(mid));
            if (first.empty()) {
                first = mid;
            }
            end = mid;
            it = std::next(last);
        }
        return first;
    }

    // Straight into the store's data tree: thousands of admin requests
    // would dominate the suite. The store computes metadata it lacks.
    static bool write_object(const std::string& key) {
        std::string root = s_server->env("VXS_STORE_DATA") + "/" + kBucket + "/";
        std::string path = root + key;
        for (size_t at = root.size(); (at = path.find('/', at)) != std::string::npos; ++at) {
            mkdir(path.substr(0, at).c_str(), 0755);
        }
        std::ofstream out(path);
        out << "x";
        return static_cast<bool>(out);
    }

    void SetUp() override {
        ASSERT_TRUE(s_server->started());
        ASSERT_TRUE(s_written_ok);
        s_server->clear_faults();
        m_client = std::make_unique<StoreClient>(*s_server);
        ASSERT_NE(m_client->fs, nullptr);
        m_ex = m_client->fs->get_executor();
    }
    void TearDown() override {
        m_client.reset();
        if (s_server != nullptr && s_server->started()) {
            s_server->clear_faults();
        }
    }

    // Every key under `prefix` by paging with continuation tokens.
    std::vector<std::string> paged(const std::string& prefix) {
        Collected all;
        std::string token;
        int pages = 0;
        do {
            int r = m_ex->perform([&] {
                return m_client->store->list_objects(kBucket, prefix, &token, &all, &Collected::add,
                                                     1000, false, "");
            });
            EXPECT_EQ(r, 0);
            if (r < 0) {
                break;
            }
        } while (!token.empty() && ++pages < 100);
        return all.keys;
    }

    // A lister that the store executor consumes from and destroys, as the
    // listing iterator does from its runtime thread.
    struct Lister {
        corvel::Executor* ex;
        VxsFastList* list;
        ~Lister() {
            ex->perform([this] { delete list; });
        }
        int consume(Collected* out, int64_t max_count) {
            return ex->perform([&] { return list->list_objects(out, &Collected::add, max_count); });
        }
    };
    std::unique_ptr<Lister> start(const std::string& prefix, int threads, int workers,
                                  FileSystem::VXSListFs* fs = nullptr) {
        VxsFastList* list = FileSystem::new_vxs_fast_list(fs != nullptr ? fs : m_client->store,
                                                          kBucket, prefix, threads, workers);
        EXPECT_NE(list, nullptr);
        return list == nullptr ? nullptr : std::unique_ptr<Lister>(new Lister{m_ex, list});
    }

    static StoreServer* s_server;
    static std::vector<std::string> s_written;
    static std::vector<std::string> s_split_points;
    static bool s_written_ok;
    std::unique_ptr<StoreClient> m_client;
    corvel::Executor* m_ex = nullptr;
};

StoreServer* VxsFastListStore::s_server = nullptr;
std::vector<std::string> VxsFastListStore::s_written;
std::vector<std::string> VxsFastListStore::s_split_points;
bool VxsFastListStore::s_written_ok = true;

TEST_F(VxsFastListStore, SameKeysAsPagingForAnyParallelism) {
    std::vector<std::string> reference = paged(kPrefix);
    std::vector<std::string> expected = s_written;
    expected.push_back(kPrefix);  // the marker
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(reference, expected);
    ASSERT_GE(s_split_points.size(), 3u);

    struct Shape {
        int threads, workers;
    } shapes[] = {{1, 1}, {2, 4}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.threads) + "x" + std::to_string(shape.workers));
        LogCapture log(corvel::kLogInfo);
        Collected got;
        {
            auto lister = start(kPrefix, shape.threads, shape.workers);
            ASSERT_NE(lister, nullptr);
            ASSERT_EQ(lister->consume(&got, -1), 0);
        }
        if (shape.threads * shape.workers == 1) {
            EXPECT_EQ(got.keys, reference);  // one worker lists in key order
        } else {
            std::sort(got.keys.begin(), got.keys.end());
            EXPECT_EQ(got.keys, reference);
        }
        for (const std::string& split : s_split_points) {
            EXPECT_TRUE(std::binary_search(reference.begin(), reference.end(), split));
            EXPECT_EQ(std::count(got.keys.begin(), got.keys.end(), split), 1) << split;
        }
        EXPECT_TRUE(log.contains("fast list done"));
        EXPECT_EQ(log.grep("list objects done").size(), 1u);
    }
}

// A split costs the store a page that the sibling lists again, so a worker
// that nobody waits for never splits: alone, it sends the pages paging does.
TEST_F(VxsFastListStore, LoneWorkerSendsThePagesPagingSends) {
    s_server->clear_log();
    std::vector<std::string> reference = paged(kPrefix);
    int paging_requests = s_server->request_count("GET");
    ASSERT_GT(paging_requests, 2);
    s_server->clear_log();
    Collected got;
    {
        auto lister = start(kPrefix, 1, 1);
        ASSERT_NE(lister, nullptr);
        ASSERT_EQ(lister->consume(&got, -1), 0);
    }
    EXPECT_EQ(got.keys, reference);
    EXPECT_EQ(s_server->request_count("GET"), paging_requests);
}

TEST_F(VxsFastListStore, EmptyPrefixGivesOnlyTheEnd) {
    LogCapture log(corvel::kLogInfo);
    auto lister = start("nothing/", 2, 4);
    ASSERT_NE(lister, nullptr);
    Collected got;
    // Seven workers wait for a job when the only one ends: they must learn
    // that the listing is complete, or the end never comes.
    EXPECT_EQ(lister->consume(&got, -1), 0);
    EXPECT_TRUE(got.keys.empty());
    EXPECT_TRUE(log.contains("reach end"));
    EXPECT_TRUE(log.contains("notify workers list finished"));
    EXPECT_EQ(lister->consume(&got, -1), 0);  // past the end: nothing more
    EXPECT_TRUE(got.keys.empty());
}

TEST_F(VxsFastListStore, MaxCountDeliversExactlyThatManyAndContinues) {
    std::vector<std::string> reference = paged(kPrefix);
    {
        auto lister = start(kPrefix, 1, 1);
        ASSERT_NE(lister, nullptr);
        Collected got;
        ASSERT_EQ(lister->consume(&got, 10), 0);
        ASSERT_EQ(got.keys.size(), 10u);
        ASSERT_EQ(lister->consume(&got, -1), 0);
        EXPECT_EQ(got.keys, reference);
    }
    LogCapture log(corvel::kLogInfo);
    {
        // Destroyed with keys queued and workers still listing.
        auto lister = start(kPrefix, 2, 2);
        ASSERT_NE(lister, nullptr);
        Collected got;
        ASSERT_EQ(lister->consume(&got, 10), 0);
        EXPECT_EQ(got.keys.size(), 10u);
    }
    EXPECT_TRUE(log.contains("destruct VxsFastListImpl done"));
}

TEST_F(VxsFastListStore, FailingPageEndsTheListingWithEperm) {
    // The first page passes; every page after it (they carry start-after)
    // is refused.
    ASSERT_TRUE(
        s_server->fault(R"({"method":"GET","bucket":"bkt","query":"start-after","action":"status",)"
                        R"("status":403,"code":"AccessDenied","count":100000})"));
    LogCapture log(corvel::kLogInfo);
    {
        auto lister = start(kPrefix, 2, 4);
        ASSERT_NE(lister, nullptr);
        Collected got;
        errno = 0;
        EXPECT_EQ(lister->consume(&got, -1), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_LE(got.keys.size(), kPage);
    }
    EXPECT_TRUE(log.contains("set stop list job flag"));
    // The consumer's line and at least one worker's.
    EXPECT_GE(log.grep("list objects failed").size(), 2u);
}

const char kMangledPrefix[] = "nu/";
constexpr int kMangledKeys = 2500;

// The store lists only keys that are UTF-8; this one spells the upper 1500
// keys under kMangledPrefix with a byte that is not (their leading digit 1
// or 2 becomes 0xF8 or 0xF9, which never occur in UTF-8, keeping the store's
// order), as a store with foreign objects might. Pages end on such keys with
// more to come, and on good ones. A start-after key is read in that same
// order: one whose fifth byte lies between '0' and the mangled bytes (a split
// point can) sorts above every "nu/k0..." key and below every mangled one.
class MangledKeyFs : public FileSystem::vxsFs_v2 {
public:
    using vxsFs_v2::vxsFs_v2;
    static std::string store_start_after(std::string key) {
        if (key.size() < 5 || key.rfind(kMangledPrefix, 0) != 0 || key[3] != 'k') {
            return key;
        }
        auto c = static_cast<unsigned char>(key[4]);
        if (c >= 0xF8) {
            key[4] = static_cast<char>('0' + (c - 0xF7));
        } else if (c > '0') {
            key = std::string(kMangledPrefix) + "k0~";
        }
        return key;
    }
    int list_objects(const std::string& bucket, const std::string& prefix, std::string* token,
                     void* context, ListCallback callback, int max_keys, bool delimiter,
                     const std::string& start_after) override {
        struct Inner {
            void* context;
            ListCallback callback;
        } inner{context, callback};
        ListCallback mangle = [](void* p, size_t n, const char* key, uint64_t size, int64_t mtime,
                                 int is_dir) {
            auto* in = static_cast<Inner*>(p);
            std::string k(key, n);
            if (k.size() == 8 && k.rfind(kMangledPrefix, 0) == 0 && k[4] >= '1') {
                k[4] = static_cast<char>(0xF7 + (k[4] - '0'));
            }
            return in->callback(in->context, k.size(), k.data(), size, mtime, is_dir);
        };
        return vxsFs_v2::list_objects(bucket, prefix, token, &inner, mangle, max_keys, delimiter,
                                      store_start_after(start_after));
    }
};

// Both listing paths return a key that is not UTF-8: the fast list moves
// past it with the store's token, since no split point can be drawn from it.
TEST_F(VxsFastListStore, KeyThatIsNotUtf8IsListedLikePaging) {
    for (int i = 0; i < kMangledKeys; ++i) {
        char key[16];
        snprintf(key, sizeof(key), "%sk%04d", kMangledPrefix, i);
        ASSERT_TRUE(write_object(key));
    }
    std::string endpoint = s_server->env("VXS_STORE_ENDPOINT");
    std::unique_ptr<MangledKeyFs> fs(m_ex->perform(
        [&] { return new MangledKeyFs(endpoint, &m_client->credentials, 10000000, false, ""); }));
    Collected paging;
    std::string token;
    int pages = 0;
    do {
        ASSERT_EQ(m_ex->perform([&] {
            return fs->list_objects(kBucket, kMangledPrefix, &token, &paging, &Collected::add, 1000,
                                    false, "");
        }),
                  0);
    } while (!token.empty() && ++pages < 100);
    ASSERT_EQ(paging.keys.size(), static_cast<size_t>(kMangledKeys));
    std::u32string cps;
    EXPECT_FALSE(FileSystem::utf8_to_code_points(paging.keys.back().data(), 8, &cps));
    for (int workers : {1, 4}) {
        auto lister = start(kMangledPrefix, 1, workers, fs.get());
        ASSERT_NE(lister, nullptr);
        Collected got;
        EXPECT_EQ(lister->consume(&got, -1), 0);
        std::sort(got.keys.begin(), got.keys.end());
        EXPECT_EQ(got.keys, paging.keys) << workers;
    }
    m_ex->perform([&] { fs.reset(); });
}

TEST_F(VxsFastListStore, StopFromAnotherThreadWhileTheConsumerWaits) {
    std::vector<std::string> reference = paged(kPrefix);
    ASSERT_GT(reference.size(), kPage);
    // Pages after the first are held back, so the consumer drains the
    // first page and then waits.
    ASSERT_TRUE(
        s_server->fault(R"({"method":"GET","bucket":"bkt","query":"start-after","action":"delay",)"
                        R"("delay":1,"count":100000})"));
    LogCapture log(corvel::kLogInfo);
    VxsFastList* list = FileSystem::new_vxs_fast_list(m_client->store, kBucket, kPrefix, 2, 4);
    ASSERT_NE(list, nullptr);
    std::promise<void> page_done;
    std::future<void> page_seen = page_done.get_future();
    Collected got;
    got.signal_at = reference[kPage - 1];
    got.signal = &page_done;
    int result = -2;
    std::thread consumer([&] {
        result = m_ex->perform([&] { return list->list_objects(&got, &Collected::add, -1); });
    });
    page_seen.wait();
    // From this plain OS thread, as the host does, while the consumer is
    // still inside list_objects.
    list->stop();
    delete list;
    consumer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got.keys, std::vector<std::string>(reference.begin(), reference.begin() + kPage));
    EXPECT_TRUE(log.contains("set stop list job flag"));
    EXPECT_TRUE(log.contains("list objects done"));
    EXPECT_TRUE(log.contains("destruct VxsFastListImpl done"));
}

}  // namespace
