/*
 * Walks a StatDir's entries by index: get returns the current dirent, or null past either end;
 * next advances and reports whether an entry remains.
 */
#include "connector/fs/stat_dir.h"

#include <errno.h>

namespace FileSystem {

dirent* StatDir::get() {
    errno = 0;
    if (m_index < 0 || m_index >= static_cast<int64_t>(m_entries.size())) {
        return nullptr;
    }
    return &m_entries[m_index].dirent;
}

int StatDir::next() {
    if (m_index < static_cast<int64_t>(m_entries.size())) {
        ++m_index;
    }
    return m_index < static_cast<int64_t>(m_entries.size()) ? 1 : 0;
}

}  // namespace FileSystem
