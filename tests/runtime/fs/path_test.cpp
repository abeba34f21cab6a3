#include "runtime/fs/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_dir.h"

using corvel::fs::dir_part;
using corvel::fs::mkdir_recursive;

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
    std::string deep = dir / "a/b//c/";
    ASSERT_EQ(mkdir_recursive(deep, 0755), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(mkdir_recursive(deep, 0755), 0) << "an existing directory is success";

    { std::ofstream(dir / "file") << "x"; }
    EXPECT_EQ(mkdir_recursive(dir / "file/sub", 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(mkdir_recursive("", 0755), -1);
}
