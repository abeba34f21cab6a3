#include "runtime/fs/path.h"

#include <errno.h>
#include <sys/stat.h>

namespace corvel {
namespace fs {

namespace {
int mkdir_one(const std::string& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0) {
        return 0;
    }
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        e = ENOTDIR;
    }
    errno = e;
    return -1;
}
}  // namespace

int mkdir_recursive(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] == '/' && path[pos - 1] != '/') {
            if (mkdir_one(path.substr(0, pos), mode) < 0) {
                return -1;
            }
        }
    }
    if (path.back() != '/') {
        return mkdir_one(path, mode);
    }
    return 0;
}

std::string dir_part(const std::string& path) {
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/') {
            return path.substr(0, i + 1);
        }
    }
    return std::string();
}

}  // namespace fs
}  // namespace corvel
