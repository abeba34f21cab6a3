// Where the multi-process iterator may put its socket: only a plain name in
// a run directory that is a real directory of this user closed to writers.
#include "connector/mp_iterator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

// Each case pairs a candidate uuid with whether valid_mp_uuid must accept it. A name like job-42_A
// and one of 64 characters pass. An empty name fails, as do a slash, a dot name, a space, a
// ".sock" suffix, 65 characters, and an embedded NUL byte. The NUL case is built with an explicit
// length of 3 so the byte stays inside the std::string.
TEST(MPIterator, UuidMustBeAPlainName) {
    struct Case {
        std::string uuid;
        bool ok;
    } cases[] = {
        {"job-42_A", true},
        {std::string(64, 'a'), true},
        {"", false},
        {"a/b", false},
        {"..", false},
        {"../x", false},
        {"a b", false},
        {"a.sock", false},
        {std::string(65, 'a'), false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_mp_uuid(c.uuid), c.ok) << c.uuid;
    }
}

// mp_socket_path joins a run directory and a uuid into "<dir>/<uuid>.sock", without doubling a
// trailing slash. On refusal it returns an empty string and sets errno: EINVAL for a bad uuid, and
// EACCES for a directory it will not use.
TEST(MPIterator, SocketPathNeedsASafeRunDirectory) {
    TempDir dir;
    std::string good = dir / "run";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    EXPECT_EQ(mp_socket_path(good, "job1"), good + "/job1.sock");
    EXPECT_EQ(mp_socket_path(good + "/", "job1"), good + "/job1.sock");
    // errno is cleared first so the check sees the value mp_socket_path set, not one left over
    // from earlier calls.
    errno = 0;
    EXPECT_EQ(mp_socket_path(good, "../job1"), "");
    EXPECT_EQ(errno, EINVAL);

    std::string link = dir / "link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    std::string open_dir = dir / "open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The umask may strip bits from mkdir's mode, so chmod sets 0777 exactly and the directory
    // really is writable by others.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::string file = dir / "file";
    // The descriptor from creat is closed at once; all that matters is that a regular file sits at
    // the path.
    ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
    for (const std::string& bad : {link, open_dir, file}) {
        errno = 0;
        EXPECT_EQ(mp_socket_path(bad, "job1"), "") << bad;
        EXPECT_EQ(errno, EACCES) << bad;
    }
    // A missing directory also yields an empty string; errno is not checked for it.
    EXPECT_EQ(mp_socket_path(dir / "missing", "job1"), "");
    // Only root may chown to another uid, so the foreign-owner case runs only as root.
    if (geteuid() == 0) {
        std::string other = dir / "other";
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        errno = 0;
        EXPECT_EQ(mp_socket_path(other, "job1"), "");
        EXPECT_EQ(errno, EACCES);
    }
}
