#!/usr/bin/env bash
# Installs what is missing, builds, runs the whole test suite and checks the installed package
# (scripts/check-install.sh); then the suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and every fuzz target for a bounded
# time. Exits non-zero when anything fails.
#   OSTREL_QUICK=1 bash scripts/test.sh    only the plain build, its tests and the package check
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the job count of every build, test run and the fuzzing
# (instead of what memory allows for builds and all cores for the rest).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/job-count.sh
bash scripts/setup.sh

cores=$(nproc)
# Sanitizer builds of the TLS/websocket sources take up to ~3.5 GB each: size the job count
# by memory as well as by cores.
mem_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$((mem_gb * 10 / 25))
((jobs <= cores)) || jobs=$cores
((jobs >= 1)) || jobs=1
jobs=$(job_count "$jobs")
test_jobs=$(job_count "$cores")
echo "test: ${cores} cores, ${mem_gb} GB available, ${jobs} build jobs, ${test_jobs} test jobs"

stage() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
stage "tests"
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 300)
stage "install, find_package and pkg-config hosts, public headers alone"
bash scripts/check-install.sh build

[ "${OSTREL_QUICK:-0}" = 1 ] && exit 0

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_ASAN=ON -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
stage "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$test_jobs" --timeout 600)

stage "ThreadSanitizer build"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TSAN=ON -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
stage "tests under ThreadSanitizer"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/../tests/tsan.supp" \
  ctest --output-on-failure -j "$test_jobs" --timeout 600)

stage "fuzzing"
bash scripts/fuzz.sh "${OSTREL_FUZZ_SECONDS:-120}"
stage "done"
