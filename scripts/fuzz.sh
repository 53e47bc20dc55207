#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang in build-fuzz and runs each of them
# from its committed seed corpus for a bounded time.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS (default 60) is the wall time of the whole run: the targets run side by side, as many
# at a time as half the cores allow, and share it out. Exits non-zero when a target crashes,
# leaks or times out; the reproducer is left in build-fuzz/findings/<target>/.
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is both the build's job count and how many targets run at
# a time (instead of all cores and half of them).
# Longer runs: bash scripts/fuzz.sh 3600   (or one target: bash scripts/fuzz.sh 600 json_fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/job-count.sh
jobs=$(job_count "$(nproc)")
total=${1:-60}
shift || true
[[ "$total" =~ ^[0-9]+$ ]] && ((total > 0)) || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_FUZZ=ON \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target ostrel_fuzz

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||' | sort)
fi
slots=$(job_count $(($(nproc) / 2)))
((slots >= 1)) || slots=1
((slots <= ${#targets[@]})) || slots=${#targets[@]}
rounds=$(((${#targets[@]} + slots - 1) / slots))
per_target=$((total / rounds))
((per_target >= 5)) || per_target=5
echo "fuzz: ${#targets[@]} targets, ${slots} at a time, ${per_target} s each"

run_one() {
  local target=$1 work=build-fuzz/findings/$1
  rm -rf "$work" && mkdir -p "$work/corpus"
  # A working copy of the seeds, so the committed corpus stays small.
  [ -d "fuzz/corpus/$target" ] && cp -r "fuzz/corpus/$target/." "$work/corpus/"
  local dict=()
  case $target in
    engine_config_fuzz | vehicle_message_* | json_fuzz | pairing_file_fuzz) dict=(-dict=fuzz/dict/json.dict) ;;
    microhard_*) dict=(-dict=fuzz/dict/microhard.dict) ;;
  esac
  # The running master's own threads allocate and free while an input runs, which the per-input
  # leak check misreads; its leaks are looked for once, at exit.
  local leaks=1
  case $target in vehicle_message_*) leaks=0 ;; esac
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$target" -seed="$seed" -max_total_time="$per_target" -timeout=25 -rss_limit_mb=2048 \
    -max_len=16384 -detect_leaks="$leaks" -print_final_stats=1 -artifact_prefix="$work/" "${dict[@]}" "$work/corpus" \
    >"$work/log.txt" 2>&1; then
    echo "fuzz: $target clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" |
      grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $target FAILED; last lines of $work/log.txt:"
    tail -n 40 "$work/log.txt"
    return 1
  fi
}

# A fixed seed by default, so a CI run repeats the same exploration; OSTREL_FUZZ_SEED=0 draws one.
seed=${OSTREL_FUZZ_SEED:-1}
failed=0
pids=()
names=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  names+=("$target")
  if ((${#pids[@]} >= slots)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then
  echo "fuzz: at least one target failed"
  exit 1
fi
echo "fuzz: all targets clean"
