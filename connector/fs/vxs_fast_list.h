// Parallel listing of every key under a prefix: the key range is split among
// many coroutines on several OS threads, each listing its own sub-range with
// "start-after", and the keys reach one consumer through a bounded queue.
#pragma once

#include <stdint.h>

#include <string>

#include "connector/fs/vxsfs_v2.h"
#include "runtime/common/object.h"

namespace FileSystem {

class VxsFastList : public Object {
public:
    // Delivers up to `max_count` keys (negative: all) to `callback` in the
    // order the workers produced them. 0, or -1 with errno of the first
    // failed page. Call it from a runtime thread; one consumer at a time.
    virtual int list_objects(void* context, ListCallback callback, int64_t max_count) = 0;
    // Ends the listing: workers stop, a waiting consumer returns. Callable
    // from any thread, also while the consumer is inside list_objects.
    virtual void stop() = 0;
};

// A started lister of `bucket` under `prefix` on `threads` OS threads with
// `workers` listing coroutines each; `fs` must outlive it. Destroy it from a
// runtime thread. Null with errno EINVAL for bad counts or a prefix that is
// not UTF-8, or with the errno of a failed start.
VxsFastList* new_vxs_fast_list(VXSListFs* fs, const std::string& bucket, const std::string& prefix,
                               int threads, int workers);

}  // namespace FileSystem
