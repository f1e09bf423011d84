#!/usr/bin/python3
"""The whole simulated device's processor time per frame: scripts/run-device.sh
--all against the sum of its single-mode runs (record, --stream-rtmp,
--stream-srt), each run timed as a whole (the programs kormax starts, the
simulators, the generator and the peers: every process of the run is reaped
inside it), on 2 cores and on all of them (taskset), the runs of one core
count interleaved, each configuration repeated and its median taken. The
build step of the script is idle (the build is done first).

usage: bench/run_device_bench.py [--frames N] [--repeats N] [--size WxH]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODES = {"record": [], "rtmp": ["--stream-rtmp"], "srt": ["--stream-srt"], "all": ["--all"]}


def timed_run(cores, mode, frames, size, directory):
    """Processor seconds (user + system) of one run of the main job."""
    output = os.path.join(directory, mode)
    if mode != "all":
        output += {"record": ".h264", "rtmp": ".flv", "srt": ".ts"}[mode]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(["taskset", "-c", cores, os.path.join(ROOT, "scripts/run-device.sh"), *MODES[mode],
                           "--frames", str(frames), "--size", size, "--output", output],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"{mode} on cores {cores} failed:\n{done.stdout[-3000:]}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--size", default="1280x720")
    args = parser.parse_args()
    subprocess.run([os.path.join(ROOT, "scripts/install-deps.sh")], check=True)
    available = sorted(os.sched_getaffinity(0))
    configurations = [("2 cores", ",".join(map(str, available[:2]))),
                      (f"{len(available)} cores", ",".join(map(str, available)))]
    print(f"{args.frames} frames of {args.size} per output; {len(available)} cores available; "
          f"median of {args.repeats}")
    with tempfile.TemporaryDirectory(prefix="run-device-bench.") as directory:
        for label, cores in configurations:
            times = {mode: [] for mode in MODES}
            for _ in range(args.repeats):
                for mode in MODES:
                    times[mode].append(timed_run(cores, mode, args.frames, args.size, directory))
            median = {mode: statistics.median(values) for mode, values in times.items()}
            single = sum(median[mode] for mode in ("record", "rtmp", "srt"))
            for mode in MODES:
                print(f"{label}: {mode:6s} {median[mode]:7.2f} s CPU, "
                      f"{1000 * median[mode] / (args.frames * (3 if mode == 'all' else 1)):6.2f} ms per frame")
            print(f"{label}: --all / sum of the single modes: {median['all'] / single:.3f}")


if __name__ == "__main__":
    main()
