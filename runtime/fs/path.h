// Path helpers: component iteration, the escape check used by sub-trees,
// recursive directory creation and a depth-first directory walker.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <string_view>

namespace corvel {
namespace fs {

class IFileSystem;
class DIR;

// Yields each non-empty component of a path, skipping repeated "/".
class PathComponents {
public:
    explicit PathComponents(std::string_view path) : m_path(path) {}
    // The next component, or false at the end.
    bool next(std::string_view* component);

private:
    std::string_view m_path;
    size_t m_pos = 0;
};

// Whether `path` stays inside its root: ".." may never climb above it.
bool level_valid(std::string_view path);

// Creates `path` and its missing parents with `mode` through `fs`: every
// prefix ending before a "/" is created; an existing directory is fine, an
// existing file fails with ENOTDIR; an empty path or "/" does nothing.
int mkdir_recursive(std::string_view path, IFileSystem* fs, mode_t mode);

// The directory part of `path`: everything up to and including the last "/"
// that is followed by a non-"/" character ("" when there is none).
std::string dir_part(const std::string& path);

// Walks a tree depth first and yields the path of every entry that is not a
// directory, each once.
class Walker {
public:
    Walker(IFileSystem* fs, std::string_view root);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // The next file path, or an empty view when the walk is over. The view
    // stays valid until the next call.
    std::string_view next();
    bool is_dir(const char* path);

private:
    int enter_dir();

    IFileSystem* m_fs;
    std::string m_path;
    std::deque<std::pair<DIR*, size_t>> m_stack;  // stream, path length to cut back to
};

}  // namespace fs
}  // namespace corvel
