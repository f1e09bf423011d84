#!/usr/bin/env bash
# Checks the Python the repository tracks (tests, tools, benchmarks, the
# stand-ins) with flake8 under the project's settings (.flake8). Prints what
# it finds and fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z '*.py')
if ! flake8 "${files[@]}"; then
  echo "Python not clean (flake8 with .flake8's settings; the lines above say what to mend)" >&2
  exit 1
fi
echo "python: every Python file passes flake8"
