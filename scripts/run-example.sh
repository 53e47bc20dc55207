#!/usr/bin/env bash
# Builds the library and runs the example host against a simulated vehicle. The build uses every
# core unless CMAKE_BUILD_PARALLEL_LEVEL gives a job count.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/job-count.sh
jobs=$(job_count "$(nproc)")
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target ostrel-host
exec bash examples/run-demo.sh build
