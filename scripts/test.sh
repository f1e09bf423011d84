#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then
# builds the fuzz targets with clang and runs each one briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The machine as the tests found it, after the install: at the end, however
# the run ends, its zone, clock, /etc, /var/nonvolatile and system logs are
# compared with it, and a change fails the run.
host_state=$(mktemp)
/usr/bin/python3 tests/system/host_state.py save "$host_state"
check_host() {
  local status=$?
  /usr/bin/python3 tests/system/host_state.py check "$host_state" || status=1
  rm -f "$host_state"
  exit "$status"
}
trap check_host EXIT

# Every C and C++ file in the house style (.clang-format), and every Python
# file clean under flake8 (.flake8), before anything builds.
scripts/check-format.sh
scripts/check-python.sh

# ccache hits across clones of the same tree wherever they are: paths under
# the root are hashed relative to the build directory and the build
# directory itself is not hashed (log lines name files relative to the root
# either way: -fmacro-prefix-map).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

jobs=$(nproc)
build=${VELTRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_DIRS= >/dev/null
ninja -C "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

# The kernel modules: the kernel's checkpatch on their sources, then the
# modules in an emulated arm64 guest; the guest script prints its time.
kernel/checkpatch.sh
VELTRA_BUILD_DIR="$build" kernel/run-guest-tests.sh "$build/kernel"

fuzz=${VELTRA_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_FUZZ=ON \
  -DVELTRA_DIRS= >/dev/null
ninja -C "$fuzz" -j "$jobs"
scripts/run-fuzzers.sh "$fuzz" "${VELTRA_FUZZ_SECONDS:-10}"
