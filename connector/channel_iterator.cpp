// The channel iterators' common part: delivery with the end-of-stream rule,
// and the stop path that frees producers blocked on a full channel.
#include "connector/channel_iterator.h"

#include <errno.h>

#include "connector/object.h"
#include "connector/object_mem.h"

namespace {
constexpr const char* kInheritedIterator =
    "the iterator was made before fork(): make a new one in this process";
}  // namespace

ChannelIterator::ChannelIterator(uint64_t capacity) : m_channel(capacity) {}

ChannelIterator::~ChannelIterator() {
    if (inherited()) {
        m_channel.abandon();
        return;
    }
    stop();
    m_channel.clear();
}

void ChannelIterator::push(IDataObject* obj) {
    if (m_channel.push(obj) < 0) {
        delete obj;  // stopped: nobody will take it
    }
}

// Producers' helpers queue through this class's push: a derived push()
// faces the host and may refuse objects.
void ChannelIterator::push_end() { ChannelIterator::push(new IDataObject("", 0, "")); }

void ChannelIterator::push_error(int err, const std::string& msg, const std::string& key) {
    ChannelIterator::push(new_error_object(key, err > 0 ? err : EIO, msg));
}

void ChannelIterator::stop() {
    m_stopping.store(true, std::memory_order_release);
    m_channel.close();
}

IDataObject* ChannelIterator::next() { return next_before(corvel::kNoDeadline); }

IDataObject* ChannelIterator::next_before(uint64_t deadline) {
    if (inherited() && !m_finished) {
        // The producers are the parent's threads: nothing more comes here.
        m_finished = true;
        ++m_list_count;
        return new_error_object("", EBADF, kInheritedIterator);
    }
    while (!m_finished) {
        IDataObject* obj = m_channel.pop(deadline);
        if (obj == nullptr) {
            if (errno == ETIMEDOUT) {
                return nullptr;
            }
            break;  // stopped and drained
        }
        if (obj->key.empty() && obj->size == 0) {
            delete obj;
            break;
        }
        if (obj->size < 0 && !include_errors && skip_error(*obj)) {
            delete obj;
            continue;
        }
        if (auto* mem = dynamic_cast<DataObjectMemRO*>(obj)) {
            mem->release_charge();
        }
        ++m_list_count;
        return obj;
    }
    m_finished = true;
    return nullptr;
}
