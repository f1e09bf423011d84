#!/usr/bin/env bash
# Prints every source directory the build knows, so a fresh build never keeps
# a subset chosen earlier in its cache.
sed -n '/^set(VELTRA_ALL_DIRS/,/^)/p' "$(dirname "$0")/../CMakeLists.txt" | sed '1d;$d' | xargs | tr ' ' ';'
