// What a library log call costs when its level filters it out (the common case: debug lines at
// the default level info), on one thread and on several at once, against the baseline of a
// loop that only reads a shared atomic. Read the ratios, not the times.

#include <benchmark/benchmark.h>

#include <atomic>

#include "utility/log.h"
#include "utility/logging.h"

namespace {

std::atomic<int> shared_value{2};

// One shared atomic read per iteration: what a level check cannot do without.
void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shared_value.load(std::memory_order_relaxed) > 1);
}
BENCHMARK(BM_Baseline)->Threads(1)->Threads(4);

void BM_FilteredLogCall(benchmark::State& state) {
  if (state.thread_index() == 0) utility::logging::set_log_level(utility::logging::LogLevel::INFO);
  for (auto _ : state) {
    LOG_DEBUG("filtered out {}", shared_value.load(std::memory_order_relaxed));
  }
}
BENCHMARK(BM_FilteredLogCall)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
