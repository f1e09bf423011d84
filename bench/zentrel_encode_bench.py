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

usage: zentrel_encode_bench.py [--build DIR] [--seconds N] [--size WxH]
                               [--codec h264|h265] [--rate FPS]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Threads whose time is the software encoder's: on the device this work is
# the hardware encoder's.
ENCODER_THREADS = ("encInQueue:src",)
TICK = os.sysconf("SC_CLK_TCK")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--codec", default="h264", choices=("h264", "h265"))
    parser.add_argument("--rate", type=int, default=30)
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    width, height = (int(v) for v in args.size.split("x"))
    frames = args.seconds * args.rate
    stride = 1024
    while stride < width:
        stride *= 2
    lines, separation = (1088, "hd") if height <= 1088 else (2176, "4k")

    scratch = tempfile.mkdtemp(prefix="zentrel-bench.")
    os.chmod(scratch, 0o755)
    work = os.path.join(scratch, "work")
    os.makedirs(os.path.join(scratch, "dev"))
    os.makedirs(work)
    env = dict(os.environ, GST_PLUGIN_PATH=os.path.join(build, "platform/gst-omx"),
               GST_REGISTRY=os.path.join(build, "gst-registry.bin"), GST_REGISTRY_UPDATE="yes")
    try:
        generator = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={args.size}:rate={args.rate}",
             "-frames:v", str(frames), "-pix_fmt", "nv12", "-f", "rawvideo", "-"], stdout=subprocess.PIPE)
        device = subprocess.Popen(
            [os.path.join(build, "platform/device/copro-device"), "--socket",
             os.path.join(scratch, "dev/copro_comms_data"), "--output", os.path.join(scratch, "out.bin"),
             "--width", str(width), "--height", str(height), "--format", "nv12", "--stride", str(stride),
             "--plane-lines", str(lines), "--rate", str(args.rate), "--quiet"],
            stdin=generator.stdout, stdout=subprocess.PIPE, text=True)
        generator.stdout.close()
        while not os.path.exists(os.path.join(scratch, "dev/copro_comms_data")):
            time.sleep(0.05)
        zentrel = subprocess.Popen(
            [os.path.join(build, "tests/sandbox/sandbox"), scratch, "--", os.path.join(build, "components/zentrel/zentrel"),
             "--verbose", "--type=cp", f"--width={width}", f"--height={height}", f"--framerate={args.rate}",
             "--buffer-format=nv12", f"--stride={stride}", f"--plane-separation={separation}", f"--{args.codec}"],
            cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    out = frames
    for line in summary.splitlines():
        if line.startswith("frames in:"):
            out = int(line.split(",")[1].split(":")[1])
    own = sum(t for name, t in threads.values() if name not in ENCODER_THREADS) / TICK
    encoder = sum(t for name, t in threads.values() if name in ENCODER_THREADS) / TICK
    by_name = {}
    for name, ticks in threads.values():
        by_name[name] = by_name.get(name, 0) + ticks / TICK
    print(f"zentrel encode pipeline, {args.size} NV12 -> {args.codec}, {args.rate} fps, {frames} frames "
          f"({args.seconds} s), {os.cpu_count()} cores")
    print(summary.strip())
    print(f"zentrel's own threads: {own:.2f} s processor time, {1000 * own / max(out, 1):.3f} ms per frame")
    print(f"software encoder threads (excluded): {encoder:.2f} s, {1000 * encoder / max(out, 1):.3f} ms per frame")
    for name, seconds in sorted(by_name.items(), key=lambda item: -item[1]):
        print(f"  {name:20s} {seconds:8.2f} s")
    if memory:
        rss = [m[1] for m in memory]
        fds = [m[2] for m in memory]
        # The first seconds are start-up; steady state from the tenth sample.
        steady = memory[min(10, len(memory) - 1):]
        print(f"RSS kB: start {rss[0]}, after 10 s {steady[0][1]}, end {rss[-1]}, max {max(rss)}")
        print(f"descriptors: start {fds[0]}, after 10 s {steady[0][2]}, end {fds[-1]}, max {max(fds)}")
    return 0 if out == frames else 1


if __name__ == "__main__":
    sys.exit(main())
