#!/usr/bin/env bash
# Runs every fuzz target found in a fuzz build for a few seconds each; a crash,
# leak or timeout fails the run.
set -euo pipefail
build=$(cd "$1" && pwd)  # absolute: a target may change its working directory
seconds=${2:-10}
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz: $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$build/fuzz-$name.log"; status=1
  fi
done < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
exit $status
