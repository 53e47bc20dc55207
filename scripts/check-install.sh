#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, as a host's developer would, and checks what
# lands there: only the public headers, each compiling alone with -std=c++17 -Wall -Wextra
# -Werror and refusing C++14 with its own message; the shared library with its SONAME links; the
# guide and the driver settings page under share/doc/ostrel-core-ground, as in the source tree;
# two tiny hosts (tests/install/consumer.cpp) built against the prefix and run, one found
# with find_package, one with pkg-config; and a host that uses the system's spdlog itself
# (tests/install/spdlog_host.cpp), whose own logging must stay as it set it. The version must be
# the same everywhere.
#   bash scripts/check-install.sh [BUILD_DIR]    (default: build, already built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-install: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The public headers, exactly those staged for the build tree's hosts.
installed=$(cd "$prefix/include" && find . -type f | sort)
staged=$(cd "$build/include" && find . -type f | sort)
[[ $installed == "$staged" ]] || fail "installed headers differ from the public ones:"$'\n'"$installed"
for header in $installed; do
  echo "#include <${header#./}>" | g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "${header#./} does not compile alone"
done
if errors=$(echo '#include <ostrel/ostrel_client.h>' | g++ -std=c++14 -fsyntax-only -I"$prefix/include" -x c++ - 2>&1); then
  fail "ostrel_client.h accepted C++14"
fi
grep -m1 'error' <<<"$errors" | grep -q 'needs C++17' || fail "C++14 is not refused first by the header's own message:"$'\n'"$errors"

# The library and its SONAME links, named by the package version.
library=$(find "$prefix" -name libostrel-core-ground.so)
[[ -n $library ]] || fail "no libostrel-core-ground.so installed"
libdir=$(dirname "$library")
export PKG_CONFIG_PATH=$libdir/pkgconfig
version=$(pkg-config --modversion ostrel-core-ground)
major=${version%%.*}
[[ -L $library && -L $libdir/libostrel-core-ground.so.$major && -f $libdir/libostrel-core-ground.so.$version &&
  ! -L $libdir/libostrel-core-ground.so.$version ]] || fail "the links of libostrel-core-ground.so.$version are missing"
readelf -d "$library" | grep -q "SONAME.*\[libostrel-core-ground.so.$major\]" || fail "the SONAME is not .so.$major"

# The host developer's pages, exactly the committed ones.
docdir=$prefix/share/doc/ostrel-core-ground
for page in guide.md driver-settings.md; do
  cmp -s "$docdir/$page" "$root/docs/$page" || fail "share/doc/ostrel-core-ground/$page is missing or differs from docs/$page"
done

# Hosts bind UDP port 29350: as root each runs in a network namespace of its own.
run_host() {
  if [[ $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

cmake -S "$root/tests/install" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
run_host "$work/cmake-host/consumer" "$work" || fail "the find_package host failed"
mkdir "$work/spdlog-host"
run_host "$work/cmake-host/spdlog_host" "$work/spdlog-host" || fail "the host with spdlog logging of its own failed"

# shellcheck disable=SC2046  # the flags are separate words
g++ -std=c++17 -Wall -Wextra -Werror -DEXPECTED_VERSION="\"$version\"" "$root/tests/install/consumer.cpp" \
  -o "$work/pkg-config-host" $(pkg-config --cflags --libs ostrel-core-ground)
LD_LIBRARY_PATH=$libdir run_host "$work/pkg-config-host" "$work" || fail "the pkg-config host failed"

echo "check-install: ostrel-core-ground $version installs and serves find_package and pkg-config hosts"
