/*
 * Implements EventLoop by running a wait step and an optional event step in turn on one runtime
 * thread. run() drives the loop on the caller, and async_run() drives it on a new joinable thread
 * through main(). stop() marks kStopRequested, interrupts the wait step and sleeps on m_stopped
 * until loop() sets kStopped. The spinlock m_lock guards every state change, and it is released
 * around each step so that stop() can act while a step runs.
 */
#include "runtime/thread/event-loop.h"

#include <atomic>

#include "runtime/common/alog.h"
#include "runtime/thread/thread_sync.h"

namespace corvel {

namespace {

// 8 << 20 bytes is 8 MiB, the stack size of the thread that async_run creates.
constexpr uint64_t kLoopStackSize = 8ULL << 20;
// stop() repeats its interrupt this often: an interrupt reaches only a
// sleeping thread, and the wait step may be between two sleeps.
constexpr uint64_t kStopRetryUs = 1000;

class EventLoopImpl final : public EventLoop {
public:
    EventLoopImpl(EventLoopStep wait_step, void* wait_obj, EventLoopStep event_step,
                  void* event_obj)
        : m_wait_step(wait_step),
          m_wait_obj(wait_obj),
          m_event_step(event_step),
          m_event_obj(event_obj) {}

    // Stopping with no deadline means an async_run thread is always joined before its memory goes.
    ~EventLoopImpl() override { stop(kNoDeadline); }

    int run() override {
        thread* cur = current_thread();
        if (cur == nullptr) {
            LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
        }
        m_lock.lock();
        // A set m_thread with state kStopped is an async thread that ended on its own and has not
        // been joined, and it still counts as running here.
        if (m_state.load(std::memory_order_relaxed) != kStopped || m_thread != nullptr) {
            m_lock.unlock();
            LOG_ERRNO_RETURN(EALREADY, -1, "the event loop is already running");
        }
        m_thread = cur;
        m_state.store(kRunning, std::memory_order_relaxed);
        m_lock.unlock();
        loop();
        return 0;
    }

    thread* async_run() override {
        if (current_thread() == nullptr) {
            LOG_ERRNO_RETURN(ENOSYS, nullptr, "Corvel not initialized in this thread");
        }
        m_lock.lock();
        if (m_thread != nullptr) {
            thread* th = m_thread;
            // A thread that is still running, or one that run() owns, is handed back unchanged.
            if (!m_joinable || m_state.load(std::memory_order_relaxed) != kStopped) {
                m_lock.unlock();
                return th;
            }
            // The previous loop ended on its own: join it before starting anew.
            m_thread = nullptr;
            m_joinable = false;
            m_lock.unlock();
            thread_join(th);
            m_lock.lock();
            // While the lock was dropped for the join, another caller may have started a loop, so
            // its thread is returned instead.
            if (m_thread != nullptr) {
                th = m_thread;
                m_lock.unlock();
                return th;
            }
        }
        // The state is set before the thread exists so that loop() finds kRunning, and it is
        // restored to kStopped if creation fails.
        m_state.store(kRunning, std::memory_order_relaxed);
        thread* th = thread_create(&EventLoopImpl::main, this, kLoopStackSize);
        if (th == nullptr) {
            m_state.store(kStopped, std::memory_order_relaxed);
            m_lock.unlock();
            LOG_ERROR("failed to create the event loop thread", ERRNO());
            return nullptr;
        }
        thread_enable_join(th);
        m_thread = th;
        m_joinable = true;
        m_lock.unlock();
        return th;
    }

    int stop(uint64_t deadline) override {
        thread* cur = current_thread();
        m_lock.lock();
        thread* th = m_thread;
        if (th == nullptr) {
            m_lock.unlock();
            return 0;
        }
        if (m_state.load(std::memory_order_relaxed) != kStopped) {
            m_state.store(kStopRequested, std::memory_order_release);
        }
        // Waiting here would mean the loop thread waits for itself.
        if (th == cur) {  // from a step: the loop ends when the step returns
            m_lock.unlock();
            return 0;
        }
        if (cur == nullptr) {
            m_lock.unlock();
            LOG_ERRNO_RETURN(ENOSYS, -1, "Corvel not initialized in this thread");
        }
        while (m_state.load(std::memory_order_relaxed) != kStopped) {
            // Only the wait step is interrupted, and an event step runs to its end.
            if (m_in_wait_step) {
                thread_interrupt(th, EINTR);
            }
            uint64_t retry = deadline_after(kStopRetryUs);
            // The wait wakes at least every 1 ms to repeat the interrupt. For example, with
            // kNoDeadline, retry is now+1000 us and is the value chosen.
            int r = m_stopped.wait(m_lock, retry < deadline ? retry : deadline);
            // A timeout of the 1 ms retry alone does not fail, and only a deadline that has passed
            // does.
            if (r < 0 && errno == ETIMEDOUT && deadline <= now_us() &&
                m_state.load(std::memory_order_relaxed) != kStopped) {
                m_lock.unlock();
                LOG_ERRNO_RETURN(ETIMEDOUT, -1, "timed out waiting for the event loop to stop");
            }
        }
        // The loop thread no longer touches the loop once it has set kStopped
        // and released m_lock; its thread record is ours to join.
        bool join = m_joinable && m_thread == th;
        // m_thread is null when a run() loop cleared it, or when a concurrent stop() took it. Only
        // the caller that clears it joins, so no thread is joined twice.
        if (m_thread == th) {
            m_thread = nullptr;
            m_joinable = false;
        }
        m_lock.unlock();
        if (join) {
            thread_join(th);
        }
        return 0;
    }

    State state() const override {
        return static_cast<State>(m_state.load(std::memory_order_relaxed));
    }

private:
    static void* main(void* arg) {
        static_cast<EventLoopImpl*>(arg)->loop();
        return nullptr;
    }

    void loop() {
        m_lock.lock();
        while (m_state.load(std::memory_order_relaxed) == kRunning) {
            m_state.store(kWaiting, std::memory_order_relaxed);
            m_in_wait_step = true;
            m_lock.unlock();
            int r = m_wait_step(m_wait_obj, this);
            m_lock.lock();
            m_in_wait_step = false;
            // A request made during the wait step replaced kWaiting with kStopRequested. A request
            // made during the event step leaves kStopRequested, which ends the while condition.
            if (r < 0 || m_state.load(std::memory_order_relaxed) == kStopRequested) {
                break;
            }
            m_state.store(kRunning, std::memory_order_relaxed);
            // r == 0 skips the event step and waits again.
            if (r > 0 && m_event_step != nullptr) {
                m_lock.unlock();
                m_event_step(m_event_obj, this);
                m_lock.lock();
            }
        }
        m_state.store(kStopped, std::memory_order_relaxed);
        // A thread from async_run stays recorded so that stop() or async_run can join it.
        if (!m_joinable) {
            m_thread = nullptr;  // run(): nobody joins the caller
        }
        m_stopped.notify_all();
        m_lock.unlock();
    }

    // m_state, m_thread, m_joinable and m_in_wait_step change under m_lock;
    // state() reads m_state without it.
    spinlock m_lock;
    thread* m_thread = nullptr;
    std::atomic<int32_t> m_state{kStopped};
    bool m_joinable = false;
    bool m_in_wait_step = false;
    condition_variable m_stopped;
    EventLoopStep m_wait_step;
    void* m_wait_obj;
    EventLoopStep m_event_step;
    void* m_event_obj;
};

}  // namespace

EventLoop* new_event_loop(EventLoopStep wait_step, void* wait_obj, EventLoopStep event_step,
                          void* event_obj) {
    if (wait_step == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "the event loop needs a wait step");
    }
    return new EventLoopImpl(wait_step, wait_obj, event_step, event_obj);
}

}  // namespace corvel
