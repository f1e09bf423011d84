#!/usr/bin/python3
"""A long run of the whole simulated device: scripts/run-device.sh --all for
about --minutes minutes, sampling every --interval seconds the resident
memory (VmRSS) and the open descriptors of every program of the device:
kormax and the programs it starts (zentrel, nubrix, tolvex, sondrik), the
co-processor's simulators (copro-sim on each channel, copro-device on the
video channel) and the firmware script. The programs are found as the
descendants of the run, by name, with the host's process ids.

Each run of a program (zentrel runs once per output; the others once per
boot) is judged within each phase of the run (the boot, then each output:
record, RTMP, SRT, the cloud's show), since a phase changes what a program
holds (the show opens the cloud's connections and nubrix's ZARP link).
The boot lasts until kormax answers the firmware. After the first minute
of a phase, its samples are cut in thirds: the program's memory is flat
when the median of the last third is within --tolerance (10 %) of the
first's, and its descriptors, which come and go with the work, must not
all stay above the first third's median through the last third: a
descriptor open for a moment (one sample, or a socket that comes and goes
half the time) does not fail a phase, one kept for good does (see
soak_judge.py). The buffers a program shares with the co-processor (DMA
and message buffers) are counted apart, since how many are out follows the
co-processor's pace: the fewest of the last third must not be above the
most of the first, as a buffer kept for good never comes back down. At the
end the run's own summary says whether every frame buffer and every buffer
of the other channels came back to the simulator.

Not part of the test suite: it takes as long as it is asked to.

usage: bench/run_device_soak.py [--minutes M] [--interval S] [--size WxH]
                                [--rate FPS] [--outputs N] [--samples FILE]
"""
import argparse
import csv
import os
import re
import subprocess
import sys
import tempfile
import time

from simdevice import paths
from simdevice.processes import (
    command_line, descendants, dma_buffer_descriptors, open_descriptors, resident_kb)
from soak_judge import judge

PROGRAMS = ("kormax", "zentrel", "nubrix", "tolvex", "sondrik", "copro-sim", "copro-device")


def label(argv):
    """The device program a command line runs, or None."""
    if not argv:
        return None
    program = os.path.basename(argv[0])
    if program in PROGRAMS:
        if program == "copro-sim":
            # One simulator per channel: named after the channel's socket.
            for word in argv:
                found = re.search(r"copro_comms_\w+", word)
                if found:
                    return f"copro-sim {found.group(0)[len('copro_comms_'):]}"
        return program
    scripts = {"nubrix_standin.py": "nubrix", "copro_firmware.py": "firmware"}
    if program.startswith("python"):
        for word in argv[1:3]:
            if os.path.basename(word) in scripts:
                return scripts[os.path.basename(word)]
    return None


def sample(pid):
    """(resident kB, open descriptors, of them DMA buffers) of a process, or
    None once it is gone."""
    try:
        return resident_kb(pid), open_descriptors(pid), dma_buffer_descriptors(pid)
    except (OSError, StopIteration):
        return None


# The run's lines that start each output, and the phase each starts. The
# first output is announced before the boot: it starts once the boot is
# done (kormax answers the firmware).
PHASE_LINES = (("Simulated device:", "encoded as", "record"), ("  to nginx's RTMP module", None, "rtmp"),
               ("  over SRT", None, "srt"), ("  over ZARP", None, "cloud"))
BOOTED = "  copro: kormax answers"


def phase_of(log_path):
    """The phase the run is in, from what it has written so far: "boot"
    until kormax answers, then the output announced last."""
    booted, announced = False, None
    try:
        with open(log_path, errors="replace") as log:
            for line in log:
                booted = booted or line.startswith(BOOTED)
                for start, inside, name in PHASE_LINES:
                    if line.startswith(start) and (inside is None or inside in line):
                        announced = name
    except OSError:
        pass
    return announced if booted and announced else "boot"


def by_phase(series):
    """One run's (phase, seconds, rss, fds, buffer fds) samples as {phase:
    [(seconds since the run's first sample in that phase, rss, fds, buffer
    fds)]}, in the order the phases came."""
    phases = {}
    for phase, seconds, *values in series:
        phases.setdefault(phase, []).append((seconds, *values))
    return {phase: [(seconds - samples[0][0], *values) for seconds, *values in samples]
            for phase, samples in phases.items()}


def report(label, pid, samples, args):
    """One line of the table: a run of a program within one phase; 1 when
    it failed."""
    verdict = judge(samples, args.settle, args.tolerance)
    if verdict is None:
        print(f"{label:30s} {pid:7d} {samples[-1][0]:7.0f}  (ran less than {args.settle:g} s: not judged)")
        return 0
    ok = verdict["flat"] and verdict["fds_ok"]
    print(f"{label:30s} {pid:7d} {verdict['span']:7.0f} {verdict['rss0'] / 1024:11.1f} "
          f"{verdict['rss_low'] / 1024:7.1f}..{verdict['rss_high'] / 1024:<7.1f} {100 * verdict['drift']:5.1f}% "
          f"{verdict['fds_first_median']:9g} {verdict['fds_last_fewest']:9g} "
          f"{verdict['buffers_most']:5d}/{verdict['buffers_fewest']:<5d} "
          + ("flat" if ok else ("RSS GROWS " if not verdict["flat"] else "") +
             ("DESCRIPTORS GROW" if not verdict["fds_ok"] else "")))
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--interval", type=float, default=5)
    parser.add_argument("--settle", type=float, default=60, help="seconds of a run before its reference sample")
    parser.add_argument("--tolerance", type=float, default=0.10)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--rate", type=int, default=30)
    parser.add_argument("--outputs", type=int, default=4,
                        help="outputs --all runs one after another (record, RTMP, SRT and the cloud)")
    parser.add_argument("--samples", help="CSV file for every sample")
    args = parser.parse_args()

    frames = int(args.minutes * 60 * args.rate / args.outputs)
    with tempfile.TemporaryDirectory(prefix="run-device-soak.") as directory:
        log_path = os.path.join(directory, "run-device.log")
        print(f"run-device.sh --all, {frames} frames of {args.size} at {args.rate} fps per output "
              f"({args.outputs} outputs, about {args.minutes:g} min); a sample every {args.interval:g} s",
              flush=True)
        with open(log_path, "w") as log:
            run = subprocess.Popen([paths.script(paths.SOURCE, "run_device"), "--all", "--frames", str(frames),
                                    "--size", args.size, "--rate", str(args.rate), "--output", directory],
                                   stdout=log, stderr=subprocess.STDOUT)
        # (label, pid) -> [(phase, seconds since the run's first sample, rss, fds)]
        runs = {}
        started = {}
        rows = []
        begin = time.monotonic()
        last_report = begin
        while run.poll() is None:
            now = time.monotonic()
            phase = phase_of(log_path)
            for pid in descendants(run.pid):
                name = label(command_line(pid))
                if name is None:
                    continue
                taken = sample(pid)
                if taken is None:
                    continue
                key = (name, pid)
                started.setdefault(key, now)
                runs.setdefault(key, []).append((phase, now - started[key], *taken))
                rows.append((round(now - begin, 1), phase, name, pid, *taken))
            if now - last_report >= 60:
                last_report = now
                live = sorted((key for key in runs if runs[key] and now - started[key] - runs[key][-1][1] < 1),
                              key=lambda key: key[0])
                print(f"{(now - begin) / 60:4.1f} min ({phase}): " + ", ".join(
                    f"{name} {runs[(name, pid)][-1][2] / 1024:.0f} MB/{runs[(name, pid)][-1][3]} fds"
                    for name, pid in live), flush=True)
            time.sleep(args.interval)
        elapsed = time.monotonic() - begin
        with open(log_path) as log:
            output = log.read()

    if args.samples:
        with open(args.samples, "w", newline="") as samples:
            writer = csv.writer(samples)
            writer.writerow(["seconds", "phase", "program", "pid", "rss_kb", "fds", "dma_buffer_fds"])
            writer.writerows(rows)

    print(f"\nrun-device.sh exited with status {run.returncode} after {elapsed / 60:.1f} min")
    print(f"{'program [phase]':30s} {'pid':>7s} {'span s':>7s} {'RSS 1st/3 MB':>11s} {'min..max MB':>15s} "
          f"{'drift':>6s} {'fds 1st/3':>9s} {'fds 3rd/3':>9s} {'DMA buffers':>11s}  "
          "verdict (fds, less the DMA buffers: "
          "median of the first third / fewest of the last; DMA buffers: most of the first / fewest of the last)")
    failures = 0
    for (name, pid), series in sorted(runs.items(), key=lambda item: (item[0][0], item[1][0][1])):
        for phase, samples in by_phase(series).items():
            failures += report(f"{name} [{phase}]", pid, samples, args)
    buffers = [line.strip() for line in output.splitlines() if re.search(r"buffers: |frame buffers:", line)]
    print("\nBuffers, as the simulators report them:")
    for line in buffers:
        print(f"  {line}")
    held = [line for line in buffers if "still held" in line]
    summary = [line for line in output.splitlines() if re.match(r"^(\w+: \d+ run|run-device: failed|ffprobe)", line)]
    print("\nThe run's summary:")
    for line in summary:
        print(f"  {line}")
    if run.returncode != 0:
        print(output[-4000:])
    ok = run.returncode == 0 and failures == 0 and not held and buffers
    print("\nsoak: " + ("every program flat, no descriptor growth, every buffer back" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
