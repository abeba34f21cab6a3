// Switch, creation and cross-vCPU wake-up costs of runtime threads, side by
// side with the same work done with Boost.Context and with OS threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/common/alog.h"
#include "runtime/thread/stack_pool.h"
#include "runtime/thread/switch_impl.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/thread_sync.h"

namespace {

namespace ctx = boost::context;

// Runs the benchmark body on a fresh vCPU made of the calling OS thread.
class OnVcpu {
public:
    OnVcpu() { corvel::vcpu_init(); }
    ~OnVcpu() { corvel::vcpu_fini(); }
};

// ---- yield round trip ------------------------------------------------------

struct PingPong {
    corvel::thread* m_main;
    bool m_stop = false;
};

// Two runtime threads hand the processor to each other directly through
// `yield_to`, the main thread and its partner alike.
template <int (*yield_to)(corvel::thread*)>
void yield_to_round_trips(benchmark::State& state) {
    OnVcpu on;
    PingPong pp{CURRENT};
    corvel::thread* partner = corvel::thread_create(
        [](void* p) -> void* {
            auto pp = static_cast<PingPong*>(p);
            while (!pp->m_stop) {
                yield_to(pp->m_main);
            }
            return nullptr;
        },
        &pp);
    corvel::thread_enable_join(partner);
    for (auto _ : state) {
        yield_to(partner);
    }
    pp.m_stop = true;
    corvel::thread_join(partner);
}

// Through the inlined fast path (the switch happens in the caller's frame).
// The clock updater runs while a vCPU exists, so no switch reads the clock.
void BM_YieldToRoundTrip_Runtime(benchmark::State& state) {
    yield_to_round_trips<corvel::thread_yield_to_inline>(state);
}
BENCHMARK(BM_YieldToRoundTrip_Runtime);

// The same through the out-of-line call: its return after the switch goes to
// the other side's call site, which the return stack buffer never predicts.
void BM_YieldToRoundTrip_RuntimeOutOfLine(benchmark::State& state) {
    yield_to_round_trips<corvel::thread_yield_to>(state);
}
BENCHMARK(BM_YieldToRoundTrip_RuntimeOutOfLine);

// thread_yield in ring order: the vCPU's idle thread takes its turn too, so
// one round is three switches.
void BM_YieldRoundTrip_Runtime(benchmark::State& state) {
    OnVcpu on;
    PingPong pp{CURRENT};
    corvel::thread* partner = corvel::thread_create(
        [](void* p) -> void* {
            auto pp = static_cast<PingPong*>(p);
            while (!pp->m_stop) {
                corvel::thread_yield();
            }
            return nullptr;
        },
        &pp);
    corvel::thread_enable_join(partner);
    for (auto _ : state) {
        corvel::thread_yield();
    }
    pp.m_stop = true;
    corvel::thread_join(partner);
}
BENCHMARK(BM_YieldRoundTrip_Runtime);

// The bare switch primitive under the scheduler, between two stacks: what
// the scheduler's own work adds shows against BM_YieldToRoundTrip_Runtime.
void* s_raw_main_sp;
void* s_raw_partner_sp;
[[noreturn]] void raw_partner() {
    for (;;) {
        corvel::raw_switch(&s_raw_main_sp, &s_raw_partner_sp);
    }
}
void BM_YieldRoundTrip_RuntimeRawSwitch(benchmark::State& state) {
    constexpr size_t kStack = 64 * 1024;
    std::vector<char> stack(kStack);
    auto top = reinterpret_cast<uintptr_t>(stack.data() + kStack) & ~uintptr_t{15};
    auto sp = reinterpret_cast<void**>(top - 8);  // entered like a call
    *--sp = reinterpret_cast<void*>(raw_partner);
    *--sp = nullptr;  // popped as the frame pointer
    s_raw_partner_sp = sp;
    for (auto _ : state) {
        corvel::raw_switch(&s_raw_partner_sp, &s_raw_main_sp);
    }
}
BENCHMARK(BM_YieldRoundTrip_RuntimeRawSwitch);

void BM_YieldRoundTrip_BoostFiber(benchmark::State& state) {
    bool stop = false;
    ctx::fiber partner{[&stop](ctx::fiber&& main) {
        while (!stop) {
            main = std::move(main).resume();
        }
        return std::move(main);
    }};
    for (auto _ : state) {
        partner = std::move(partner).resume();
    }
    stop = true;
    std::move(partner).resume();
}
BENCHMARK(BM_YieldRoundTrip_BoostFiber);

// The bare fcontext switch under the fiber API.
void BM_YieldRoundTrip_BoostFcontext(benchmark::State& state) {
    constexpr size_t kStack = 64 * 1024;
    std::vector<char> stack(kStack);
    auto body = [](ctx::detail::transfer_t t) {
        for (;;) {
            t = ctx::detail::jump_fcontext(t.fctx, nullptr);
        }
    };
    ctx::detail::fcontext_t partner =
        ctx::detail::make_fcontext(stack.data() + kStack, kStack, body);
    for (auto _ : state) {
        partner = ctx::detail::jump_fcontext(partner, nullptr).fctx;
    }
}
BENCHMARK(BM_YieldRoundTrip_BoostFcontext);

void BM_YieldRoundTrip_OsThreadsCondvar(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) {
                return;
            }
            turn = 0;
            cv.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        cv.notify_one();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_one();
    partner.join();
}
BENCHMARK(BM_YieldRoundTrip_OsThreadsCondvar)->UseRealTime();

// ---- create + join ----------------------------------------------------------

void* nothing(void*) { return nullptr; }

// The default stack hooks: guarded stacks cached per OS thread.
void BM_CreateJoin_Runtime(benchmark::State& state) {
    OnVcpu on;
    for (auto _ : state) {
        corvel::thread* th = corvel::thread_create(nothing, nullptr);
        corvel::thread_enable_join(th);
        corvel::thread_join(th);
    }
}
BENCHMARK(BM_CreateJoin_Runtime);

// The same with a stack cache installed through the stack hooks, as a pooled
// allocator does: it isolates the scheduler's share from malloc and madvise.
struct StackCache {
    std::vector<std::pair<void*, size_t>> m_free;
};
void* cached_alloc(void* c, size_t size) {
    auto cache = static_cast<StackCache*>(c);
    for (size_t i = 0; i < cache->m_free.size(); ++i) {
        if (cache->m_free[i].second == size) {
            void* p = cache->m_free[i].first;
            cache->m_free[i] = cache->m_free.back();
            cache->m_free.pop_back();
            return p;
        }
    }
    return corvel::default_corvel_thread_stack_alloc(nullptr, size);
}
void cached_dealloc(void* c, void* buffer, size_t size) {
    static_cast<StackCache*>(c)->m_free.emplace_back(buffer, size);
}

void BM_CreateJoin_RuntimeCachedStacks(benchmark::State& state) {
    StackCache cache;
    corvel::set_thread_stack_hooks(cached_alloc, &cache, cached_dealloc, &cache);
    {
        OnVcpu on;
        for (auto _ : state) {
            corvel::thread* th = corvel::thread_create(nothing, nullptr);
            corvel::thread_enable_join(th);
            corvel::thread_join(th);
        }
    }
    corvel::set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
    for (auto& [p, size] : cache.m_free) {
        corvel::default_corvel_thread_stack_dealloc(nullptr, p, size);
    }
}
BENCHMARK(BM_CreateJoin_RuntimeCachedStacks);

// The runtime's pooled stack allocator (init option pooled_stacks).
void BM_CreateJoin_RuntimePooledStacks(benchmark::State& state) {
    corvel::install_pooled_stacks();
    {
        OnVcpu on;
        for (auto _ : state) {
            corvel::thread* th = corvel::thread_create(nothing, nullptr);
            corvel::thread_enable_join(th);
            corvel::thread_join(th);
        }
    }
    corvel::set_thread_stack_hooks(nullptr, nullptr, nullptr, nullptr);
    corvel::stack_pool_trim(0);
}
BENCHMARK(BM_CreateJoin_RuntimePooledStacks);

void BM_CreateJoin_StdThread(benchmark::State& state) {
    for (auto _ : state) {
        std::thread th([] {});
        th.join();
    }
}
BENCHMARK(BM_CreateJoin_StdThread)->UseRealTime();

// ---- semaphore ping-pong between two vCPUs -----------------------------------

void BM_SemaphorePingPong_TwoVcpus(benchmark::State& state) {
    OnVcpu on;
    corvel::semaphore ping, pong;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        corvel::vcpu_init();
        for (;;) {
            ping.wait(1);
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            pong.signal(1);
        }
        corvel::vcpu_fini();
    });
    for (auto _ : state) {
        ping.signal(1);
        pong.wait(1);
    }
    stop.store(true);
    ping.signal(1);
    other.join();
}
BENCHMARK(BM_SemaphorePingPong_TwoVcpus)->UseRealTime();

void BM_SemaphorePingPong_OsThreadsCondvar(benchmark::State& state) {
    std::mutex m;
    std::condition_variable ping_cv, pong_cv;
    int pings = 0, pongs = 0;
    bool stop = false;
    std::thread other([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            ping_cv.wait(lock, [&] { return pings > 0 || stop; });
            if (stop) {
                return;
            }
            --pings;
            ++pongs;
            pong_cv.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        ++pings;
        ping_cv.notify_one();
        pong_cv.wait(lock, [&] { return pongs > 0; });
        --pongs;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    ping_cv.notify_one();
    other.join();
}
BENCHMARK(BM_SemaphorePingPong_OsThreadsCondvar)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    corvel::set_log_level(corvel::kLogError);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
