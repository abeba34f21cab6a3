/*
 * Checks the path helpers. dir_part keeps a path up to its last slash. mkdir_recursive builds each
 * missing level through a file system. PathComponents splits on slashes, skipping empty parts.
 * level_valid rejects a path whose ".." steps climb above where it starts.
 */
#include "runtime/fs/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "runtime/fs/localfs.h"
#include "support/temp_dir.h"

using corvel::fs::dir_part;
using corvel::fs::mkdir_recursive;

// A trailing slash is dropped before the last slash is searched, so "/a/b/" gives "/a/", and "/"
// or a bare name gives "".
TEST(Path, DirPart) {
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/var/log/vxs/connector.log_3", "/var/log/vxs/"},
        {"logs/x.log", "logs/"},
        {"/a//b", "/a//"},
        {"/a/b/", "/a/"},
        {"name", ""},
        {"/", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(dir_part(c.path), c.dir) << c.path;
    }
}

TEST(Path, MkdirRecursive) {
    TempDir dir;
    std::unique_ptr<corvel::fs::IFileSystem> fs(corvel::fs::make_localfs_adaptor());
    // The doubled and trailing slashes must not produce extra or empty levels.
    std::string deep = dir / "a/b//c/";
    ASSERT_EQ(mkdir_recursive(deep, fs.get(), 0755), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(mkdir_recursive(deep, fs.get(), 0755), 0) << "an existing directory is success";

    { std::ofstream(dir / "file") << "x"; }
    // A regular file in the way fails with ENOTDIR instead of counting as an existing directory.
    EXPECT_EQ(mkdir_recursive(dir / "file/sub", fs.get(), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR) << "a file in the way is not a directory made";
    EXPECT_EQ(mkdir_recursive("", fs.get(), 0755), 0);
    EXPECT_EQ(mkdir_recursive("/", fs.get(), 0755), 0);
}

TEST(Path, ComponentsSkipEmptyOnes) {
    // "." is kept as a component; only the empty parts between repeated slashes are skipped.
    corvel::fs::PathComponents it("//a/./bb///c/");
    std::string_view c;
    std::vector<std::string> got;
    while (it.next(&c)) {
        got.emplace_back(c);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", ".", "bb", "c"}));
    corvel::fs::PathComponents none("///");
    EXPECT_FALSE(none.next(&c));
}

// Depth is counted per component: in "a/./../.." a goes to 1, "." stays, the first ".." goes to 0,
// the second to -1, so the path is invalid; "..b" and "..a" are ordinary names.
TEST(Path, LevelValid) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"/a/../b", true}, {"a/b/../../c", true}, {"./x", true},        {"", true},
        {"../x", false},   {"/a/../../b", false}, {"a/./../..", false}, {"//..//a", false},
        {"a/..b", true},   {"..a/b", true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(corvel::fs::level_valid(c.path), c.ok) << c.path;
    }
}
