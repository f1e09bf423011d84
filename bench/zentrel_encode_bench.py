#!/usr/bin/python3
"""zentrel's own cost in the encode pipeline, over a whole run: the
simulated device (copro-device) sends ffmpeg's testsrc2 to a real zentrel
(type cp) in the sandbox, as scripts/run-device.sh does, while this script
samples zentrel's threads from /proc/<pid>/task/*/stat once a second.

Reported: processor time per frame of zentrel's own threads (main loop,
mailbox, service, the appsrc and output streaming threads), apart from the
threads that run the software encoder in place of the hardware one (the
encoder input queue's streaming thread and the encoder's worker threads,
which carry its name); resident memory and open descriptors at the start,
at the end and at their highest.

In the same run, gst-launch-1.0 encodes the same frames from a file with the
same encoder element and the settings zentrel printed for it, its threads
split the same way (the encoder runs behind its first queue). The two
alternate over --rounds rounds; each reports median [lowest-highest] over
the rounds. Both runs are long enough (--seconds) that either program's
start-up is noise next to the frames.

usage: zentrel_encode_bench.py [--build DIR] [--seconds N] [--size WxH]
                               [--codec h264|h265] [--rate FPS] [--rounds N]
"""
import argparse
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from simdevice import camera, gst, programs
from simdevice.scratch import sandboxed, scratch_directory

# Threads whose time is the software encoder's: on the device this work is
# the hardware encoder's.
ENCODER_THREADS = ("encInQueue:src",)
# gst-launch's: the streaming thread of its first queue, in front of the encoder.
LAUNCH_ENCODER_THREADS = ("queue0:src",)
TICK = os.sysconf("SC_CLK_TCK")
# Settings of zentrel's codec printout that the encoder element takes as
# properties of the same name.
PRINTED_PROPERTIES = ("gop-length", "b-frames", "periodicity-idr", "quant-i-frames", "min-qp", "max-qp",
                      "num-slices")


def find_zentrel(work):
    """The host pid of the zentrel running in the given directory."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as comm:
                if comm.read().strip() != "zentrel":
                    continue
            if os.readlink(f"/proc/{entry}/cwd") == work:
                return int(entry)
        except OSError:
            continue
    return None


def sample(pid, threads):
    """Updates threads {tid: (name, ticks)}; returns (rss_kb, fds)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        threads[tid] = (name, int(fields[11]) + int(fields[12]))  # utime + stime
    rss = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def split(threads, encoder_threads):
    """(own, encoder) seconds of sampled threads."""
    encoder = sum(t for name, t in threads.values() if name in encoder_threads) / TICK
    return sum(t for _, t in threads.values()) / TICK - encoder, encoder


def describe(values):
    return f"{statistics.median(values):7.3f} [{min(values):.3f}-{max(values):.3f}]"


def run_zentrel(args, build, scratch, frames_file, width, height, stride, lines, separation, env):
    """One run: (frames out, own s, encoder s, threads by name, memory samples, zentrel's output)."""
    work = os.path.join(scratch, "work")
    shutil.rmtree(os.path.join(scratch, "dev"), ignore_errors=True)
    os.makedirs(os.path.join(scratch, "dev"))
    os.makedirs(work, exist_ok=True)
    with open(frames_file, "rb") as frames_in, contextlib.ExitStack() as pieces:
        device = pieces.enter_context(camera.copro_device(
            build, os.path.join(scratch, "dev/copro_comms_data"), width, height, args.rate, "--output",
            os.path.join(scratch, "out.bin"), "--quiet", stride=stride, plane_lines=lines, stdin=frames_in))
        while not os.path.exists(os.path.join(scratch, "dev/copro_comms_data")):
            time.sleep(0.05)
        zentrel, zentrel_out = pieces.enter_context(programs.start(
            build, "zentrel", "--verbose", "--type=cp", f"--width={width}", f"--height={height}",
            f"--framerate={args.rate}", "--buffer-format=nv12", f"--stride={stride}",
            f"--plane-separation={separation}", f"--{args.codec}", cwd=work, env=env,
            command_prefix=sandboxed(build, scratch, [])))
        pid = None
        while pid is None and zentrel.poll() is None:
            pid = find_zentrel(work)
            time.sleep(0.02)
        threads = {}
        memory = []
        started = time.monotonic()
        while pid and os.path.exists(f"/proc/{pid}/task"):
            try:
                memory.append((time.monotonic() - started,) + sample(pid, threads))
            except (OSError, ValueError):
                break
            time.sleep(1)
        zentrel.wait()
        summary = device.communicate()[0]
        printed = zentrel_out.drain()
    out = None
    for line in summary.splitlines():
        if line.startswith("frames in:"):
            out = int(line.split(",")[1].split(":")[1])
    own, encoder = split(threads, ENCODER_THREADS)
    return out, own, encoder, threads, memory, summary, printed


def launch_encoder(codec, printed):
    """The encoder element with the settings zentrel printed for it."""
    element = "omxh264enc" if codec == "h264" else "omxh265enc"
    properties = []
    bitrate = re.search(r"^ bitrate=(\d+)", printed, re.M)
    if bitrate:
        properties.append(f"target-bitrate={bitrate.group(1)}")
    for name in PRINTED_PROPERTIES:
        found = re.search(rf"^ {name}=(\d+)", printed, re.M)
        if found:
            properties.append(f"{name}={found.group(1)}")
    return " ".join([element] + properties), len(properties) > 0


def run_launch(frames_file, width, height, rate, encoder, env, scratch):
    """gst-launch-1.0 on the frames: (own s, encoder s, exit status), sampled as zentrel is."""
    description = (f"filesrc location={frames_file} blocksize={width * height * 3 // 2} ! rawvideoparse format=nv12 "
                   f"width={width} height={height} framerate={rate}/1 ! queue ! {encoder} ! fakesink sync=false")
    launch = subprocess.Popen(["gst-launch-1.0", "-q"] + description.split(), cwd=scratch, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    threads = {}
    while launch.poll() is None:
        try:
            sample(launch.pid, threads)
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    own, encoder = split(threads, LAUNCH_ENCODER_THREADS)
    return own, encoder, launch.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--codec", default="h264", choices=("h264", "h265"))
    parser.add_argument("--rate", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    width, height = (int(v) for v in args.size.split("x"))
    frames = args.seconds * args.rate
    stride = 1024
    while stride < width:
        stride *= 2
    lines, separation = (1088, "hd") if height <= 1088 else (2176, "4k")

    env = gst.plugin_env(build, ("gst-omx",))
    env["GST_REGISTRY_UPDATE"] = "yes"
    zentrel_rows, launch_rows = [], []
    ok = True
    with scratch_directory("zentrel-bench.", mode=0o755) as scratch:
        frames_file = os.path.join(scratch, "frames.nv12")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size={args.size}:rate={args.rate}", "-frames:v", str(frames), "-pix_fmt", "nv12",
                        "-f", "rawvideo", frames_file], check=True)
        encoder = None
        for round_index in range(args.rounds):
            # zentrel goes first in the first round: its printout gives the peer its settings.
            order = ("zentrel", "launch") if round_index % 2 == 0 else ("launch", "zentrel")
            for side in order:
                if side == "zentrel":
                    out, own, enc, threads, memory, summary, printed = run_zentrel(
                        args, build, scratch, frames_file, width, height, stride, lines, separation, env)
                    ok = ok and out == frames
                    zentrel_rows.append((1000 * own / max(out or 1, 1), 1000 * enc / max(out or 1, 1)))
                    if encoder is None:
                        encoder, matched = launch_encoder(args.codec, printed)
                else:
                    own, enc, status = run_launch(frames_file, width, height, args.rate, encoder, env, scratch)
                    ok = ok and status == 0
                    launch_rows.append((1000 * own / frames, 1000 * enc / frames))

    by_name = {}
    for name, ticks in threads.values():
        by_name[name] = by_name.get(name, 0) + ticks / TICK
    print(f"zentrel encode pipeline, {args.size} NV12 -> {args.codec}, {args.rate} fps, {frames} frames "
          f"({args.seconds} s), {len(os.sched_getaffinity(0))} cores, {args.rounds} alternating rounds; "
          "ms of processor time per frame, median [lowest-highest]")
    print(summary.strip())
    print(f"gst-launch-1.0 peer: filesrc ! rawvideoparse ! queue ! {encoder}"
          + ("" if matched else " (zentrel printed no settings: the element's defaults)"))
    print(f"zentrel        own threads {describe([r[0] for r in zentrel_rows])}"
          f"  encoder threads {describe([r[1] for r in zentrel_rows])}")
    print(f"gst-launch-1.0 own threads {describe([r[0] for r in launch_rows])}"
          f"  encoder threads {describe([r[1] for r in launch_rows])}")
    print(f"zentrel / gst-launch-1.0, all threads: "
          f"{describe([(z[0] + z[1]) / max(g[0] + g[1], 1e-9) for z, g in zip(zentrel_rows, launch_rows)])}")
    print("zentrel's threads of the last round:")
    for name, seconds in sorted(by_name.items(), key=lambda item: -item[1]):
        print(f"  {name:20s} {seconds:8.2f} s")
    if memory:
        rss = [m[1] for m in memory]
        fds = [m[2] for m in memory]
        # The first seconds are start-up; steady state from the tenth sample.
        steady = memory[min(10, len(memory) - 1):]
        print(f"RSS kB: start {rss[0]}, after 10 s {steady[0][1]}, end {rss[-1]}, max {max(rss)}")
        print(f"descriptors: start {fds[0]}, after 10 s {steady[0][2]}, end {fds[-1]}, max {max(fds)}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
