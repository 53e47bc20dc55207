#!/usr/bin/env bash
# Builds the benchmarks (bench/*_bench.cpp) in Release in build-bench and runs them. Every figure
# is reported beside a baseline measured in the same run (a bare UDP echo or responder, the
# message work alone), since these machines are shared and noisy: compare ratios, not times.
#   bash scripts/bench.sh            # all of them; the idle cost takes two 60 s windows
#   bash scripts/bench.sh status     # one of them: status, cipher, lifecycle or idle
# Run as root: each benchmark moves into a network namespace of its own. The build uses every
# core unless CMAKE_BUILD_PARALLEL_LEVEL gives a job count.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/job-count.sh
jobs=$(job_count "$(nproc)")
bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_BENCH=ON -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$jobs" --target status_roundtrip_bench cipher_bench engine_lifecycle_bench \
  idle_cost_bench

which=("$@")
((${#which[@]})) || which=(status cipher lifecycle idle)
for name in "${which[@]}"; do
  case "$name" in
    status) build-bench/bench/status_roundtrip_bench --benchmark_min_time=2 ;;
    cipher) build-bench/bench/cipher_bench ;;
    lifecycle) build-bench/bench/engine_lifecycle_bench ;;
    idle) build-bench/bench/idle_cost_bench ;;
    *) echo "unknown benchmark: $name (status, cipher, lifecycle, idle)" >&2; exit 2 ;;
  esac
done
