#!/usr/bin/python3
"""A long run of the whole simulated device: scripts/run-device.sh --all for
about --minutes minutes, sampling every --interval seconds the resident
memory (VmRSS) and the open descriptors of every program of the device:
kormax and the programs it starts (zentrel, nubrix, tolvex, sondrik), the
co-processor's simulators (copro-sim on each channel, copro-device on the
video channel) and the firmware script. The programs are found as the
descendants of the run, by name, with the host's process ids.

Each run of a program (zentrel runs once per output; the others once per
boot) is judged on its own: its memory after the first minute of that run
is the reference, and the run is flat when every later sample stays within
--tolerance (10 %) of it; its descriptors, which come and go with the work,
must not reach more in the last third of the run than in the first. At the end the run's own summary says whether every frame
buffer and every buffer of the other channels came back to the simulator.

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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ("kormax", "zentrel", "nubrix", "tolvex", "sondrik", "copro-sim", "copro-device")


def processes():
    """Process id to (parent id, command line) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                # The name may hold blanks and parentheses: the fields
                # after it start past the last ')'.
                fields = stat.read().rsplit(b")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                argv = [part.decode(errors="replace") for part in cmdline.read().split(b"\0") if part]
        except OSError:
            continue
        table[int(entry)] = (int(fields[1]), argv)
    return table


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


def descendants(root, table):
    children = {}
    for pid, (parent, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def sample(pid):
    """(resident kB, open descriptors) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration):
        return None
    return rss, fds


def judge(series, settle, tolerance):
    """The verdict on one run of one program from its (seconds, rss, fds)
    samples, seconds counted from the run's first sample."""
    settled = [row for row in series if row[0] >= settle]
    if len(settled) < 2:
        return None
    _, rss0, _ = settled[0]
    rss_low = min(row[1] for row in settled)
    rss_high = max(row[1] for row in settled)
    # Descriptors come and go with the work (a socket, a buffer in flight):
    # growth is the last third of the run holding more than the first.
    third = max(1, len(settled) // 3)
    fds0 = max(row[2] for row in settled[:third])
    fds_high = max(row[2] for row in settled[-third:])
    drift = max(abs(rss_high - rss0), abs(rss0 - rss_low)) / rss0
    return {
        "rss0": rss0, "rss_low": rss_low, "rss_high": rss_high, "rss_last": settled[-1][1],
        "drift": drift, "flat": drift <= tolerance,
        "fds0": fds0, "fds_high": fds_high, "fds_last": settled[-1][2], "fds_ok": fds_high <= fds0,
        "span": settled[-1][0] - settled[0][0],
    }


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
            run = subprocess.Popen([os.path.join(ROOT, "scripts/run-device.sh"), "--all", "--frames", str(frames),
                                    "--size", args.size, "--rate", str(args.rate), "--output", directory],
                                   stdout=log, stderr=subprocess.STDOUT)
        # (label, pid) -> [(seconds since the run's first sample, rss, fds)]
        runs = {}
        started = {}
        rows = []
        begin = time.monotonic()
        last_report = begin
        while run.poll() is None:
            now = time.monotonic()
            table = processes()
            for pid in descendants(run.pid, table):
                name = label(table[pid][1])
                if name is None:
                    continue
                taken = sample(pid)
                if taken is None:
                    continue
                key = (name, pid)
                started.setdefault(key, now)
                runs.setdefault(key, []).append((now - started[key], *taken))
                rows.append((round(now - begin, 1), name, pid, *taken))
            if now - last_report >= 60:
                last_report = now
                live = sorted((key for key in runs if runs[key] and now - started[key] - runs[key][-1][0] < 1),
                              key=lambda key: key[0])
                print(f"{(now - begin) / 60:4.1f} min: " + ", ".join(
                    f"{name} {runs[(name, pid)][-1][1] / 1024:.0f} MB/{runs[(name, pid)][-1][2]} fds"
                    for name, pid in live), flush=True)
            time.sleep(args.interval)
        elapsed = time.monotonic() - begin
        with open(log_path) as log:
            output = log.read()

    if args.samples:
        with open(args.samples, "w", newline="") as samples:
            writer = csv.writer(samples)
            writer.writerow(["seconds", "program", "pid", "rss_kb", "fds"])
            writer.writerows(rows)

    print(f"\nrun-device.sh exited with status {run.returncode} after {elapsed / 60:.1f} min")
    print(f"{'program':22s} {'pid':>7s} {'span s':>7s} {'RSS@1min MB':>11s} {'min..max MB':>15s} "
          f"{'drift':>6s} {'fds 1st/3':>9s} {'fds 3rd/3':>9s}  verdict")
    failures = 0
    for (name, pid), series in sorted(runs.items(), key=lambda item: (item[0][0], item[1][0][0])):
        verdict = judge(series, args.settle, args.tolerance)
        if verdict is None:
            print(f"{name:22s} {pid:7d} {series[-1][0]:7.0f}  (ran less than {args.settle:g} s: not judged)")
            continue
        ok = verdict["flat"] and verdict["fds_ok"]
        failures += not ok
        print(f"{name:22s} {pid:7d} {verdict['span']:7.0f} {verdict['rss0'] / 1024:11.1f} "
              f"{verdict['rss_low'] / 1024:7.1f}..{verdict['rss_high'] / 1024:<7.1f} {100 * verdict['drift']:5.1f}% "
              f"{verdict['fds0']:9d} {verdict['fds_high']:9d}  "
              + ("flat" if ok else ("RSS GROWS " if not verdict["flat"] else "") +
                 ("DESCRIPTORS GROW" if not verdict["fds_ok"] else "")))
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
