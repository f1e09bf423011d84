#!/usr/bin/python3
"""zentrel's processor time per frame while it streams RTMP, against
gst-launch-1.0 running the same elements with the same settings, in the same
run: both stream 1080p30 from the test pattern (H.264 through the codec
stand-in) with the test audio (AAC through the "faac" stand-in) into flvmux
and rtmp2sink, to nginx's RTMP module on a private loopback port. Each
program's processor time (user + system, per thread from
/proc/<pid>/task/*/stat) is sampled over the same windows after a warm-up
(so neither is charged its start); live sources make the frame count the
window times the frame rate. Reported per window and as median [lowest-
highest] over the windows: each program's total, and apart the threads
that run the software encoder (on the device the hardware encoder's work:
zentrel's encoder input queue, gst-launch's first queue, each with the
encoder's worker threads, which carry its name), so that the ratio of the
rest says what our own code costs over the elements it drives.

usage: zentrel_stream_bench.py [--build DIR] [--seconds N] [--warmup N] [--windows N]
"""
import argparse
import contextlib
import os
import signal
import subprocess
import sys
import time

from simdevice import copro, gst, nginx, programs
from simdevice.started_process import Piece
from simdevice.ports import free_port
from simdevice.processes import interrupt
from simdevice.scratch import sandboxed, scratch_directory
from zentrel_encode_bench import ENCODER_THREADS, LAUNCH_ENCODER_THREADS, describe, find_zentrel, sample

TICK = os.sysconf("SC_CLK_TCK")
RATE = 30

# The encoder settings zentrel's streaming configuration gives at 1080p30
# (its log prints them: H.264 main, level 4.1, 4500 kbit/s variable, GOP 60,
# no B-frames, 8 slices), and the muxer and sink settings of the pipeline.
LAUNCH = (
    "videotestsrc is-live=true pattern=0 ! video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1,"
    "interlace-mode=progressive ! queue ! omxh264enc control-rate=variable target-bitrate=4500 gop-length=60 "
    "b-frames=0 num-slices=8 periodicity-idr=59 quant-i-frames=30 min-qp=2 ! "
    "video/x-h264,profile=main,alignment=au,stream-format=byte-stream ! h264parse ! queue ! queue ! "
    "flvmux name=mux streamable=true latency=0 start-time-selection=first ! "
    "rtmp2sink location={url} chunk-size=8192 "
    "audiotestsrc is-live=true wave=silence samplesperbuffer=1024 do-timestamp=true ! "
    "audio/x-raw,rate=48000,channels=2 ! faac bitrate=128000 ! queue ! queue ! mux.audio"
)


def ctrl_c(pid):
    try:
        os.kill(pid, signal.SIGINT)
    except ProcessLookupError:
        pass


def split_ticks(pid, encoder_threads):
    """(all threads, encoder threads) processor ticks of a process so far."""
    threads = {}
    sample(pid, threads)
    total = sum(t for _, t in threads.values())
    encoder = sum(t for name, t in threads.values() if name in encoder_threads)
    return total, encoder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--warmup", type=float, default=4)
    parser.add_argument("--windows", type=int, default=5)
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    env = gst.plugin_env(build)

    with scratch_directory("stream-bench-", mode=0o755) as scratch, contextlib.ExitStack() as pieces:
        port = free_port()
        # nginx takes the streams and keeps nothing.
        pieces.enter_context(nginx.rtmp(os.path.join(scratch, "nginx"), port, record=False, error_level=None))
        # zentrel in the sandbox, with the simulator on its channel.
        os.makedirs(os.path.join(scratch, "dev"))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        pieces.enter_context(copro.simulator(build, "copro_comms_data", directory=os.path.join(scratch, "dev")))
        pieces.enter_context(programs.start(
            build, "zentrel", "--type=stream_tx_rtmp", "--h264", "--fakesrc", "--audio-fakesrc",
            "--stream-target=CustomURL", f"--stream-url=rtmp://127.0.0.1:{port}/live/zentrel", "--width=1920",
            "--height=1080", "--framerate=30", "--buffer-format=NV12", cwd=work, env=env,
            command_prefix=sandboxed(build, scratch, [])))
        pid = None
        for _ in range(100):
            pid = find_zentrel(work)
            if pid:
                break
            time.sleep(0.05)
        if not pid:
            raise SystemExit("zentrel did not start")
        # zentrel ends on Ctrl-C to itself; the sandbox then ends with it.
        pieces.callback(ctrl_c, pid)
        launch_dir = os.path.join(scratch, "launch")
        os.makedirs(launch_dir)
        launch = pieces.enter_context(Piece(["gst-launch-1.0", "-q"] +
                                            LAUNCH.format(url=f"rtmp://127.0.0.1:{port}/live/launch").split(),
                                            end=interrupt, cwd=launch_dir, env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
        # The same windows for both, after the warm-up.
        time.sleep(args.warmup)
        rows = {key: [] for key in ("z", "z_own", "z_enc", "g", "g_own", "g_enc")}
        z0, g0, t0 = split_ticks(pid, ENCODER_THREADS), split_ticks(launch.pid, LAUNCH_ENCODER_THREADS), \
            time.monotonic()
        for _ in range(args.windows):
            time.sleep(args.seconds / args.windows)
            z1, g1, t1 = split_ticks(pid, ENCODER_THREADS), split_ticks(launch.pid, LAUNCH_ENCODER_THREADS), \
                time.monotonic()
            per_frame = 1000 / TICK / ((t1 - t0) * RATE)
            rows["z"].append((z1[0] - z0[0]) * per_frame)
            rows["z_enc"].append((z1[1] - z0[1]) * per_frame)
            rows["z_own"].append(rows["z"][-1] - rows["z_enc"][-1])
            rows["g"].append((g1[0] - g0[0]) * per_frame)
            rows["g_enc"].append((g1[1] - g0[1]) * per_frame)
            rows["g_own"].append(rows["g"][-1] - rows["g_enc"][-1])
            z0, g0, t0 = z1, g1, t1
        print(f"cores: {len(os.sched_getaffinity(0))}  {args.windows} windows of {args.seconds / args.windows:.1f}"
              f" s at {RATE} fps (1080p, H.264 4500 kbit/s + AAC 128 kbit/s to nginx-rtmp); ms of processor"
              " time per frame, median [lowest-highest]")
        print(f"zentrel        all threads {describe(rows['z'])}  encoder {describe(rows['z_enc'])}"
              f"  own {describe(rows['z_own'])}")
        print(f"gst-launch-1.0 all threads {describe(rows['g'])}  encoder {describe(rows['g_enc'])}"
              f"  own {describe(rows['g_own'])}")
        ratio = [z / g for z, g in zip(rows["z"], rows["g"]) if g > 0]
        own_ratio = [z / g for z, g in zip(rows["z_own"], rows["g_own"]) if g > 0]
        if ratio:
            print(f"ratio zentrel / gst-launch-1.0, all threads: {describe(ratio)}")
        if own_ratio:
            print(f"ratio zentrel / gst-launch-1.0, without the encoder threads: {describe(own_ratio)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
