// Path helpers for the local file system.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvel {
namespace fs {

// Creates `path` and its missing parents with `mode`. An existing directory
// is success. Returns 0, or -1 with errno (ENOTDIR when a component is a file).
int mkdir_recursive(const std::string& path, mode_t mode);

// The directory part of `path`: everything up to and including the last "/"
// that is followed by a non-"/" character ("" when there is none).
std::string dir_part(const std::string& path);

}  // namespace fs
}  // namespace corvel
