// One suite over every file system: the same calls must mean the same thing
// on the local, sub-tree, executor-forwarding, stat-cache and store file
// systems. Each declares what it supports; what it does not support must
// fail with ENOSYS rather than pretend to succeed. Calls come from the test's
// plain OS thread, so the runtime-only ones (stat cache, store) sit behind
// the forwarding file system as the dataset puts them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector/dataset.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/stat_cache.h"
#include "runtime/fs/localfs.h"
#include "store_harness.h"
#include "support/temp_dir.h"

namespace {

using corvel::fs::IFile;
using corvel::fs::IFileSystem;

// What an implementation supports beyond open, read, stat and listing.
enum Capability : unsigned {
    kWrite = 1u << 0,         // open for writing, write, close
    kMkdir = 1u << 1,         // mkdir; rmdir of an empty directory
    kRename = 1u << 2,        // rename of a file
    kStrictUnlink = 1u << 3,  // unlink of a missing path fails (a store delete is idempotent)
    kLinks = 1u << 4,         // symlink, readlink, link
    kAttrs = 1u << 5,         // chmod, chown, lchown, truncate, utime(s), mknod
    kCreat = 1u << 6,         // creat
    kSyncfs = 1u << 7,        // syncfs
    kFileAttrs = 1u << 8,     // fchmod, fchown, ftruncate on an open file
    kOpenProbes = 1u << 9,    // a read-only open finds a missing path (else the first read)
};
constexpr unsigned kPosix = ~0u;

// One file system under test: `fs` is called from the test thread; files
// live under `root`; `seed` writes a file past the file system under test.
struct Subject {
    virtual ~Subject() = default;
    std::unique_ptr<IFileSystem> fs;
    std::string root;
    unsigned caps = 0;
    std::function<bool(const std::string& name, const std::string& data)> seed;
    std::string path(const std::string& name) const {
        return name.empty() ? (root.empty() ? "/" : root) : root + "/" + name;
    }
};

// The local kinds work in a temporary directory seeded with plain writes;
// `make` builds the file system given that directory.
struct LocalSubject : Subject {
    LocalSubject(const std::function<IFileSystem*(const char* dir)>& make, bool subtree = false) {
        fs.reset(make(m_dir.path().c_str()));
        root = subtree ? "" : m_dir.path();
        caps = kPosix;
        seed = [this](const std::string& name, const std::string& data) {
            std::ofstream out(m_dir / name, std::ios::binary);
            out << data;
            return static_cast<bool>(out);
        };
    }
    ~LocalSubject() override { fs.reset(); }

private:
    TempDir m_dir;
};

// Started by the first store case (so that a store that does not start
// fails those cases, not the local ones) and stopped with the suite.
StoreServer* s_server = nullptr;

StoreServer* store_server() {
    if (s_server == nullptr) {
        s_server = new StoreServer();
    }
    return s_server;
}

struct StoreSubject : Subject {
    StoreSubject() : m_client(*store_server()) {
        static std::atomic<int> s_case{0};
        std::string prefix = "conf" + std::to_string(s_case++);
        fs = std::move(m_client.fs);
        root = "/bkt/" + prefix;
        caps = kWrite | kMkdir | kRename;
        seed = [prefix](const std::string& name, const std::string& data) {
            return s_server->put_text("bkt", prefix + "/" + name, data);
        };
    }
    // The store goes before the credentials it was built with.
    ~StoreSubject() override { fs.reset(); }

private:
    StoreClient m_client;
};

struct Kind {
    const char* name;
    std::function<Subject*()> make;
};

IFileSystem* local(const char*) { return corvel::fs::make_localfs_adaptor(); }

const Kind kKinds[] = {
    {"Local", [] { return new LocalSubject(local); }},
    {"SubTree",
     [] {
         return new LocalSubject(
             [](const char* dir) { return corvel::fs::make_localfs_adaptor(dir); }, true);
     }},
    {"ExecForward",
     [] {
         return new LocalSubject([](const char* dir) {
             return FileSystem::new_exec_forward_fs(local(dir), new_dataset_executor());
         });
     }},
    {"StatCache",
     [] {
         return new LocalSubject([](const char* dir) -> IFileSystem* {
             // The cache runs on runtime primitives: built and called on the
             // executor.
             corvel::Executor* ex = new_dataset_executor();
             IFileSystem* cache =
                 ex->perform([&] { return FileSystem::new_stat_cache_fs(local(dir), 60000); });
             return FileSystem::new_exec_forward_fs(cache, ex);
         });
     }},
    {"Store", [] { return new StoreSubject(); }},
};

class FsConformance : public ::testing::TestWithParam<Kind> {
protected:
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        if (std::string(GetParam().name) == "Store") {
            ASSERT_TRUE(store_server()->started());
        }
        m_subject.reset(GetParam().make());
        ASSERT_NE(m_subject->fs, nullptr);
        fs = m_subject->fs.get();
    }
    bool can(unsigned cap) const { return (m_subject->caps & cap) != 0; }
    std::string path(const std::string& name) const { return m_subject->path(name); }
    void seed(const std::string& name, const std::string& data) {
        ASSERT_TRUE(m_subject->seed(name, data)) << name;
    }
    // Everything `path` holds, read through the file system under test.
    std::string read_back(const std::string& name) {
        std::unique_ptr<IFile> f(fs->open(path(name).c_str(), O_RDONLY));
        if (!f) {
            return "<open failed: " + std::to_string(errno) + ">";
        }
        std::string out(64, '\0');
        ssize_t n = f->pread(&out[0], out.size(), 0);
        return n < 0 ? "<read failed>" : out.substr(0, static_cast<size_t>(n));
    }
    std::set<std::string> list(const std::string& name) {
        std::set<std::string> names;
        corvel::fs::DIR* dir = fs->opendir(path(name).c_str());
        if (dir == nullptr) {
            names.insert("<opendir failed: " + std::to_string(errno) + ">");
            return names;
        }
        for (int i = 0; i < 1000; ++i) {
            errno = -1;
            dirent* d = dir->readdir();
            if (d == nullptr) {
                EXPECT_EQ(errno, 0) << "the end of a listing is no failure";
                break;
            }
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
                names.insert(d->d_name);
            }
        }
        dir->closedir();
        delete dir;
        return names;
    }

    std::unique_ptr<Subject> m_subject;
    IFileSystem* fs = nullptr;
};

TEST_P(FsConformance, OpenReadStatAndShortReads) {
    seed("f", "hello world");
    std::unique_ptr<IFile> f(fs->open(path("f").c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr);
    struct stat st {};
    ASSERT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(st.st_size, 11);

    // Asking for more than is left returns what is there, then 0.
    char buf[64] = {};
    EXPECT_EQ(f->pread(buf, sizeof(buf), 6), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f->pread(buf, sizeof(buf), 11), 0);
    EXPECT_EQ(f->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(f->read(buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(f->read(buf, sizeof(buf)), 0);
    EXPECT_EQ(f->close(), 0);

    st = {};
    ASSERT_EQ(fs->stat(path("f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 11);
}

TEST_P(FsConformance, MissingPathsFailWithEnoent) {
    std::string missing = path("missing");
    struct stat st {};
    errno = 0;
    EXPECT_EQ(fs->stat(missing.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    std::unique_ptr<IFile> f(fs->open(missing.c_str(), O_RDONLY));
    if (can(kOpenProbes)) {
        EXPECT_EQ(f, nullptr);
    } else {
        ASSERT_NE(f, nullptr);
        char c;
        EXPECT_EQ(f->pread(&c, 1, 0), -1);
    }
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fs->access(missing.c_str(), R_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    if (can(kRename)) {
        errno = 0;
        EXPECT_EQ(fs->rename(missing.c_str(), path("other").c_str()), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    if (can(kStrictUnlink)) {
        errno = 0;
        EXPECT_EQ(fs->unlink(missing.c_str()), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST_P(FsConformance, ListsADirectory) {
    seed("a", "1");
    seed("b", "22");
    EXPECT_EQ(list(""), (std::set<std::string>{"a", "b"}));
}

TEST_P(FsConformance, UnlinkRemovesAFile) {
    seed("f", "x");
    seed("keep", "y");
    ASSERT_EQ(fs->unlink(path("f").c_str()), 0);
    struct stat st {};
    errno = 0;
    EXPECT_EQ(fs->stat(path("f").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(list(""), (std::set<std::string>{"keep"}));
}

TEST_P(FsConformance, RenameMovesAFile) {
    if (!can(kRename)) {
        GTEST_SKIP() << "no rename";
    }
    seed("from", "payload");
    ASSERT_EQ(fs->rename(path("from").c_str(), path("to").c_str()), 0);
    struct stat st {};
    errno = 0;
    EXPECT_EQ(fs->stat(path("from").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_back("to"), "payload");
}

TEST_P(FsConformance, MkdirMakesADirectory) {
    if (!can(kMkdir)) {
        GTEST_SKIP() << "no mkdir";
    }
    seed("f", "x");  // the root exists on every kind
    ASSERT_EQ(fs->mkdir(path("d").c_str(), 0755), 0);
    struct stat st {};
    ASSERT_EQ(fs->stat(path("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(list(""), (std::set<std::string>{"d", "f"}));
    ASSERT_EQ(fs->rmdir(path("d").c_str()), 0);
    errno = 0;
    EXPECT_EQ(fs->stat(path("d").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_P(FsConformance, WrittenBytesReadBack) {
    if (!can(kWrite)) {
        GTEST_SKIP() << "read-only";
    }
    seed("f", "old contents");
    std::unique_ptr<IFile> f(fs->open(path("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("new", 3), 3);
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(read_back("f"), "new");
}

// Every call outside the declared support fails with -1 (or null) and
// ENOSYS; an unknown ioctl does so on every kind.
TEST_P(FsConformance, UnsupportedCallsFailWithEnosys) {
    seed("f", "x");
    std::string p = path("f");
    const char* c = p.c_str();
    struct timeval tv[2] = {};
    struct utimbuf ut {};
    char buf[16];
    struct Case {
        const char* call;
        unsigned cap;
        std::function<long()> run;
    } cases[] = {
        {"symlink", kLinks, [&] { return long(fs->symlink(c, path("l").c_str())); }},
        {"readlink", kLinks, [&] { return long(fs->readlink(c, buf, sizeof(buf))); }},
        {"link", kLinks, [&] { return long(fs->link(c, path("l").c_str())); }},
        {"chmod", kAttrs, [&] { return long(fs->chmod(c, 0600)); }},
        {"chown", kAttrs, [&] { return long(fs->chown(c, getuid(), getgid())); }},
        {"lchown", kAttrs, [&] { return long(fs->lchown(c, getuid(), getgid())); }},
        {"truncate", kAttrs, [&] { return long(fs->truncate(c, 0)); }},
        {"utime", kAttrs, [&] { return long(fs->utime(c, &ut)); }},
        {"utimes", kAttrs, [&] { return long(fs->utimes(c, tv)); }},
        {"lutimes", kAttrs, [&] { return long(fs->lutimes(c, tv)); }},
        {"mknod", kAttrs, [&] { return long(fs->mknod(path("n").c_str(), S_IFIFO | 0600, 0)); }},
        {"syncfs", kSyncfs, [&] { return long(fs->syncfs()); }},
        {"creat", kCreat,
         [&] {
             IFile* f = fs->creat(path("c").c_str(), 0644);
             delete f;
             return f == nullptr ? -1L : 0L;
         }},
    };
    for (auto& k : cases) {
        if (can(k.cap)) {
            continue;
        }
        errno = 0;
        EXPECT_EQ(k.run(), -1) << k.call;
        EXPECT_EQ(errno, ENOSYS) << k.call;
    }

    std::unique_ptr<IFile> f(fs->open(c, O_RDONLY));
    ASSERT_NE(f, nullptr);
    constexpr int kUnknownRequest = 0x7e57;
    errno = 0;
    EXPECT_EQ(f->ioctl(kUnknownRequest, 0L), -1);
    EXPECT_EQ(errno, ENOSYS);
    if (!can(kFileAttrs)) {
        errno = 0;
        EXPECT_EQ(f->fchmod(0600), -1);
        EXPECT_EQ(errno, ENOSYS);
        errno = 0;
        EXPECT_EQ(f->fchown(getuid(), getgid()), -1);
        EXPECT_EQ(errno, ENOSYS);
        errno = 0;
        EXPECT_EQ(f->ftruncate(0), -1);
        EXPECT_EQ(errno, ENOSYS);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FsConformance, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
