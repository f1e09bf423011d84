#!/usr/bin/env bash
# Runs every fuzz target found in a fuzz build for a few seconds each; a crash,
# leak or timeout fails the run. Each target starts from its committed seed
# corpus (fuzz_seeds/<target>/ beside its source: valid inputs from the
# tests) as well as what earlier runs found; new finds go to the build's
# corpus, never into the seeds.
set -euo pipefail
build=$(cd "$1" && pwd)  # absolute: a target may change its working directory
seconds=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  while IFS= read -r dir; do seeds+=("$dir"); done < <(find "$root" -path "$root/build*" -prune -o \
      -type d -path "*/fuzz_seeds/$name" -print)
  echo "fuzz: $name (${seconds}s, ${#seeds[@]} seed corpus)"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$build/fuzz-$name.log"; status=1
  fi
done < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
exit $status
