# shellcheck shell=bash
# Sourced by the other scripts, not run: how many jobs they build, test and fuzz with.
# CMAKE_BUILD_PARALLEL_LEVEL (a positive number, the variable CMake itself reads) sets the count;
# unset or empty, each script keeps its own default.
#   jobs=$(job_count "$(nproc)")
job_count() {
  local level=${CMAKE_BUILD_PARALLEL_LEVEL:-}
  if [[ -z $level ]]; then
    echo "$1"
  elif [[ $level =~ ^[1-9][0-9]*$ ]]; then
    echo "$level"
  else
    echo "CMAKE_BUILD_PARALLEL_LEVEL must be a positive number, not \"$level\"" >&2
    return 1
  fi
}
