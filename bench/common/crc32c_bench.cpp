// CRC-32C throughput of the SSE4.2 and table implementations, next to a plain
// memcpy of the same buffer as the memory-bandwidth yardstick. Rates are in
// GB/s (10^9 bytes); a summary at the end gives each path's ratio to memcpy.
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/common/crc32c.h"

namespace {

// 4 KiB (a page), 64 KiB (L1/L2), 1 MiB (L2/L3), 64 MiB (beyond cache).
const std::vector<int64_t> kSizes = {4 << 10, 64 << 10, 1 << 20, 64 << 20};

std::vector<uint8_t> make_buffer(size_t size) {
    std::vector<uint8_t> buf(size);
    for (size_t i = 0; i < size; ++i) {
        buf[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    }
    return buf;
}

void set_rate(benchmark::State& state, size_t size) {
    // Bytes per iteration times the iteration count. kIsRate divides the total by elapsed time,
    // and kIs1000 scales by 1000 rather than 1024, which matches the GB/s label.
    double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
    state.counters["GB/s"] =
        benchmark::Counter(bytes, benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

template <uint32_t (*Extend)(const void*, size_t, uint32_t)>
void bm_crc32c(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    auto buf = make_buffer(size);
    // Each call's result seeds the next, so every iteration depends on the one before and the
    // calls cannot be merged or hoisted out of the loop.
    uint32_t crc = ~0u;
    for (auto _ : state) {
        crc = Extend(buf.data(), size, crc);
        benchmark::DoNotOptimize(crc);
    }
    set_rate(state, size);
}

void bm_memcpy(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    auto src = make_buffer(size);
    std::vector<uint8_t> dst(size, 0);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), size);
        // DoNotOptimize on the destination and ClobberMemory together make the copied bytes count
        // as observed, so the memcpy is not dropped as a dead store.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_rate(state, size);
}

void register_all() {
    for (int64_t size : kSizes) {
        // The hardware path is registered only when the runtime check reports support. Without it,
        // Finalize reads a default-inserted 0 for crc32c_hw, and its ratio column prints 0.
        if (corvel::detail::crc32c_hw_available()) {
            benchmark::RegisterBenchmark("crc32c_hw", bm_crc32c<corvel::detail::crc32c_extend_hw>)
                ->Arg(size);
        }
        benchmark::RegisterBenchmark("crc32c_table", bm_crc32c<corvel::detail::crc32c_extend_sw>)
            ->Arg(size);
        benchmark::RegisterBenchmark("memcpy", bm_memcpy)->Arg(size);
    }
}

// The console table, then per size each CRC path's rate against memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto& run : runs) {
            // Every run's GB/s counter is collected for the summary; runs without that counter are
            // skipped.
            auto it = run.counters.find("GB/s");
            // With repetitions, the mean stands for the size.
            bool wanted = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
            if (it == run.counters.end() || !wanted) {
                continue;
            }
            // Keyed by the argument string and then the benchmark name. Finalize looks sizes up
            // with std::to_string(size), so these keys must match that decimal form. A later run
            // for the same pair overwrites an earlier one.
            m_rates[run.run_name.args][run.run_name.function_name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%10s %12s %12s %12s %14s %14s\n", "bytes", "hw GB/s", "table GB/s",
                    "memcpy GB/s", "memcpy/hw", "memcpy/table");
        for (int64_t size : kSizes) {
            auto& r = m_rates[std::to_string(size)];
            // Stored rates are bytes per second, so dividing by 1e9 gives GB/s. A missing entry
            // reads as 0, and each ratio then prints 0.0 instead of dividing by zero.
            double hw = r["crc32c_hw"] / 1e9, table = r["crc32c_table"] / 1e9,
                   mem = r["memcpy"] / 1e9;
            std::printf("%10lld %12.2f %12.2f %12.2f %14.2f %14.2f\n", static_cast<long long>(size),
                        hw, table, mem, hw > 0 ? mem / hw : 0.0, table > 0 ? mem / table : 0.0);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program with status 1 before anything is registered.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    register_all();
    // Colour output is used only when stdout is a terminal.
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                 : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
