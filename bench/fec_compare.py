#!/usr/bin/python3
"""The fountain code against libcm256cc, side by side: runs zarp_fec_bench
with its benchmarks interleaved in a random order for a number of
repetitions, and prints per block size the median wall and processor time
of each code's encode and decode, the spread (lowest and highest of the
repetitions) and the speed of LT relative to cm256 (cm256 time / LT time,
so above 1 means LT is faster). Both codes run at the same overhead and
loss (see zarp_fec_bench.cpp). A benchmark that reports an error, or a
decode that did not complete every block it was given (its "completed"
counter below 1), gives its pair no row: the failure is printed instead and
the script exits 1. So does zarp_fec_bench itself when it is missing, exits
with an error or is killed: no row, a line naming it with its status and
its last lines.

usage: fec_compare.py [--bench PATH] [--repetitions N] [--min-time S]
       taskset -c 0,1 fec_compare.py ...   (pinned to two cores)
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys

# What is compared, the LT and cm256 benchmarks, and the block sizes.
PAIRS = (("encode", "BM_LtEncode", "BM_Cm256Encode", ("43008", "1048576")),
         ("decode", "BM_LtDecode10", "BM_Cm256Decode10", ("43008", "1048576")),
         ("decode, first block of its size", "BM_LtDecode10Unkept", "BM_Cm256Decode10", ("44032", "1049600")))


def failure(b):
    """Why a benchmark's run does not count, or None."""
    if b.get("error_occurred"):
        return f"error: {b.get('error_message', '?')}"
    if b.get("completed", 1.0) < 1.0:
        return f"completed {b['completed']:.3f} of its blocks"
    return None


class Failed(Exception):
    """The benchmark program failed: no row at all."""


def ended(returncode):
    """Its exit status, or the signal that killed it."""
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def run(bench, repetitions, min_time):
    """{name: {"real": [us], "cpu": [us]}}, {name: why it failed}."""
    filt = "|".join(f"{name}/{size}/" for _, lt, cm, sizes in PAIRS for name in (lt, cm) for size in sizes)
    try:
        done = subprocess.run(
            [bench, "--benchmark_filter=" + filt, "--benchmark_format=json",
             f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
             f"--benchmark_min_time={min_time}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except OSError as error:
        raise Failed(f"{bench} could not be run: {error.strerror}")
    said = " | ".join(done.stderr.splitlines()[-3:])
    said = f"; its last lines: {said}" if said else ""
    if done.returncode != 0:
        raise Failed(f"{bench} ended ({ended(done.returncode)}){said}")
    try:
        benchmarks = json.loads(done.stdout)["benchmarks"]
    except (ValueError, KeyError, TypeError):
        raise Failed(f"{bench} exited 0 without its JSON report{said}")
    runs, failed = {}, {}
    for b in benchmarks:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("/real_time", "")
        why = failure(b)
        if why:
            failed.setdefault(name, why)
            continue
        runs.setdefault(name, {"real": [], "cpu": []})
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        runs[name]["real"].append(b["real_time"] * scale)
        runs[name]["cpu"].append(b["cpu_time"] * scale)
    return runs, failed


def describe(values):
    return f"{statistics.median(values):10.1f} [{min(values):.1f}-{max(values):.1f}]"


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "bench", "zarp_fec_bench"))
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--min-time", default="0.2")
    args = parser.parse_args()
    try:
        runs, failed = run(args.bench, args.repetitions, args.min_time)
    except Failed as failure:
        print(f"fec_compare: no row: {failure}", file=sys.stderr)
        return 1
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores usable, {args.repetitions} interleaved repetitions; times in microseconds,"
          " median [lowest-highest]")
    result = 0
    for what, lt, cm, sizes in PAIRS:
        for size in sizes:
            a, b = runs.get(f"{lt}/{size}"), runs.get(f"{cm}/{size}")
            why = [f"{name}/{size}: {failed[f'{name}/{size}']}" for name in (lt, cm) if f"{name}/{size}" in failed]
            why += [f"{name}/{size}: no run" for name, got in ((lt, a), (cm, b)) if not got and not why]
            if why:
                print(f"{what} {int(size) // 1024} KB: no row: {'; '.join(why)}", file=sys.stderr)
                result = 1
                continue
            print(f"{what} {int(size) // 1024} KB")
            for clock in ("real", "cpu"):
                ratio = statistics.median(b[clock]) / statistics.median(a[clock])
                print(f"  {clock:4} LT {describe(a[clock])}  cm256 {describe(b[clock])}  LT speed {ratio:.2f}x cm256")
    return result


if __name__ == "__main__":
    sys.exit(main())
