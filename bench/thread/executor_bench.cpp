// Executor round trip from a plain OS thread against the same hand-off done
// with a std::mutex and std::condition_variable between two OS threads, and
// WorkPool task throughput with 1 and 2 vCPUs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/common/alog.h"
#include "runtime/thread/executor.h"
#include "runtime/thread/bounded_queue.h"
#include "runtime/thread/thread-pool.h"

namespace {

// The caller is a plain OS thread: a trivial task, its result back.
void BM_ExecutorRoundTrip(benchmark::State& state) {
    corvel::Executor ex;
    long sum = 0;
    for (auto _ : state) {
        sum += ex.perform([] { return 1L; });
    }
    benchmark::DoNotOptimize(sum);
    state.SetLabel(corvel::thread_reuse_disabled() ? "fresh thread per task" : "pooled threads");
}
BENCHMARK(BM_ExecutorRoundTrip)->UseRealTime();

// The yardstick: one OS thread hands a trivial task to another and waits for
// its result.
void BM_MutexCondvarHandOff(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool has_task = false;
    bool has_result = false;
    bool stop = false;
    long result = 0;
    std::thread server([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return has_task || stop; });
            if (stop) {
                return;
            }
            has_task = false;
            result = 1;
            has_result = true;
            cv.notify_all();
        }
    });
    long sum = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        has_task = true;
        cv.notify_all();
        cv.wait(lock, [&] { return has_result; });
        has_result = false;
        sum += result;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    server.join();
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_MutexCondvarHandOff)->UseRealTime();

// Batches of trivial tasks submitted from a plain OS thread; one iteration
// is one batch, waited for. Args: vCPUs, thread mode.
void BM_WorkPoolThroughput(benchmark::State& state) {
    constexpr int kBatch = 1000;
    corvel::WorkPool pool(static_cast<uint32_t>(state.range(0)), corvel::EVENT_ENGINE_EPOLL, 0,
                          static_cast<int>(state.range(1)));
    struct Batch {
        std::atomic<int> m_left{0};
        corvel::detail::Completion* m_done = nullptr;
    } batch;
    auto task = [](void* p) {
        auto b = static_cast<Batch*>(p);
        if (b->m_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            b->m_done->post();
        }
    };
    for (auto _ : state) {
        corvel::detail::Completion done;
        batch.m_done = &done;
        batch.m_left.store(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            pool.async_call(task, &batch);
        }
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WorkPoolThroughput)
    ->ArgNames({"vcpus", "mode"})
    ->Args({1, corvel::kWorkPoolInline})
    ->Args({2, corvel::kWorkPoolInline})
    ->Args({1, corvel::kWorkPoolFreshThread})
    ->Args({2, corvel::kWorkPoolFreshThread})
    ->UseRealTime();

// After a WorkPool the process-wide no-reuse flag is set (its workers ask for
// it), as in the connector: every executor task gets a fresh runtime thread.
void BM_ExecutorRoundTripNoThreadReuse(benchmark::State& state) {
    corvel::CorvelOptions options;
    options.no_thread_reuse = 1;
    corvel::Executor ex(corvel::EVENT_ENGINE_EPOLL, 0, options);
    long sum = 0;
    for (auto _ : state) {
        sum += ex.perform([] { return 1L; });
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ExecutorRoundTripNoThreadReuse)->UseRealTime();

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
