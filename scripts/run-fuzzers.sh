#!/usr/bin/env bash
# Runs every fuzz target found in a fuzz build for a few seconds each; a crash,
# leak or timeout fails the run. Each target starts from its committed seed
# corpus (fuzz_seeds/<target>/ beside its source: valid inputs from the
# tests) as well as what earlier runs found; new finds go to the build's
# corpus, never into the seeds.
#
# A libFuzzer run is one process on one core, so as many targets run at once
# as there are cores (third argument, default nproc): each still has a core
# of its own for its seconds.
set -euo pipefail
build=$(cd "$1" && pwd)  # absolute: a target may change its working directory
seconds=${2:-10}
parallel=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

fuzz_one() {
  local target=$1 name corpus dir seeds=()
  name=$(basename "$target")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  while IFS= read -r dir; do seeds+=("$dir"); done < <(find "$root" -path "$root/build*" -prune -o \
      -type d -path "*/fuzz_seeds/$name" -print)
  echo "fuzz: $name (${seconds}s, ${#seeds[@]} seed corpus)"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"$build/fuzz-$name.log" 2>&1; then
    # One write, so that the report is not interleaved with the other runs'.
    printf 'fuzz: %s FAILED\n%s\n' "$name" "$(tail -40 "$build/fuzz-$name.log")"
    return 1
  fi
}

status=0
running=0
while IFS= read -r target; do
  if ((running >= parallel)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
