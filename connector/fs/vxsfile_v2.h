// One open stored object: ranged GET reads, and writes in one mode fixed at
// open: whole-object PUT, append, or multipart (every write one part).
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>

#include "connector/fs/vxs_sign.h"
#include "connector/fs/vxsfs_v2.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/net/http/message.h"

namespace FileSystem {

class vxsFile_v2 : public corvel::fs::VirtualFile {
public:
    // The caller builds url() before the first request.
    vxsFile_v2(vxsFs_v2* fs, int flags, bool create_empty);
    ~vxsFile_v2() override;

    int close() override;
    corvel::fs::IFileSystem* filesystem() override { return m_fs; }
    ssize_t pread(void* buf, size_t count, off_t offset) override;
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override;
    ssize_t pwritev(const struct iovec* iov, int iovcnt, off_t offset) override;
    int fsync() override { return finish(); }
    int fdatasync() override { return finish(); }
    int fstat(struct stat* st) override;
    int vioctl(int request, va_list args) override;

    // Write requests, also used by the file system's open.
    ssize_t put_object(const struct iovec* iov, int iovcnt);
    // `position` < 0: at the file's size, retried once at the size the file
    // then holds. `next_position`, when given, receives the store's answer.
    ssize_t append_object(const struct iovec* iov, int iovcnt, int64_t position,
                          int64_t* next_position = nullptr);
    int init_multipart();
    ssize_t upload_part(int part_number, const struct iovec* iov, int iovcnt);
    int complete_multipart();
    // An empty object (an empty append in append mode).
    int store_empty();
    int abort_multipart();

    VxsUrl& url() { return m_vxs_url; }
    // Frees without finishing: for a file whose open failed.
    void discard() { m_closed = true; }
    int64_t size() const { return m_size.load(std::memory_order_relaxed); }
    bool multipart() const { return (m_flags & kMultipartFlag) != 0; }
    bool append_mode() const { return (m_flags & O_APPEND) != 0; }
    const std::string& upload_id() const { return m_upload_id; }

private:
    // One ranged GET into `iov`.
    ssize_t read_range(const struct iovec* iov, int iovcnt, off_t offset);
    // A large read as several ranged GETs at once, each on its own
    // connection: one loopback stream is paced well below what the host
    // moves.
    ssize_t read_split(char* buf, size_t count, off_t offset);
    ssize_t write_common(const struct iovec* iov, int iovcnt, bool has_offset, off_t offset);
    ssize_t send_body(corvel::net::http::HttpMethod method, const QueryMap& query,
                      const struct iovec* iov, int iovcnt, std::string* header_name,
                      std::string* header_value);
    int finish();

    vxsFs_v2* m_fs;
    VxsUrl m_vxs_url;
    std::map<int32_t, std::string> m_parts;
    // Read from several OS threads at once once shared: never torn.
    std::atomic<int64_t> m_size{0};
    int m_flags;
    int32_t m_part_counter = 0;
    std::string m_upload_id;
    bool m_create_empty;
    bool m_closed = false;
    bool m_finished = false;
    // A part upload failed: completing would store an object with a hole.
    bool m_part_failed = false;
};

}  // namespace FileSystem
