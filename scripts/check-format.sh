#!/usr/bin/env bash
# Checks that the C and C++ files the repository tracks are written in the
# house style (.clang-format; lib/zarp and kernel carry their own). Prints
# the files that are not, with the command that formats them.
set -euo pipefail
cd "$(dirname "$0")/.."

report=$(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run -Werror 2>&1 || true)
unformatted=$(grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" | cut -d: -f1 | sort -u || true)
if [[ -n "$unformatted" || "$report" == *"error:"* ]]; then
  echo "Not in the house style (clang-format -i FILE formats it):" >&2
  if [[ -n "$unformatted" ]]; then sed 's/^/  /' <<<"$unformatted" >&2; else echo "$report" >&2; fi
  exit 1
fi
echo "format: every C and C++ file is in the house style"
