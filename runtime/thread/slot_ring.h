// The bounded queue at the object channel's size, for other pipelines of
// pointers that need no channel around them (the parallel lister's output).
#pragma once

#include <stdint.h>

#include "runtime/thread/bounded_queue.h"

template <typename T>
class SlotRing : public corvel::BoundedQueue<T> {
public:
    static constexpr uint64_t kCapacity = 16384;

    SlotRing() : corvel::BoundedQueue<T>(kCapacity) {}
};
