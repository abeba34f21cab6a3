/*
 * Checks the local file system adaptor on a temporary directory: file I/O, close-on-exec,
 * directory listing and the failures it logs. Given a base directory, the adaptor confines each
 * path to that sub-tree. Double dots that climb above the base are refused, and so are links made
 * through it that point out and existing links that lead out. Links whose targets stay inside
 * still resolve. Walker and mkdir_recursive are also run through such an adaptor, so they take its
 * base-relative paths.
 */
#include "runtime/fs/localfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>

#include "runtime/fs/path.h"
#include "runtime/fs/subfs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace corvel::fs;

namespace {

// The stream is a temporary, so it is closed and flushed at the end of this statement, before the
// caller reads the file.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Sizes the buffer from fstat and fills it with one pread at offset 0; a short read only fails the
// test, and the string keeps the fstat size with zero padding.
std::string read_all(IFile* f) {
    struct stat st;
    EXPECT_EQ(f->fstat(&st), 0);
    std::string out(st.st_size, '\0');
    EXPECT_EQ(f->pread(&out[0], out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

}  // namespace

TEST(LocalFS, FilesReadWriteAndSeek) {
    TempDir dir;
    std::unique_ptr<IFileSystem> fs(make_localfs_adaptor());
    std::unique_ptr<IFile> f(fs->open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filesystem(), fs.get());
    // The handle is used as a plain descriptor here; an adaptor-opened file is expected to carry
    // close-on-exec.
    EXPECT_TRUE(fcntl(static_cast<int>(f->native_handle()), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(f->write("hello world", 11), 11);
    // pwrite at 6 replaces the 'w' without moving the position, and SEEK_END still gives 11, so
    // the size is unchanged.
    EXPECT_EQ(f->pwrite("W", 1, 6), 1);
    EXPECT_EQ(f->lseek(0, SEEK_END), 11);
    char buf[16] = {};
    EXPECT_EQ(f->pread(buf, sizeof(buf), 0), 11);
    EXPECT_EQ(std::string(buf, 11), "hello World");
    EXPECT_EQ(f->fsync(), 0);
    EXPECT_EQ(f->ftruncate(5), 0);
    EXPECT_EQ(read_all(f.get()), "hello");
    EXPECT_EQ(f->close(), 0);
    // A second close on the same file must also return 0.
    EXPECT_EQ(f->close(), 0) << "closing twice is harmless";

    LogCapture cap;
    EXPECT_EQ(fs->open((dir / "missing").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cap.contains("failed to open/create file " + (dir / "missing")));
    // A negative descriptor is rejected with EINVAL and logged, rather than wrapped.
    EXPECT_EQ(new_localfile_adaptor(-1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("invalid fd: -1"));
}

TEST(LocalFS, EmptyDirectoryListsDotAndDotDot) {
    TempDir dir;
    std::unique_ptr<IFileSystem> fs(make_localfs_adaptor());
    std::unique_ptr<corvel::fs::DIR> d(fs->opendir(dir.path().c_str()));
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    // get() peeks at the current entry and next() advances; the cap of 10 makes a listing that
    // never ends fail instead of hang.
    for (int i = 0; i < 10 && d->get() != nullptr; ++i) {
        names.insert(d->get()->d_name);
        d->next();
    }
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    EXPECT_EQ(d->next(), 0);
    // errno is preset to a nonzero value, so readdir must clear it to 0 at the end; that is how
    // the end is told apart from an error.
    errno = 5;
    EXPECT_EQ(d->readdir(), nullptr);
    EXPECT_EQ(errno, 0) << "the end is not an error";
    // Rewinding restarts the listing, so get() sees an entry again.
    d->rewinddir();
    EXPECT_NE(d->get(), nullptr);
}

TEST(SubFS, PathsStayInsideTheBase) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
    write_file(dir / "data/b", "inside");
    write_file(dir / "secret", "outside");
    std::unique_ptr<IFileSystem> fs(make_localfs_adaptor((dir / "data").c_str()));
    ASSERT_NE(fs, nullptr);

    // A leading slash is taken relative to the base and "a/.." cancels by name, so this reaches
    // base/b although "a" does not exist.
    std::unique_ptr<IFile> b(fs->open("/a/../b", O_RDONLY));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(read_all(b.get()), "inside");

    LogCapture cap;
    // Each of these climbs at least one level above the base, for example "a/../../secret" goes
    // up, down, then up twice.
    for (const char* escape : {"../secret", "/../secret", "a/../../secret", "./.."}) {
        EXPECT_EQ(fs->open(escape, O_RDONLY), nullptr) << escape;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(
        cap.contains("path '../secret' tries to escape from base dir by too many "
                     "double dots '..'"));
    struct stat st;
    // stat, the target of rename and the source of link are checked the same way.
    EXPECT_EQ(fs->stat("../secret", &st), -1);
    EXPECT_EQ(fs->rename("b", "../moved"), -1);
    EXPECT_EQ(fs->link("../secret", "c"), -1);

    // Links made through the sub-tree cannot point out of it.
    EXPECT_EQ(fs->symlink("/etc/passwd", "abs"), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fs->symlink("../secret", "rel"), -1);
    EXPECT_EQ(fs->mkdir("d", 0755), 0);
    // The link lives in d, so "../b" resolves to base/b, which is inside.
    EXPECT_EQ(fs->symlink("../b", "d/ok"), 0) << "a relative target inside is fine";
    std::unique_ptr<IFile> via(fs->open("d/ok", O_RDONLY));
    ASSERT_NE(via, nullptr);
    EXPECT_EQ(read_all(via.get()), "inside");

    // 4100 characters is more than the adaptor accepts, which is reported as ENAMETOOLONG and
    // logged.
    std::string long_path(4100, 'x');
    EXPECT_EQ(fs->open(long_path.c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(cap.contains("' too long!"));
}

TEST(SubFS, BaseMustBeADirectory) {
    TempDir dir;
    write_file(dir / "file", "x");
    LogCapture cap;
    // A base that is a regular file fails with EINVAL; a base that does not exist also yields
    // null.
    EXPECT_EQ(make_localfs_adaptor((dir / "file").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.contains("must be an directory!"));
    EXPECT_EQ(make_localfs_adaptor((dir / "none").c_str()), nullptr);
}

TEST(PathWalker, YieldsEveryFileOnceAndMkdirRecursiveThroughFS) {
    TempDir dir;
    std::unique_ptr<IFileSystem> fs(make_localfs_adaptor(dir.path().c_str()));
    // The leading and trailing slashes are accepted, repeating an existing path succeeds, and an
    // empty path is a no-op success.
    ASSERT_EQ(mkdir_recursive("t/a/b", fs.get(), 0755), 0);
    ASSERT_EQ(mkdir_recursive("/t/empty/", fs.get(), 0755), 0);
    ASSERT_EQ(mkdir_recursive("t/a/b", fs.get(), 0755), 0) << "existing is fine";
    EXPECT_EQ(mkdir_recursive("", fs.get(), 0755), 0);
    std::set<std::string> want = {"t/top", "t/a/one", "t/a/b/two", "t/a/b/three"};
    for (auto& f : want) {
        write_file(dir / f, f);
    }
    // The link is expected to be yielded as an entry of its own, while directories such as t/empty
    // are never yielded.
    ASSERT_EQ(fs->symlink("top", "t/link"), 0);
    want.insert("t/link");

    Walker w(fs.get(), "t");
    std::multiset<std::string> got;
    // An empty view marks the end; a multiset catches any path yielded twice, and the cap of 100
    // ends a walk that never stops.
    for (int i = 0; i < 100; ++i) {
        std::string_view p = w.next();
        if (p.empty()) {
            break;
        }
        got.insert(std::string(p));
    }
    EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
}

TEST(SubFS, ExistingLinksThatLeadOutAreNotFollowed) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "data/d").c_str(), 0755), 0);
    write_file(dir / "secret", "outside");
    write_file(dir / "data/in", "inside");
    // Made behind the sub-tree's back, as a hostile tree would have them.
    ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "data/abs").c_str()), 0);
    ASSERT_EQ(symlink("../../secret", (dir / "data/d/rel").c_str()), 0);
    ASSERT_EQ(symlink("hop", (dir / "data/chain").c_str()), 0);
    ASSERT_EQ(symlink("d/rel", (dir / "data/hop").c_str()), 0);
    ASSERT_EQ(symlink("../in", (dir / "data/d/ok").c_str()), 0);
    ASSERT_EQ(symlink((dir / "data/in").c_str(), (dir / "data/absin").c_str()), 0);
    ASSERT_EQ(symlink((dir / "data").c_str(), (dir / "data/d/up").c_str()), 0);
    std::unique_ptr<IFileSystem> fs(make_localfs_adaptor((dir / "data").c_str()));
    LogCapture cap;
    // Each of these leads out directly or through a chain of links, and is refused with EINVAL.
    for (const char* out : {"abs", "d/rel", "chain"}) {
        EXPECT_EQ(fs->open(out, O_RDONLY), nullptr) << out;
        EXPECT_EQ(errno, EINVAL) << out;
    }
    // ".." is taken by name before any link: this names base/secret.
    EXPECT_EQ(fs->open("d/up/../../secret", O_RDONLY), nullptr);
    EXPECT_TRUE(cap.contains("through a symbolic link"));
    // An absolute target is still followed when it lies inside the base, and d/up/in reaches
    // base/in through a link to the base itself.
    for (const char* in : {"d/ok", "absin", "d/up/in"}) {
        std::unique_ptr<IFile> f(fs->open(in, O_RDONLY));
        ASSERT_NE(f, nullptr) << in;
        EXPECT_EQ(read_all(f.get()), "inside") << in;
    }
    // A link itself can still be looked at and removed.
    struct stat st;
    // lstat looks at the link itself, stat follows it and fails, and unlink removes the link.
    EXPECT_EQ(fs->lstat("abs", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs->stat("abs", &st), -1);
    EXPECT_EQ(fs->unlink("abs"), 0);
}
