// A directory over an in-memory array of entries, as store listings
// produce them.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/fs/filesystem.h"

namespace FileSystem {

// One listing entry: the directory record callers read, plus what a stat
// needs.
struct DirEntry {
    // The whole name below the listed prefix (a directory walk's names hold
    // several levels and may be longer than a dirent holds): what rmdir and
    // rename rebuild keys from.
    std::string name;
    struct dirent dirent;  // the name cut to fit; see fits()
    uint64_t size = 0;
    uint32_t nlink = 1;
    int32_t time1 = 0;  // access and change time
    int32_t time2 = 0;  // modification time

    bool fits() const { return name.size() < sizeof(dirent.d_name); }
};

class StatDir : public corvel::fs::DIR {
public:
    explicit StatDir(std::vector<DirEntry> entries) : m_entries(std::move(entries)) {}

    int closedir() override { return 0; }
    dirent* get() override;
    int next() override;
    void rewinddir() override { m_index = 0; }
    void seekdir(long loc) override { m_index = loc; }
    long telldir() override { return static_cast<long>(m_index); }

    const std::vector<DirEntry>& entries() const { return m_entries; }

private:
    std::vector<DirEntry> m_entries;
    int64_t m_index = 0;
};

}  // namespace FileSystem
