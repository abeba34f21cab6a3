// A loop of two steps on one runtime thread: the wait step blocks until
// something happens (> 0), nothing did (0, wait again) or the loop should end
// (< 0); the event step then handles what happened.
#pragma once

#include <stdint.h>

#include "runtime/common/object.h"
#include "runtime/thread/thread.h"

namespace corvel {

class EventLoop;
using EventLoopStep = int (*)(void* obj, EventLoop* loop);

class EventLoop : public Object {
public:
    enum State : int32_t {
        kStopRequested = -1,
        kStopped = 0,
        kRunning = 1,  // in the event step, or between steps
        kWaiting = 2,  // in the wait step
    };

    // Stops the loop first.
    ~EventLoop() override = default;
    // Runs the loop on the calling thread until it ends; 0, or -1 with
    // EALREADY when the loop is already running.
    virtual int run() = 0;
    // Starts the loop on a new runtime thread (8 MiB stack) and returns it;
    // returns the running loop's thread when started already; null on failure.
    virtual thread* async_run() = 0;
    // Ends the loop and waits until it has ended (the loop thread of
    // async_run is joined). The wait step is interrupted with EINTR. From the
    // loop's own thread it only requests the end. -1 with ETIMEDOUT when the
    // deadline passes first.
    virtual int stop(uint64_t deadline = kNoDeadline) = 0;
    virtual State state() const = 0;
};

// `event_step` may be null: the loop then only waits.
EventLoop* new_event_loop(EventLoopStep wait_step, void* wait_obj, EventLoopStep event_step,
                          void* event_obj);

}  // namespace corvel
