#!/usr/bin/python3
"""The whole simulated device's processor time per frame: scripts/run-device.sh
--all against the sum of its single-mode runs (record, --stream-rtmp,
--stream-srt, --cloud), each run timed as a whole (the programs kormax starts, the
simulators, the generator and the peers: every process of the run is reaped
inside it), on 2 cores and on all of them (taskset).

Each single-mode run boots the device once, --all boots it once for four
outputs, so the plain ratio credits --all with three boots. Every mode is
therefore also run with --boot-frames frames: its processor time is the cost
of a boot and a stop with (almost) no video, and the difference between the
two runs, divided by the difference in frames, is the cost of a frame with
the boot taken out on both sides. Every run of one core count is
interleaved with the others (mode by mode, long and short, repeat after
repeat), and the medians are reported.

Build first (ninja -C build): the timed runs leave the build as it is
(VELTRA_SKIP_BUILD=1), so no run pays for ninja's check.

usage: bench/run_device_bench.py [--frames N] [--boot-frames N] [--repeats N]
                                 [--size WxH] [--cores 2,all]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from simdevice import paths

MODES = {"record": [], "rtmp": ["--stream-rtmp"], "srt": ["--stream-srt"], "cloud": ["--cloud"], "all": ["--all"]}
SINGLE = ("record", "rtmp", "srt", "cloud")
OUTPUTS = {"record": 1, "rtmp": 1, "srt": 1, "cloud": 1, "all": 4}
FAILURES = []


def timed_run(cores, mode, frames, size, directory):
    """(processor seconds (user + system), wall seconds) of one run of the
    main job."""
    output = os.path.join(directory, mode)
    if mode != "all":
        output += {"record": ".h264", "rtmp": ".flv", "srt": ".ts", "cloud": ".h264"}[mode]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    done = subprocess.run(["taskset", "-c", cores, paths.script(paths.SOURCE, "run_device"), *MODES[mode],
                           "--frames", str(frames), "--size", size, "--output", output],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=dict(os.environ, VELTRA_SKIP_BUILD="1"))
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        # The processor time of a run whose output fell short of a check (a
        # frame dropped on a starved machine) is still the cost of that run;
        # it is counted and the failure is reported beside the figures.
        # The checks' own lines, not the simulator's status counters.
        failed = [line for line in done.stdout.splitlines()
                  if not line.lstrip().startswith("copro:")
                  and ("did not" in line or "Less than" in line or "failed" in line)]
        FAILURES.append(f"{mode} ({frames} frames) on cores {cores}: "
                        + ("; ".join(failed[-3:]) or f"exit {done.returncode}"))
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--boot-frames", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--cores", default="2,all", help="core counts to run on: numbers or all")
    args = parser.parse_args()
    if args.boot_frames >= args.frames:
        sys.exit("--boot-frames must be fewer than --frames")
    subprocess.run([os.path.join(paths.SOURCE, "scripts/install-deps.sh")], check=True)
    available = sorted(os.sched_getaffinity(0))
    configurations = []
    for count in args.cores.split(","):
        chosen = available if count == "all" else available[:int(count)]
        configurations.append((f"{len(chosen)} cores", ",".join(map(str, chosen))))
    print(f"{args.frames} frames of {args.size} per output (boot runs: {args.boot_frames}); "
          f"{len(available)} cores available; median of {args.repeats}", flush=True)
    lengths = (args.frames, args.boot_frames)
    with tempfile.TemporaryDirectory(prefix="run-device-bench.") as directory:
        for label, cores in configurations:
            cpu = {(mode, n): [] for mode in MODES for n in lengths}
            wall = {(mode, n): [] for mode in MODES for n in lengths}
            for _ in range(args.repeats):
                for mode in MODES:
                    for n in lengths:
                        used, took = timed_run(cores, mode, n, args.size, directory)
                        cpu[(mode, n)].append(used)
                        wall[(mode, n)].append(took)
            median = {key: statistics.median(values) for key, values in cpu.items()}
            median_wall = {key: statistics.median(values) for key, values in wall.items()}
            print(f"\n{label} (cores {cores}):")
            print(f"  {'mode':6s} {'CPU s':>8s} {'wall s':>7s} {'boot CPU s':>10s} {'boot wall s':>11s} "
                  f"{'ms/frame':>9s} {'ms/frame, boot out':>18s}")
            steady = {}
            for mode in MODES:
                frames_out = OUTPUTS[mode] * args.frames
                steady[mode] = median[(mode, args.frames)] - median[(mode, args.boot_frames)]
                print(f"  {mode:6s} {median[(mode, args.frames)]:8.2f} {median_wall[(mode, args.frames)]:7.1f} "
                      f"{median[(mode, args.boot_frames)]:10.2f} {median_wall[(mode, args.boot_frames)]:11.1f} "
                      f"{1000 * median[(mode, args.frames)] / frames_out:9.2f} "
                      f"{1000 * steady[mode] / (OUTPUTS[mode] * (args.frames - args.boot_frames)):18.2f}")
            single = sum(median[(mode, args.frames)] for mode in SINGLE)
            single_steady = sum(steady[mode] for mode in SINGLE)
            print(f"  --all / sum of the single modes: {median[('all', args.frames)] / single:.3f} as run "
                  f"(one boot against four), {steady['all'] / single_steady:.3f} with the boot taken out of both")
    if FAILURES:
        print(f"\n{len(FAILURES)} run(s) fell short of a check of the main job (their time is counted):")
        for failure in FAILURES:
            print("  " + failure)


if __name__ == "__main__":
    main()
