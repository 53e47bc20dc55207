#!/usr/bin/env bash
# Builds the library and runs the example host against a simulated vehicle.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ostrel-host
exec bash examples/run-demo.sh build
