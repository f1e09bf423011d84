#!/usr/bin/env bash
# The main job: installs what is missing and builds the whole system. The
# service programs do not exist yet, so there is nothing to run: this builds
# the framework, its libraries and the co-processor simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${VELTRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_DIRS= >/dev/null
ninja -C "$build"
echo "Built everything in $build. The simulated device cannot run yet: no service program (zentrel, nubrix,"
echo "kormax, tolvex, sondrik) exists so far; only the framework, its libraries and the co-processor simulator do."
