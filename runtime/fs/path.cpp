/*
 * Implements the path helpers on plain strings. PathComponents splits paths for level_valid and
 * for the sub-tree code, while mkdir_recursive and Walker act through an IFileSystem. Walker keeps
 * a stack of open directory streams, each paired with the length the path is cut back to, so one
 * growing string always holds the current path.
 */
#include "runtime/fs/path.h"

#include <errno.h>
#include <sys/stat.h>

#include "runtime/common/alog.h"
#include "runtime/fs/filesystem.h"

namespace corvel {
namespace fs {

bool PathComponents::next(std::string_view* component) {
    // Slashes are skipped first, so "//a///b" yields "a" then "b", and a path made only of slashes
    // yields nothing.
    while (m_pos < m_path.size() && m_path[m_pos] == '/') {
        ++m_pos;
    }
    if (m_pos >= m_path.size()) {
        return false;
    }
    size_t end = m_path.find('/', m_pos);
    if (end == std::string_view::npos) {
        end = m_path.size();
    }
    *component = m_path.substr(m_pos, end - m_pos);
    m_pos = end;
    return true;
}

bool level_valid(std::string_view path) {
    PathComponents it(path);
    std::string_view c;
    int depth = 0;
    // Example: "a/../.." reaches depth 1, then 0, and the last ".." at depth 0 returns false.
    // "./a/.." returns true, and so does a path with no components.
    while (it.next(&c)) {
        if (c == ".") {
            continue;
        }
        if (c == "..") {
            if (depth == 0) {
                return false;
            }
            --depth;
            continue;
        }
        ++depth;
    }
    return true;
}

int mkdir_recursive(std::string_view path, IFileSystem* fs, mode_t mode) {
    std::string p(path);
    if (p.empty() || p == "/") {
        return 0;
    }
    if (p[0] != '/') {
        p.insert(p.begin(), '/');
    }
    if (p.back() != '/') {
        p += '/';
    }
    // A relative path was given a leading "/" above. Each single "/" after a non-slash ends a
    // prefix: "a//b" becomes "/a//b/" and creates "/a", then "/a//b"; the doubled slash is
    // skipped.
    for (size_t pos = 1; pos < p.size(); ++pos) {
        if (p[pos] != '/' || p[pos - 1] == '/') {
            continue;
        }
        std::string prefix = p.substr(0, pos);
        if (fs->mkdir(prefix.c_str(), mode) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // Something already has the name: fine only when it is a directory.
        struct stat st;
        if (fs->stat(prefix.c_str(), &st) < 0) {
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
    }
    return 0;
}

std::string dir_part(const std::string& path) {
    // Example: "a/b/c" gives "a/b/". "a/b/" gives "a/" because its final slash ends nothing. "/x"
    // gives "/", and "x" gives "".
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/') {
            return path.substr(0, i + 1);
        }
    }
    return std::string();
}

Walker::Walker(IFileSystem* fs, std::string_view root) : m_fs(fs), m_path(root) {
    // enter_dir records the length before the '/' is added, so the stack top is updated afterwards
    // to include it. A root that cannot be opened leaves the stack empty, and next() returns an
    // empty view at once.
    if (enter_dir() == 0 && (m_path.empty() || m_path.back() != '/')) {
        m_path += '/';
    }
    if (!m_stack.empty()) {
        m_stack.back().second = m_path.size();
    }
}

Walker::~Walker() {
    for (auto& e : m_stack) {
        delete e.first;
    }
}

int Walker::enter_dir() {
    DIR* dir = m_fs->opendir(m_path.c_str());
    if (dir == nullptr) {
        LOG_ERRNO_RETURN(errno, -1, "failed to opendir(", m_path, ") ", ERRNO());
    }
    m_stack.emplace_back(dir, m_path.size());
    return 0;
}

bool Walker::is_dir(const char* path) {
    struct stat st;
    if (m_fs->lstat(path, &st) < 0) {
        LOG_ERROR("failed to lstat '", path, "' ", ERRNO());
        return false;
    }
    return S_ISDIR(st.st_mode);
}

std::string_view Walker::next() {
    while (!m_stack.empty()) {
        DIR* dir = m_stack.back().first;
        size_t base_len = m_stack.back().second;
        dirent* entry = dir->get();
        // An exhausted stream is closed and popped, and the walk resumes in the parent at its next
        // entry.
        if (entry == nullptr) {
            delete dir;
            m_stack.pop_back();
            continue;
        }
        // Copy before advancing: the stream may reuse the entry's memory.
        std::string name(entry->d_name);
        unsigned char type = entry->d_type;
        dir->next();
        if (name == "." || name == "..") {
            continue;
        }
        m_path.resize(base_len);
        m_path.append(name);
        // d_type comes from the stream, and only DT_UNKNOWN falls back to lstat. lstat does not
        // follow links, so a link to a directory is yielded as a file and not entered.
        bool directory = type == DT_DIR || (type == DT_UNKNOWN && is_dir(m_path.c_str()));
        if (!directory) {
            return m_path;
        }
        // A subdirectory that cannot be opened is logged by enter_dir and skipped, and the walk
        // goes on in its parent.
        if (enter_dir() == 0) {
            m_path += '/';
            m_stack.back().second = m_path.size();
        }
    }
    return std::string_view();
}

}  // namespace fs
}  // namespace corvel
