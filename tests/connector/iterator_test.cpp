// Listing and prefetching iterators against a vxs-store on loopback, driven
// from the test thread as the host drives them: stopping midway, stopping
// while a listing is in flight, and failed members in a prefetched stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connector/allocator.h"
#include "connector/dataset.h"
#include "connector/file_credential.h"
#include "connector/fs/exec_fs.h"
#include "connector/py_list_iterator.h"
#include "connector/tar/tar_archive.h"
#include "fs/store_harness.h"
#include "support/fd_file.h"
#include "support/temp_dir.h"

namespace {

class Iterators : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new StoreServer();
        if (s_server->started()) {
            for (int i = 0; i < 30; ++i) {
                s_server->put_text("bkt", "it/k" + std::to_string(i), "v" + std::to_string(i));
            }
        }
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_server->started());
        s_server->clear_faults();
    }
    void TearDown() override { s_server->clear_faults(); }

    // Two prefetch buffers for everything, unless the settings say otherwise.
    std::unique_ptr<DataSet> connect(const std::string& dataset_settings = std::string()) {
        std::string cfg = m_dir / "config.json";
        std::ofstream(cfg) << R"({"logPath": "", "auditPath": "", "datasetConfig": {)"
                           << R"("prefetchMB": 32, "prefetchConcurrency": 2)"
                           << (dataset_settings.empty() ? "" : ", ") << dataset_settings << "}}";
        std::string err;
        auto* creds = new FileCredentialProvider(s_server->env("VXS_STORE_CREDENTIALS"));
        DataSet* ds =
            new_vxs_dataset(s_server->env("VXS_STORE_ENDPOINT"), creds, cfg, 0, "u", 1, &err);
        EXPECT_NE(ds, nullptr) << err;
        return std::unique_ptr<DataSet>(ds);
    }

    static PyListIterator::Convert entries(std::vector<IDataObject> list) {
        return [list](std::vector<IDataObject>* out) { *out = list; };
    }
    static std::vector<IDataObject> keys(int n) {
        std::vector<IDataObject> out;
        for (int i = 0; i < n; ++i) {
            out.emplace_back("vxs://bkt/it/k" + std::to_string(i), 0, "");
        }
        return out;
    }

    static StoreServer* s_server;
    TempDir m_dir;
};

StoreServer* Iterators::s_server = nullptr;

std::string content(IDataObject* obj) {
    std::string out(static_cast<size_t>(obj->size), '\0');
    ssize_t n = obj->readinto(&out[0], out.size());
    return n < 0 ? "<failed>" : out.substr(0, static_cast<size_t>(n));
}

TEST_F(Iterators, PrefetchStoppedMidwayGivesEveryBufferBack) {
    auto ds = connect();
    ASSERT_NE(ds, nullptr);
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<IDataObjectIterator> it(ds->list_from_uris(entries(keys(30)), true, false));
        std::unique_ptr<IDataObject> first(it->next());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(content(first.get()), "v0");
        // The loop now waits for a buffer that queued objects hold.
    }
    MemAllocator* pool = ds->prefetch_allocator();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->available(), pool->total());

    std::unique_ptr<IDataObjectIterator> it(ds->list_from_uris(entries(keys(30)), true, false));
    for (int i = 0; i < 30; ++i) {
        std::unique_ptr<IDataObject> obj(it->next());
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(content(obj.get()), "v" + std::to_string(i));
    }
    EXPECT_EQ(it->next(), nullptr);
}

// Two buffers, thirty objects kept by the host: small objects live in memory
// of their own, and their charge goes back as the host takes them, so the
// stream never waits for the host to drop anything. Sized entries are read
// straight into their own memory, unsized ones moved out of the buffer.
TEST_F(Iterators, KeptSmallObjectsPinNoBuffer) {
    auto ds = connect();
    ASSERT_NE(ds, nullptr);
    for (int64_t size : {int64_t{0}, int64_t{-1}}) {
        std::vector<IDataObject> list = keys(30);
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].size = size < 0 ? static_cast<int64_t>(1 + std::to_string(i).size()) : 0;
        }
        std::unique_ptr<IDataObjectIterator> it(ds->list_from_uris(entries(list), true, false));
        std::vector<std::unique_ptr<IDataObject>> kept;
        for (int i = 0; i < 30; ++i) {
            kept.emplace_back(it->next());
            ASSERT_NE(kept.back(), nullptr) << i;
            EXPECT_EQ(content(kept.back().get()), "v" + std::to_string(i));
        }
        EXPECT_EQ(it->next(), nullptr);
        MemAllocator* pool = ds->prefetch_allocator();
        EXPECT_EQ(pool->available(), pool->total()) << "kept objects hold no buffer";
        EXPECT_EQ(pool->available_bytes(), pool->total() * pool->buffer_size())
            << "nor any charge once taken";
    }
}

// Each listing request takes a while: the iterator goes away mid-request.
TEST_F(Iterators, ListingStoppedWhileARequestIsInFlight) {
    ASSERT_TRUE(s_server->fault(
        R"({"method":"GET","bucket":"bkt","query":"list-type","action":"delay","delay":0.3,"count":100})"));
    for (const char* settings :
         {"", R"("enableFastList": true, "listConcurrency": 4, "listWorker": 2)"}) {
        auto ds = connect(settings);
        ASSERT_NE(ds, nullptr);
        std::unique_ptr<IDataObjectIterator> it(ds->list("bkt", "it/"));
        it.reset();  // joins the list thread (and stops the fast lister) without a hang
        std::unique_ptr<IDataObjectIterator> again(ds->list("bkt", "it/"));
        int n = 0;
        while (std::unique_ptr<IDataObject>(again->next())) {
            ++n;
        }
        EXPECT_EQ(n, 30) << settings;
    }
}

// A member that cannot be opened has no key; with errors asked for it is
// delivered in its place and the members after it still come.
TEST_F(Iterators, AFailedMemberWithoutAKeyIsNotTheEnd) {
    auto ds = connect();
    ASSERT_NE(ds, nullptr);
    TempDir dir;
    std::ofstream(dir / "one") << "first";
    std::ofstream(dir / "two") << "second";
    {
        std::unique_ptr<tar::TarArchive> w(tar::create_tar_archive(
            FdFile::open(dir / "a.tar", O_WRONLY | O_CREAT | O_TRUNC),
            FdFile::open(dir / "a.idx", O_WRONLY | O_CREAT | O_TRUNC), true));
        ASSERT_NE(w, nullptr);
        for (const char* name : {"one", "two"}) {
            std::unique_ptr<FdFile> src(FdFile::open(dir / name, O_RDONLY));
            ASSERT_EQ(w->append_regfile(src.get(), std::string("/m/") + name), 0);
        }
    }
    std::shared_ptr<tar::TarArchive> archive(tar::open_tar_archive(
        FdFile::open(dir / "a.tar", O_RDONLY), FdFile::open(dir / "a.idx", O_RDONLY), true));
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(ds->init_prefetch_resources(), 0);
    // Entries name members by index in their size field; 7 does not exist.
    std::vector<IDataObject> members = {{"", 0, ""}, {"", 7, ""}, {"", 1, ""}};
    PyListIterator it(ds->fs(), entries(members), true, true, ds->prefetch_resources(2), archive);
    ASSERT_EQ(it.init(), 0);
    std::unique_ptr<IDataObject> a(it.next()), failed(it.next()), b(it.next());
    ASSERT_TRUE(a && failed && b);
    EXPECT_EQ(content(a.get()), "first");
    EXPECT_EQ(failed->key, "");
    EXPECT_EQ(failed->err(), ERANGE);
    EXPECT_EQ(failed->label, "failed to open tar file with index '7'");
    EXPECT_EQ(content(b.get()), "second");
    EXPECT_EQ(it.next(), nullptr);
}

// Failed objects hold no prefetch buffer, so only the channel bounds them.
// The host holds back until more objects were read than the channel holds:
// a task that waited for room while it held the delivery lock used to stall
// every task on its vCPU for good. Every object still arrives, in order.
TEST_F(Iterators, MoreFailedObjectsThanTheChannelHolds) {
    auto ds = connect();
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->init_prefetch_resources(), 0);
    constexpr int kEntries = 200;
    constexpr uint64_t kCapacity = 16;
    std::vector<IDataObject> list;
    std::vector<std::string> expected;  // with errors; the k entries exist
    for (int i = 0; i < kEntries; ++i) {
        bool present = i % 50 == 0 && i / 50 < 30;
        std::string path =
            present ? "/bkt/it/k" + std::to_string(i / 50) : "/bkt/it/missing" + std::to_string(i);
        list.emplace_back(path, 0, "");
        expected.push_back(path);
    }
    for (bool include_errors : {false, true}) {
        s_server->clear_log();
        PyListIterator::Prefetch res = ds->prefetch_resources(2);
        res.channel_capacity = kCapacity;
        PyListIterator it(ds->fs(), entries(list), true, include_errors, res);
        ASSERT_EQ(it.init(), 0);
        // A missing object is asked for once (a 404 is final): wait until
        // more were read than the channel holds (it then stays there).
        for (int i = 0; i < 100 && s_server->request_count("GET") <= int(kCapacity); ++i) {
            usleep(10000);
        }
        std::vector<std::string> got;
        while (std::unique_ptr<IDataObject> obj{it.next()}) {
            EXPECT_EQ(obj->err(), obj->key.find("missing") != std::string::npos ? ENOENT : 0);
            got.push_back(obj->key);
        }
        std::vector<std::string> want;
        for (const std::string& path : expected) {
            if (include_errors || path.find("missing") == std::string::npos) {
                want.push_back(path);
            }
        }
        EXPECT_EQ(got, want) << "include_errors=" << include_errors;
    }
}

}  // namespace
