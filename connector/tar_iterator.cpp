// The tar member iterator: range arithmetic, the sequential path on the
// dataset executor, and the prefetch loop, range tasks and shuffle loop on
// the dataset's prefetch executor and work pool.
#include "connector/tar_iterator.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "connector/allocator.h"
#include "connector/object_mem.h"
#include "connector/tar/tar_archive.h"
#include "runtime/common/alog.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"

using corvel::log_named;

namespace {

// Waits that must notice a stopping iterator look at it this often.
constexpr uint64_t kStopCheckUs = 10000;

int errno_or_eio() { return errno > 0 ? errno : EIO; }

std::string ranges_text(const std::vector<TarRange>& ranges) {
    std::string s;
    for (const TarRange& r : ranges) {
        s += "[" + std::to_string(r.first) + "," + std::to_string(r.second) + ")";
    }
    return s;
}

}  // namespace

int tar_ranges(uint64_t members, int id, int total, const std::vector<uint64_t>& chunks,
               const std::vector<uint64_t>& sizes, int concurrency, std::vector<TarRange>* ranges,
               uint64_t* count) {
    ranges->clear();
    *count = 0;
    if (sizes.empty()) {
        if (total < 1 || id < 0 || id >= total || concurrency < 1) {
            LOG_ERRNO_RETURN(EINVAL, -1, "invalid process split ", VALUE(id), VALUE(total),
                             VALUE(concurrency));
        }
        uint64_t per = (members + total - 1) / static_cast<uint64_t>(total);
        // The ceiling can leave the last processes without members: their
        // share is empty, not reversed.
        uint64_t begin = std::min(members, per * static_cast<uint64_t>(id));
        uint64_t end = std::min(members, begin + per);
        *count = end - begin;
        uint64_t step = (end - begin + concurrency - 1) / static_cast<uint64_t>(concurrency);
        for (int i = 0; i < concurrency; ++i) {
            uint64_t b = std::min(end, begin + step * static_cast<uint64_t>(i));
            ranges->emplace_back(b, std::min(end, b + step));
        }
        return 0;
    }
    if (chunks.size() != sizes.size()) {
        LOG_ERRNO_RETURN(EINVAL, -1, "chunks (len: ", chunks.size(),
                         ") and sizes (len: ", sizes.size(), ") not match");
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
        uint64_t b = std::min(chunks[i], members);
        uint64_t e = members - b < sizes[i] ? members : b + sizes[i];
        if (b < e) {
            ranges->emplace_back(b, e);
            *count += e - b;
        }
    }
    if (ranges->empty()) {
        LOG_ERRNO_RETURN(ERANGE, -1, "failed to init tar archive, do not have valid range");
    }
    return 0;
}

struct TarFileIterator::RangeTask {
    TarFileIterator* it;
    uint64_t begin;
    uint64_t end;
    corvel::semaphore* permits;
};

TarFileIterator::TarFileIterator(std::shared_ptr<tar::TarArchive> archive, int id, int total,
                                 std::vector<uint64_t> chunks, std::vector<uint64_t> sizes,
                                 bool prefetch, bool include_errors, corvel::Executor* reader,
                                 const PyListIterator::Prefetch& resources)
    : m_archive(std::move(archive)),
      m_id(id),
      m_total(total),
      m_chunks(std::move(chunks)),
      m_sizes(std::move(sizes)),
      m_prefetch(prefetch),
      m_reader(reader),
      m_res(resources) {
    this->include_errors = include_errors;
}

int TarFileIterator::init() {
    if (!m_archive) {
        LOG_ERRNO_RETURN(EINVAL, -1, "tar archive is nullptr");
    }
    uint64_t iter_size = m_archive->size();
    LOG_INFO("init TarFileIterator ", VALUE(iter_size), log_named("chunks.size()", m_chunks.size()),
             log_named("sizes.size()", m_sizes.size()), log_named("prefetch", m_prefetch));
    int concurrency = m_prefetch ? m_res.concurrency : 1;
    if (tar_ranges(iter_size, m_id, m_total, m_chunks, m_sizes, concurrency, &m_ranges, &size) <
        0) {
        return -1;
    }
    if (!m_sizes.empty() && m_ranges.size() > 1) {
        if (!m_prefetch) {
            LOG_ERRNO_RETURN(EINVAL, -1,
                             "failed to init tar archive, only prefetch support multi-ranges");
        }
        m_shuffle_size = m_res.allocator->total() / 2;
        LOG_INFO("TarFileIterator need shuffle, set shuffle size ", m_shuffle_size);
    }
    if (!m_prefetch) {
        m_cur_index = m_ranges[0].first;
        m_end_index = m_ranges[0].second;
        m_file_iter.reset(m_archive->iterator(m_cur_index, m_end_index, tar::IteratorOptions()));
    } else if (start_loops() < 0) {
        return -1;
    }
    uint64_t length = size;
    LOG_INFO("init TarFileIterator done ", VALUE(length), log_named("cur_index", m_cur_index),
             log_named("end_index", m_end_index), log_named("ranges", ranges_text(m_ranges)));
    return 0;
}

// The shuffle loop starts first: range tasks read m_shuffle_size, which is
// settled before any of them runs.
int TarFileIterator::start_loops() {
    if (m_shuffle_size > 0 &&
        m_res.executor->issue_task(this, &TarFileIterator::shuffle_entry) < 0) {
        LOG_ERRNO_RETURN(errno, -1, "failed to start shuffle loop ", ERRNO());
    }
    m_prefetch_idle.wait(1);
    if (m_res.executor->issue_task(this, &TarFileIterator::prefetch_entry) < 0) {
        int e = errno;
        LOG_ERROR("failed to start prefetch loop ", ERRNO(e));
        m_prefetch_idle.signal(1);
        if (m_shuffle_size > 0) {
            // The shuffle loop ends at the end marker the prefetch loop
            // would have sent.
            stop();
            m_shuffle_queue.push(new IDataObject("", 0, ""));
            m_shuffle_done.wait(1);
        }
        errno = e;
        return -1;
    }
    m_loop_started = true;
    return 0;
}

TarFileIterator::~TarFileIterator() {
    if (inherited()) {
        // The loops, the range tasks and the archive's reads are the
        // parent's: the member iterator and the archive are let go untouched.
        static_cast<void>(m_file_iter.release());
        vxs::forget_shared(&m_archive);
        m_shuffle_queue.abandon();
        return;
    }
    LOG_INFO("destruct TarFileIterator");
    if (m_file_iter) {
        m_reader->perform([this] {
            m_file_iter.reset();
            return 0;
        });
    }
    // Range tasks waiting on a full channel return and drop their objects,
    // giving their pooled buffers back.
    stop();
    if (m_loop_started) {
        // The shuffle buffer's queue stays open for the end marker: it is
        // drained while the loops wind down.
        m_res.executor->perform([this] {
            while (m_prefetch_idle.wait(1, corvel::deadline_after(kStopCheckUs)) < 0) {
                m_shuffle_queue.clear();
            }
            m_shuffle_queue.clear();
            return 0;
        });
    }
    m_shuffle_queue.clear();
    clear();
    LOG_INFO("destruct TarFileIterator done ", log_named("list_count", list_count()),
             log_named("cur_index", m_cur_index), log_named("end_index", m_end_index));
}

void TarFileIterator::prefetch_entry(void* self) {
    static_cast<TarFileIterator*>(self)->prefetch_loop();
}

void TarFileIterator::shuffle_entry(void* self) {
    static_cast<TarFileIterator*>(self)->shuffle_loop();
}

void TarFileIterator::range_entry(void* arg) {
    std::unique_ptr<RangeTask> task(static_cast<RangeTask*>(arg));
    task->it->read_range(task->begin, task->end);
    task->permits->signal(1);
}

void TarFileIterator::prefetch_loop() {
    uint64_t begin = m_ranges.empty() ? 0 : m_ranges.front().first;
    uint64_t end = m_ranges.empty() ? 0 : m_ranges.back().second;
    int concurrency = m_res.concurrency;
    LOG_INFO("TarFileIterator prefetch objects started, range [", begin, ",", end,
             "), concurrency ", concurrency);
    corvel::semaphore permits(static_cast<uint64_t>(concurrency));
    for (const TarRange& r : m_ranges) {
        if (stopping()) {
            break;
        }
        if (r.first >= r.second) {
            continue;
        }
        permits.wait(1);
        m_res.pool->async_call(&TarFileIterator::range_entry,
                               new RangeTask{this, r.first, r.second, &permits});
    }
    permits.wait(static_cast<uint64_t>(concurrency));
    if (m_shuffle_size > 0) {
        m_shuffle_queue.push(new IDataObject("", 0, ""));
        m_shuffle_done.wait(1);
    } else {
        push_end();
    }
    LOG_INFO("TarFileIterator prefetch objects finished");
    m_prefetch_idle.signal(1);
}

IBuffer* TarFileIterator::get_buffer() {
    while (!stopping()) {
        IBuffer* buf = m_res.allocator->get(corvel::deadline_after(kStopCheckUs));
        if (buf != nullptr || errno != ETIMEDOUT) {
            return buf;
        }
    }
    return nullptr;
}

void TarFileIterator::produce(IDataObject* obj) {
    if (m_shuffle_size > 0) {
        m_shuffle_queue.push(obj);
        corvel::thread_yield();
    } else {
        ChannelIterator::push(obj);
    }
}

// Members of a range go out in index order. A malformed member (EINVAL: a
// damaged header, a header that does not fit its span) becomes an error
// object in its place and the range goes on after it: one damaged header
// costs one member, not the rest of the range. Any other failure (the store)
// ends the range with its error object, so an outage costs one failure per
// range, not one per member.
void TarFileIterator::read_range(uint64_t begin, uint64_t end) {
    tar::IteratorOptions options;
    options.work_pool = m_res.pool;
    std::unique_ptr<tar::TarArchiveFileIterator> files(m_archive->iterator(begin, end, options));
    LOG_DEBUG("prefetch start ", log_named("from", begin), log_named("to", end));
    // The member's header is read before a pooled buffer is taken: a task
    // waiting for the archive does not sit on a buffer the others need.
    for (uint64_t i = begin; i < end && !stopping(); ++i) {
        std::unique_ptr<tar::TarArchiveFile> member(files->next());
        if (!member) {
            int e = errno_or_eio();
            LOG_ERROR("failed to get next tar file ", log_named("index", i), ERRNO(e));
            produce(new_error_object("", e, "failed to get next tar file"));
            if (e != EINVAL) {
                break;
            }
            files.reset(m_archive->iterator(i + 1, end, options));
            continue;
        }
        IBuffer* buf = get_buffer();
        if (buf == nullptr) {
            break;
        }
        produce(new_tarfile_dataobject(member.get(), buf, i));
    }
    LOG_DEBUG("prefetch done ", log_named("from", begin), log_named("to", end));
}

void TarFileIterator::shuffle_loop() {
    LOG_INFO("TarFileIterator shuffle started ", log_named("shuffle_size", m_shuffle_size));
    std::random_device device("default");
    std::mt19937 engine(device());
    auto draw = [&engine](uint64_t k) {
        return std::uniform_int_distribution<uint64_t>(0, k - 1)(engine);
    };
    std::vector<IDataObject*> buffer;
    buffer.reserve(m_shuffle_size);
    uint64_t shuffle_count = 0;
    // The prefetch loop always sends the end marker, stopping or not, once
    // its range tasks are done: a blocking pop cannot hang here.
    for (;;) {
        IDataObject* obj = m_shuffle_queue.pop();
        if (is_end_marker(obj)) {
            if (!stopping()) {
                while (!buffer.empty()) {
                    size_t k = draw(buffer.size());
                    ChannelIterator::push(buffer[k]);
                    buffer[k] = buffer.back();
                    buffer.pop_back();
                    ++shuffle_count;
                }
            }
            ChannelIterator::push(obj);
            break;
        }
        if (buffer.size() < m_shuffle_size) {
            buffer.push_back(obj);
            continue;
        }
        size_t k = draw(m_shuffle_size);
        ChannelIterator::push(buffer[k]);
        ++shuffle_count;
        buffer[k] = buffer.back();
        buffer.back() = obj;
    }
    if (!buffer.empty()) {
        uint64_t count = buffer.size();
        LOG_INFO("TarFileIterator shuffle clear buffer ", VALUE(count));
        for (IDataObject* held : buffer) {
            delete held;
        }
    }
    LOG_INFO("TarFileIterator shuffle finished ", VALUE(shuffle_count));
    m_shuffle_done.signal(1);
}

IDataObject* TarFileIterator::next() {
    // Inherited through fork(), the channel answers (the reader is the
    // parent's executor).
    return m_prefetch || inherited() ? ChannelIterator::next() : next_sequential();
}

IDataObject* TarFileIterator::next_before(uint64_t deadline) {
    if (m_prefetch || inherited()) {
        return ChannelIterator::next_before(deadline);
    }
    IDataObject* obj = next_sequential();
    if (obj == nullptr) {
        errno = 0;  // the end, never a wait that ran out
    }
    return obj;
}

// Reads run on the dataset executor: store work never runs on the host
// thread. A member that cannot be read comes back as an error object and the
// iterator moves past it, so asking again never repeats it forever.
IDataObject* TarFileIterator::next_sequential() {
    if (m_cur_index >= m_end_index) {
        return nullptr;
    }
    return m_reader->perform([this]() -> IDataObject* {
        uint64_t index = m_cur_index++;
        std::unique_ptr<tar::TarArchiveFile> member(m_file_iter->next());
        if (!member) {
            int e = errno_or_eio();
            m_file_iter.reset(
                m_archive->iterator(m_cur_index, m_end_index, tar::IteratorOptions()));
            return new_error_object("", e, "failed to open tar file");
        }
        ++m_list_count;
        return new_tarfile_dataobject(member.get(), nullptr, index);
    });
}

bool TarFileIterator::skip_error(const IDataObject& obj) {
    if (obj.err() != ENOENT) {
        return false;
    }
    LOG_ERROR("failed to get next object, key: ", obj.key, ", err: ", strerror(ENOENT),
              ", msg: ", obj.label);
    return true;
}

TarFileIterator* new_tar_file_iterator(std::shared_ptr<tar::TarArchive> archive, int id, int total,
                                       std::vector<uint64_t> chunks, std::vector<uint64_t> sizes,
                                       bool prefetch, bool include_errors, corvel::Executor* reader,
                                       const PyListIterator::Prefetch& resources) {
    std::unique_ptr<TarFileIterator> it(
        new TarFileIterator(std::move(archive), id, total, std::move(chunks), std::move(sizes),
                            prefetch, include_errors, reader, resources));
    if (it->init() < 0) {
        int e = errno;
        LOG_ERROR("failed to init tarfile iterator ", ERRNO(e));
        it.reset();
        errno = e;
        return nullptr;
    }
    return it.release();
}
