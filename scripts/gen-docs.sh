#!/usr/bin/env bash
# Writes docs/driver-settings.md from the driver types' templates, as the library hands them out.
#   bash scripts/gen-docs.sh [BUILD_DIR]    (default: build; 4 build jobs, or CMAKE_BUILD_PARALLEL_LEVEL)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/job-count.sh
jobs=$(job_count 4)
build_dir=${1:-build}
[[ -f $build_dir/CMakeCache.txt ]] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target ostrel-driver-settings-page -j "$jobs" >/dev/null
"$build_dir/tools/ostrel-driver-settings-page" >docs/driver-settings.md.new
mv docs/driver-settings.md.new docs/driver-settings.md
echo "wrote docs/driver-settings.md"
