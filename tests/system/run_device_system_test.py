#!/usr/bin/python3
"""The main job, scripts/run-device.sh, as a newcomer runs it: each
documented option for a few frames, checked by ffprobe, plus a generator
that fails (an ffmpeg stand-in that exits with an error).

Besides: every bad option gives one line and status 2 before anything is
installed or built; each signal in each phase of a run ends it with one
line saying what it kept and what it skipped, and its status; a program's
log is emptied before the next phase reads it; a stream whose peer holds
a freeze fails the run; a stream server that goes away and comes back is
reached again. Every case ends by checking that the machine is as it was
(host_state).

usage: run_device_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: record-h264-nv12 | record-h265-nv16 | record-h264-10bit422 | generator-fails |
      stream-rtmp | stream-rtmp-serve | stream-srt | all | cloud | cloud-supervision |
      bad-options | phase-log | stream-frames | stream-share | stream-holes | stream-frozen | summary-figures |
      signals-boot | signals-record | signals-rtmp | signals-srt | signals-show-setup | signals-cloud |
      signals-start | signals-build | signals-script-start | signals-summary | output-places |
      server-back-rtmp | server-back-srt
"""
import argparse
import contextlib
import io
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import types

from audio_testing import dominant_frequency
import host_state
from simdevice import paths, probe, processes
from run_device import logged, phase, pictures, probe_answers, summary
from run_device.errors import Failures
from run_device.options import Options
from run_device.show import Show
from simdevice.processes import command_line, descendants, program_pid
from simdevice.scratch import scratch_directory
from simdevice.waits import eventually

FRAMES = 10


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print(f"ok: {what}")


class Job:
    def __init__(self, source, build, scratch):
        self.script = os.path.join(source, "scripts/run-device.sh")
        self.env = dict(os.environ, VELTRA_BUILD_DIR=build)
        self.scratch = scratch

    def run(self, *options, env=None, timeout=600):
        done = subprocess.run([self.script, *options], capture_output=True, text=True, timeout=timeout,
                              env=env or self.env)
        print(done.stdout + done.stderr)
        return done

    def start(self, *options):
        return subprocess.Popen([self.script, *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, env=self.env)


def record(job, codec, fmt, probed_codec, pix_fmt, rate):
    output = os.path.join(job.scratch, f"recording.{codec}")
    done = job.run("--codec", codec, "--format", fmt, "--size", "320x240", "--frames", str(FRAMES),
                   "--rate", str(rate), "--output", output)
    check(done.returncode == 0, f"{codec} from {fmt}: exit status 0 ({done.returncode})")
    check("Building in " in done.stdout, "the build is announced")
    info = probe.first_stream(output)
    check(info.get("codec_name") == probed_codec and info.get("pix_fmt") == pix_fmt
          and int(info.get("nb_read_frames", 0)) == FRAMES and info.get("width") == 320,
          f"ffprobe reads {FRAMES} frames of 320x240 {probed_codec} {pix_fmt}: {info}")
    duration = f"{FRAMES / rate:.2f} s"
    check(f"{FRAMES} frames of 320x240 {codec} at {rate} fps, {duration}" in done.stdout,
          f"the summary gives the frame rate and the duration ({duration})")
    check(f"Play it: ffplay -framerate {rate} {output}" in done.stdout, "the summary says how to play it")
    check(not os.path.exists(output + ".partial"), "no partial file is left")


def case_record_h264_nv12(job):
    record(job, "h264", "nv12", "h264", "yuv420p", 30)


def case_record_h265_nv16(job):
    record(job, "h265", "nv16", "hevc", "yuv422p", 25)


def case_record_h264_10bit422(job):
    record(job, "h264", "10bit422", "h264", "yuv422p10le", 30)


def case_generator_fails(job):
    output = os.path.join(job.scratch, "kept.h264")
    with open(output, "wb") as previous:
        previous.write(b"the previous recording")
    tools = os.path.join(job.scratch, "tools")
    os.makedirs(tools)
    fake = os.path.join(tools, "ffmpeg")
    with open(fake, "w") as script:
        script.write("#!/bin/sh\necho 'Impossible to convert between the formats' >&2\nexit 1\n")
    os.chmod(fake, 0o755)
    env = dict(job.env, PATH=tools + ":" + os.environ["PATH"])
    done = job.run("--format", "nv16", "--size", "320x240", "--frames", str(FRAMES), "--output", output, env=env)
    check(done.returncode != 0, f"the run fails ({done.returncode})")
    check(f"0 of {FRAMES} frames went in" in done.stderr, "it says how many frames went in")
    check("Impossible to convert between the formats" in done.stderr, "it shows the generator's error")
    with open(output, "rb") as kept:
        check(kept.read() == b"the previous recording", "the previous recording is kept")
    check(not os.path.exists(output + ".partial"), "no partial file is left")


def stream_checks(done_stdout, output, frames):
    check("frames sent to zentrel" in done_stdout and "server: " in done_stdout,
          "progress lines say what streaming does")
    check("encoded frames back" not in done_stdout, "no encode progress while streaming")
    video = probe.first_stream(output)
    audio = probe.first_stream(output, "a:0")
    stats = re.search(r"zentrel: DmaSrc buffer stats: rx=(\d+) queued=\d+ drop=(\d+) emit=(\d+)", done_stdout)
    check(stats is not None and int(stats.group(1)) == frames,
          f"zentrel's source received every frame: {stats.group(0) if stats else 'no statistics'}")
    # A live source drops frames while its downstream is blocked: the
    # server's handshake takes a few frames' time, more on a busy machine.
    emitted = int(stats.group(3)) if stats else 0
    print(f"frames zentrel's source dropped while its downstream was blocked: {stats.group(2) if stats else '?'}")
    check(video.get("codec_name") == "h264" and emitted > 0 and int(video.get("nb_read_frames", 0)) == emitted,
          f"the kept FLV holds the video, every frame zentrel's source passed on ({emitted}): {video}")
    check(audio.get("codec_name") == "aac", f"and AAC audio: {audio}")
    check("Stream received: 320x240 h264 at " in done_stdout and " fps with AAC audio, " in done_stdout,
          "the summary gives the frame rate and the duration")
    check(f"play it: ffplay {output}" in done_stdout, "the summary says how to play it")


# The device's captured audio, which the audio/video sync locks the frames to.
CAPTURED_AUDIO = re.compile(r"The stream's audio: the captured audio of the device's sound card "
                            r"\(the sync video locked to the captured audio at frame \d+ \(\d+ ns\)\)")


def case_stream_rtmp(job):
    output = os.path.join(job.scratch, "stream.flv")
    frames = 60
    done = job.run("--stream-rtmp", "--size", "320x240", "--frames", str(frames), "--output", output)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    check("watch it live: ffplay rtmp://127.0.0.1:" in done.stdout, "it says how to watch the stream live")
    stream_checks(done.stdout, output, frames)
    check(CAPTURED_AUDIO.search(done.stdout), "the stream carried the captured audio, and the sync locked")


def case_stream_rtmp_serve(job):
    output = os.path.join(job.scratch, "served.flv")
    frames = 60
    # The test audio, which the main job keeps on offer.
    process = job.start("--stream-rtmp", "--serve", "--test-audio", "--size", "320x240", "--frames", str(frames),
                        "--output", output)
    try:
        lines = []
        url = None
        for line in process.stdout:
            lines.append(line)
            if line.startswith("nginx serves the stream it received until Ctrl-C: ffplay "):
                url = line.split("ffplay ", 1)[1].strip()
                break
        check(url is not None, f"nginx goes on serving: {''.join(lines[-10:])}")
        # As a player opens it: the stream's first frames, not all of them.
        served = probe.first_stream(url, count=False)
        check(served.get("codec_name") == "h264" and served.get("width") == 320,
              f"ffprobe opens the served stream {url}: {served}")
        check(process.poll() is None, "nginx serves until Ctrl-C")
        process.send_signal(signal.SIGINT)
        rest = process.communicate(timeout=120)[0]
        print("".join(lines) + rest)
        check(process.returncode == 0, f"Ctrl-C ends it with status 0 ({process.returncode})")
        last = rest.rstrip("\n").split("\n")[-1]
        check(last == f"run-device: interrupted by Ctrl-C (SIGINT) while nginx served the stream; kept: {output};"
              " skipped: nothing", f"and the last line says what was kept and what was skipped: {last!r}")
        stream_checks("".join(lines), output, frames)
        check("The stream's audio: the test audio source" in "".join(lines), "the summary says it was the test audio")
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(30)


def services_checks(stdout):
    """The boot and the stop through kormax, as the summary tells them."""
    states = [set(line.split("services: ", 1)[1].split(", ")) for line in stdout.split("\n") if "services: " in line]
    check({"nubrix running", "zentrel running", "tolvex running", "sondrik running"} in states,
          "kormax started every service through its init script")
    for name in ("nubrix", "zentrel", "tolvex", "sondrik"):
        check(f"stopped {name} after " in stdout, f"{name} was switched off through kormax")
        report = [line for line in stdout.split("\n") if line.startswith(f"{name}: ") and " run(s), " in line]
        check(len(report) == 1 and "every one exited cleanly" in report[0], f"{name} exited cleanly: {report}")
    check("kormax: exited cleanly" in stdout, "kormax ended with status 0 on its SIGTERM")
    channels = [line for line in stdout.split("\n") if "copro: copro_comms_" in line]
    check(len(channels) == 3 and all(line.endswith(("exchanged, every one back", "buffers: none exchanged"))
                                     for line in channels)
          and "still held" not in stdout, f"every buffer came back on every channel: {channels}")
    # Every program connects to its channel at its start, whatever the mode.
    check(all(re.search(r"\): [1-9]\d* connection\(s\) over the run", line) for line in channels),
          f"each channel's programs connected to it: {channels}")


def watch_process_lists(process):
    """Every command line below the run, read again and again until the run
    ends (as `ps -ef` shows them to every user), with the scratch directory's
    mode and the pass phrase, both read off srt-live-transmit, the peer."""
    seen = {}
    scratch_mode = None
    passphrase = None
    while process.poll() is None:
        for pid in descendants(process.pid):
            words = command_line(pid)
            if not words:
                continue
            seen.setdefault(pid, set()).add("\0".join(words))
            if os.path.basename(words[0]) == "srt-live-transmit" and passphrase is None:
                found = re.search(r"passphrase=([0-9a-f]+)", " ".join(words))
                passphrase = found.group(1) if found else None
                try:
                    received = os.readlink(f"/proc/{pid}/fd/1")
                    scratch_mode = os.stat(os.path.dirname(received)).st_mode & 0o777
                except OSError:
                    pass
        time.sleep(0.05)
    return seen, scratch_mode, passphrase


def case_stream_srt(job):
    output = os.path.join(job.scratch, "stream.ts")
    frames = 60
    process = job.start("--stream-srt", "--size", "320x240", "--frames", str(frames), "--output", output)
    stdout = []
    reader = threading.Thread(target=lambda: stdout.append(process.stdout.read()), daemon=True)
    reader.start()
    seen, scratch_mode, passphrase = watch_process_lists(process)
    reader.join(60)
    done = subprocess.CompletedProcess(process.args, process.wait(), "".join(stdout), "")
    print(done.stdout)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    video = probe.first_stream(output)
    audio = probe.first_stream(output, "a:0")
    check(video.get("codec_name") == "h264" and int(video.get("nb_read_frames", 0)) >= frames - 1,
          f"what srt-live-transmit received holds the video: {video}")
    check(audio.get("codec_name") == "aac", f"and AAC audio: {audio}")
    check(CAPTURED_AUDIO.search(done.stdout), "the stream carried the captured audio, and the sync locked")
    services_checks(done.stdout)
    # The peer (srt-live-transmit, nobody's here) takes the pass phrase on
    # its command line; no process of the device does.
    lines = [line for texts in seen.values() for line in texts]
    zentrel = [line for line in lines if line.split("\0")[0].endswith("/zentrel")]
    check(passphrase is not None and zentrel, f"the stream ran: zentrel and its peer were seen ({len(lines)} lines)")
    device = [line for line in lines if "srt-live-transmit" not in line.split("\0")[0]]
    shown = [line.replace("\0", " ") for line in device if passphrase in line or "srt://" in line]
    check(not shown, f"no process of the device shows the stream URL or its pass phrase: {shown}")
    check(scratch_mode == 0o700, f"the run's scratch directory is its owner's alone ({oct(scratch_mode or 0)})")


def png_size(path):
    with open(path, "rb") as picture:
        head = picture.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is a PNG picture")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def case_all(job):
    """A few seconds of every output in one boot: each probes as the video
    and audio it should, with at least 99 % of the frames; the show's
    outputs as --cloud has them."""
    frames = 90
    directory = os.path.join(job.scratch, "outputs")
    # A show takes 720p: the size of every output here.
    done = job.run("--all", "--size", "1280x720", "--frames", str(frames), "--output", directory)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    recording = os.path.join(directory, "device-recording.h264")
    video = probe.first_stream(recording)
    check(video.get("codec_name") == "h264" and int(video.get("nb_read_frames", 0)) == frames,
          f"the recording holds every frame: {video}")
    for name in ("device-stream.flv", "device-stream.ts"):
        path = os.path.join(directory, name)
        video = probe.first_stream(path)
        audio = probe.first_stream(path, "a:0")
        check(video.get("codec_name") == "h264" and video.get("width") == 1280
              and int(video.get("nb_read_frames", 0)) >= frames * 99 // 100,
              f"{name}: H.264 with at least 99 % of the frames: {video}")
        check(audio.get("codec_name") == "aac", f"{name}: AAC audio: {audio}")
    check(png_size(recording + "-frames.png") == (4 * 320, 3 * 180), "the tile holds twelve frames of the recording")
    tile = subprocess.run(["ffmpeg", "-v", "error", "-i", recording + "-frames.png", "-f", "rawvideo", "-pix_fmt",
                           "gray", "-"], capture_output=True).stdout
    check(len(tile) == 4 * 320 * 3 * 180 and len(set(tile)) > 50, "and shows the video, not a blank picture")
    width, height = png_size(recording + "-timing.png")
    check(width > 0 and height > 0, "the plot of bitrate and latency is written")
    check(done.stdout.count("switched on zentrel") == 3, "zentrel switched on again for each further output")
    cloud_checks(done.stdout, directory, frames)
    services_checks(done.stdout)
    check("zentrel: 4 run(s), every one exited cleanly" in done.stdout, "one clean zentrel run per output")
    check("nubrix: 2 run(s), every one exited cleanly" in done.stdout,
          "nubrix started again for the show, to list the disk with the recording on it")


def cloud_checks(stdout, directory, frames):
    """What the summary and the outputs say of a show: paired, the stream at
    zarp-peer, the device's audio out of sondrik and the uploaded clip."""
    check("pairing value(s) stored on the co-processor" in stdout and "Cloud: 0 pairing" not in stdout,
          "the device paired through the co-processor's cloud messages")
    video = probe.first_stream(os.path.join(directory, "device-cloud.h264"))
    check(video.get("codec_name") == "h264" and video.get("width") == 1280 and video.get("height") == 720
          and int(video.get("nb_read_frames", 0)) >= frames * 99 // 100,
          f"zarp-peer received H.264 1280x720 with at least 99 % of the frames over ZARP: {video}")
    audio = probe.first_stream(os.path.join(directory, "device-audio.aac"), "a:0", count=False)
    check(audio.get("codec_name") == "aac", f"sondrik encoded the device's audio as AAC: {audio}")
    check("cmp: the uploaded file equals the recording" in stdout, "the clip uploaded to nginx equals the recording")
    talkback_checks(stdout, os.path.join(directory, "device-talkback.s16"))
    # nubrix talks on app3 (pairing data), tolvex and sondrik on app5 (PCM
    # blocks both ways): in a show every one of them hands buffers back.
    for name in ("copro_comms_app3", "copro_comms_app5"):
        line = next((line for line in stdout.split("\n") if f"copro: {name} " in line), "")
        check(line.endswith("exchanged, every one back"), f"{name} exchanged buffers and got every one back: {line}")


def talkback_checks(stdout, path):
    """The show's talkback (zarp-peer's 440 Hz tone) out of tolvex: counted
    against what zarp-peer sent, and the PCM the firmware kept is the tone,
    its blocks in the order they came."""
    counted = re.search(r"Talkback out of tolvex: (\d+) block\(s\) of decoded PCM for the (\d+) AAC frame", stdout)
    check(counted is not None, "the summary counts the talkback out of tolvex")
    blocks, sent = int(counted.group(1)), int(counted.group(2))
    check(sent > 0 and blocks * 100 >= sent * 90,
          f"at least 90 % of the talkback came out of tolvex: {blocks} of {sent}")
    with open(path, "rb") as pcm:
        raw = pcm.read()
    left = [sample for sample, _ in struct.iter_unpack("<hh", raw[:len(raw) // 4 * 4])]
    frequency = dominant_frequency(left)
    check(abs(frequency - 440) < 10, f"the talkback is zarp-peer's 440 Hz tone ({frequency:.1f} Hz)")
    # A sine moves at most 2 pi 440 / 48000 of its peak from one sample to
    # the next: a bigger step is a block out of place or one missing (each
    # frame that did not come out may leave one).
    peak = max(abs(sample) for sample in left)
    steps = sum(1 for a, b in zip(left, left[1:]) if abs(b - a) > peak // 4)
    check(peak > 1000 and steps <= sent - blocks + 2,
          f"the PCM runs on from block to block ({steps} jumps in {blocks} blocks)")


def case_cloud(job):
    """--cloud with nubrix itself: the device in its own network with the
    test cloud, nginx taking uploads and zarp-peer as the show's ZARP
    server."""
    directory = os.path.join(job.scratch, "outputs")
    os.makedirs(directory)
    frames = 60
    done = job.run("--cloud", "--size", "1280x720", "--frames", str(frames), "--output",
                   os.path.join(directory, "device-cloud.h264"))
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    check("zarp-peer did not start" not in done.stdout, "zarp-peer serves in the device's network")
    cloud_checks(done.stdout, directory, frames)
    services_checks(done.stdout)


def case_cloud_supervision(job):
    """kill -9 of zentrel, then of nubrix, then of a nubrix stopped for 4 s,
    during --cloud: kormax starts each again (kormax aims at 2 s from the
    kill to the new process; the time is printed) and the stream goes on at
    zarp-peer."""
    frames = 30 * 600
    # A session of its own, so that Ctrl-C reaches the script and the
    # simulator as from a terminal.
    process = subprocess.Popen([job.script, "--cloud", "--size", "1280x720", "--frames", str(frames), "--output",
                                os.path.join(job.scratch, "cloud.h264")], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, env=job.env, start_new_session=True)
    ctrl_c = lambda: os.killpg(process.pid, signal.SIGINT)  # noqa: E731
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True)
    reader.start()
    build = job.env["VELTRA_BUILD_DIR"]
    programs = {name: paths.program(build, name) for name in ("zentrel", "nubrix", "zarp-peer")}

    def until(condition, seconds, what):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            value = condition()
            if value:
                return value
            if process.poll() is not None:
                break
            time.sleep(0.01)
        raise AssertionError(f"{what}; last lines:\n" + "".join(lines[-40:]))

    try:
        # zarp-peer's log is its standard output.
        peer = until(lambda: program_pid(process.pid, programs["zarp-peer"]), 600, "zarp-peer started")
        log = os.readlink(f"/proc/{peer}/fd/1")

        def arrivals():
            try:
                with open(log) as text:
                    return sum(1 for line in text if line.startswith("arrival ") and line.split()[2] == "0")
            except OSError:  # the run is over
                return 0

        until(lambda: arrivals() >= 60, 300, "the stream reaches zarp-peer")
        # Last, nubrix stalls for longer than the ZARP server waits before it
        # counts the device as gone, then dies: the new one must connect to
        # the server again while the video already streams.
        for name, stall in (("zentrel", 0), ("nubrix", 0), ("nubrix", 4.0)):
            old = until(lambda: program_pid(process.pid, programs[name]), 60, f"{name} running")
            before = arrivals()
            if stall:
                os.kill(old, signal.SIGSTOP)
                time.sleep(stall)
            killed = time.monotonic()
            os.kill(old, signal.SIGKILL)
            new = until(lambda: (program_pid(process.pid, programs[name]) or old) != old
                        and program_pid(process.pid, programs[name]), 30, f"{name} started again")
            took = time.monotonic() - killed
            # kormax's own target is 2 s; the bound here leaves room for a
            # loaded machine, and the time itself is printed for the record.
            check(took < 10.0, f"kormax started {name} again {took:.2f} s after kill -9 (pid {old} -> {new})")
            eventually(lambda: arrivals() >= before + 90 or process.poll() is not None, 120)
            now = arrivals()
            check(now >= before + 90, f"the stream goes on after {name} came back: zarp-peer had {before} video"
                  f" frames before the kill, {now} now")
        ctrl_c()
        process.wait(300)
        reader.join(30)
        stdout = "".join(lines)
        print(stdout)
        for name, runs in (("zentrel", 2), ("nubrix", 3)):
            report = [line for line in stdout.split("\n") if line.startswith(f"{name}: {runs} run(s), 1 clean")]
            check(len(report) == 1 and "(by itself)" in report[0] and "(switched off)" in report[0],
                  f"the summary tells the killed runs of {name} from the clean one: {report}")
    finally:
        # Ctrl-C first: the script's own stop ends what it started.
        for stop in (ctrl_c, process.kill):
            if process.poll() is None:
                stop()
                try:
                    process.wait(300)
                except subprocess.TimeoutExpired:
                    pass


# Each bad option: the words after the script, and what its one line must
# name. None of them may install, build or boot anything.
BAD_OPTIONS = [
    (["--frames"], "--frames takes a number of frames from 1 (none given)"),
    (["--size"], "--size takes WIDTHxHEIGHT (none given)"),
    (["--output"], "--output takes a file (one output) or a directory (several) (none given)"),
    (["--frames", "--size", "320x240"], "--frames takes a number of frames from 1 (none given)"),
    (["--size", "0x0"], "--size takes WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176 (given: 0x0)"),
    (["--size", "8x0"], "--size takes WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176 (given: 8x0)"),
    (["--size", "08x16"], "--size takes WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176 (given: 08x16)"),
    (["--size", "4104x720"],
     "--size takes WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176 (given: 4104x720)"),
    # zentrel runs no smaller picture, nor a narrower one in H.265.
    (["--size", "8x8"], "--size takes WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176 (given: 8x8)"),
    (["--size", "16x8"], "--size takes WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176 (given: 16x8)"),
    (["--codec", "h265", "--size", "64x1088"], "--size with --codec h265 takes a width from 128 (given: 64x1088)"),
    (["--frames", "0"], "--frames takes a number of frames from 1 (given: 0)"),
    (["--rate", "x"], "--rate takes frames per second, a whole number from 1 to 999 (given: x)"),
    (["--codec", "vp9"], "--codec takes h264 or h265 (given: vp9)"),
    (["--format", "rgb"], "--format takes nv12, nv16 or 10bit422 (given: rgb)"),
    (["--cloud", "--size", "320x240"],
     "--size with --cloud takes a show's 1280x720, 1920x1080 or 3840x2160 (given: 320x240)"),
    (["--serve"], "--serve goes with --stream-rtmp"),
    # With the show, nginx serves inside the device's own network.
    (["--all", "--serve"], "--serve goes with --stream-rtmp, without --cloud or --all"),
    (["--stream-rtmp", "--cloud", "--size", "1280x720", "--serve"],
     "--serve goes with --stream-rtmp, without --cloud or --all"),
    (["--output", ""], "--output takes a file (one output) or a directory (several) (an empty word given)"),
    (["--all", "--output", "/dev"],
     "--output takes a directory for several outputs outside /dev, the device nodes' folder (given: /dev)"),
    (["--output", "/dev/rec.h264"],
     "--output takes a file for one output outside /dev, the device nodes' folder (given: /dev/rec.h264)"),
    (["--output", "/proc/x"], "--output takes a file for one output that this user can write (cannot write in /proc)"),
    (["--all", "--output", "/proc/x"],
     "--output takes a directory for several outputs that this user can write (cannot write in /proc/x)"),
    (["--output", "{read_only}/recording.h264"],
     "--output takes a file for one output that this user can write (cannot write in {read_only})"),
    (["--all", "--output", "{read_only}/outputs"],
     "--output takes a directory for several outputs that this user can write (cannot write in {read_only}/outputs)"),
    (["--output", "{scratch}"], "--output takes a file for one output ({scratch} is a directory)"),
    # A rename would replace these with a regular file.
    (["--output", "{fifo}"], "--output takes a file for one output ({fifo} is not a regular file)"),
    (["--output", "{node}"], "--output takes a file for one output ({node} is not a regular file)"),
    (["--output", "{socket}"], "--output takes a file for one output ({socket} is not a regular file)"),
    (["--all", "--output", "{fifo}"], "--output takes a directory for several outputs ({fifo} is not a directory)"),
    # What the run writes beside an output (its pictures, the partial files
    # it renames into place), found before the install as the output is.
    (["--all", "--output", "{beside}"], "--output takes a directory for several outputs where the run can write"
     " ({beside}/device-stream.flv, which it writes, is not a regular file)"),
    (["--output", "{beside}/rec.h264"], "--output takes a file for one output where the run can write"
     " ({beside}/rec.h264-frames.png, which it writes, is not a regular file)"),
    (["--output", "{beside}/clip.h264"], "--output takes a file for one output where the run can write"
     " ({beside}/clip.h264.partial, which it writes, is not a regular file)"),
    # A link is followed; the run makes no directory at its far end.
    (["--output", "{link}"],
     "--output takes a file for one output ({link} is a link to {scratch}/gone/rec.h264, whose directory does not"
     " exist)"),
]
# The default outputs, in the build directory: each a FIFO in a build
# directory of the case's own (the file itself, a partial file, a picture).
DEFAULT_OUTPUTS = [
    ([], "device-recording.h264"),
    (["--stream-srt"], "device-stream.ts.partial"),
    (["--all", "--size", "1280x720"], "device-talkback.s16"),
    (["--cloud", "--size", "1280x720"], "device-cloud.h264-timing.png"),
]


def case_bad_options(job):
    """Each bad option: one line that names it, status 2, before the
    install and the build. The read-only directory is a read-only bind of a
    scratch folder in a mount namespace of the case's own (root writes
    anywhere a mode allows)."""
    read_only = os.path.join(job.scratch, "read-only")
    os.makedirs(read_only)
    # A FIFO, a device node (the null device's numbers) and a socket of the
    # case's own.
    specials = {name: os.path.join(job.scratch, name) for name in ("fifo", "node", "socket")}
    os.mkfifo(specials["fifo"], 0o600)
    os.mknod(specials["node"], 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(specials["socket"])
    listener.close()
    # FIFOs where the run writes beside its outputs, and a link whose
    # target's directory is missing.
    beside = os.path.join(job.scratch, "beside")
    os.makedirs(beside)
    for name in ("device-stream.flv", "rec.h264-frames.png", "clip.h264.partial"):
        os.mkfifo(os.path.join(beside, name), 0o600)
    link = os.path.join(job.scratch, "link.h264")
    os.symlink(os.path.join(job.scratch, "gone/rec.h264"), link)
    places = dict(read_only=read_only, scratch=job.scratch, beside=beside, link=link, **specials)
    for words, said in BAD_OPTIONS:
        words = [word.format(**places) for word in words]
        said = said.format(**places)
        command = [job.script, *words]
        if any(read_only in word for word in words):
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind -o ro "$0" "$0" && exec "$@"', read_only, *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=job.env)
        shown = " ".join(words)
        check(done.returncode == 2, f"{shown}: status 2 ({done.returncode})")
        check(done.stderr.splitlines() == [f"run-device: {said}"],
              f"{shown}: one line that names the option and what it takes: {done.stderr!r}")
        check(done.stdout == "", f"{shown}: nothing installed, built or run: {done.stdout[-300:]!r}")
    build = os.path.join(job.scratch, "build")
    os.makedirs(build)
    for words, name in DEFAULT_OUTPUTS:
        fifo = os.path.join(build, name)
        os.mkfifo(fifo, 0o600)
        done = subprocess.run([job.script, *words], capture_output=True, text=True, timeout=60,
                              env=dict(job.env, VELTRA_BUILD_DIR=build))
        shown = " ".join(words) or "(no option)"
        check(done.returncode == 2, f"{shown}, a FIFO at {name} in the build directory: status 2 ({done.returncode})")
        check(done.stderr.splitlines() == [f"run-device: {fifo}, which the run writes, is not a regular file: name"
                                           " another place with --output"] and done.stdout == "",
              f"{shown}: one line that names it, before the install: {done.stdout[-300:]!r} {done.stderr!r}")
        os.remove(fifo)
    check(os.listdir(build) == [], f"nothing was written in the build directory: {os.listdir(build)}")
    check(not os.path.lexists(os.path.join(job.scratch, "gone")), "no directory made at the link's far end")
    check(os.listdir(read_only) == [], "nothing was written where the run could not write")
    kinds = {name: stat.S_IFMT(os.lstat(path).st_mode) for name, path in specials.items()}
    check(kinds == {"fifo": stat.S_IFIFO, "node": stat.S_IFCHR, "socket": stat.S_IFSOCK},
          f"the FIFO, the device node and the socket are as they were: {kinds}")
    check(sorted(os.listdir(beside)) == ["clip.h264.partial", "device-stream.flv", "rec.h264-frames.png"]
          and all(stat.S_ISFIFO(os.lstat(os.path.join(beside, name)).st_mode) for name in os.listdir(beside)),
          f"the FIFOs beside the outputs are as they were, nothing beside them: {os.listdir(beside)}")
    pictures_beside = [name for name in os.listdir(job.scratch) if name.endswith((".png", ".partial"))]
    check(pictures_beside == [], f"and nothing was written beside them: {pictures_beside}")


class SlowStart(threading.Thread):
    """A reader thread that starts late, as on a loaded machine."""

    def run(self):
        time.sleep(0.3)
        super().run()


def case_phase_log(job):
    """A program's log is emptied before the next phase reads it, however
    late its reader thread starts: a phase that read the previous phase's
    "ready" and "all N frames taken" lines ended its frames at once."""
    log = os.path.join(job.scratch, "device.log")
    with open(log, "w") as previous:
        previous.write("ready /dev/copro_comms_data\nall 300 frames taken; waiting for zentrel\n")
    read, write = os.pipe()
    threading_module = logged.threading
    logged.threading = type("Late", (), {"Thread": SlowStart})
    try:
        with os.fdopen(read) as stream, os.fdopen(write, "w") as feed:
            reader = logged.Logged(stream, log, lambda line: None)
            check(logged.lines(log) == [], f"the log holds none of the previous phase's lines: {logged.lines(log)}")
            feed.write("ready /dev/copro_comms_data\n")
            feed.close()
            reader.join(10)
        check(logged.lines(log) == ["ready /dev/copro_comms_data"], "and then this phase's own")
    finally:
        logged.threading = threading_module


def encoded_stream(path, muxer, frames):
    """`frames` frames of H.264 at 30 fps in a container as GStreamer's
    muxers write it (zentrel's MPEG-TS, an FLV)."""
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}", "!",
                    "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "!", "h264parse", "!", muxer,
                    "!", "filesink", f"location={path}"], check=True, timeout=120)


def case_stream_frames(job):
    """A stream's frames as a reader takes them: a last frame cut short
    (the end of its MPEG-TS packet, of its FLV tag, not there yet) is not
    counted; before the switch-off the run waits until the peer holds it
    whole, and a last frame that stays cut is counted as cut."""
    frames = 30
    # The container, its muxer, the bytes that cut the last frame short.
    for name, muxer, cut_by in (("ts", "mpegtsmux", 3 * 188), ("flv", "flvmux", 100)):
        whole = os.path.join(job.scratch, f"whole.{name}")
        encoded_stream(whole, muxer, frames)
        cut = os.path.join(job.scratch, f"cut.{name}")
        with open(whole, "rb") as source, open(cut, "wb") as target:
            data = source.read()
            target.write(data[:len(data) - cut_by])
        counted = probe_answers.number(probe_answers.video(cut), "nb_read_frames")
        check(counted == frames - 1, f"{name}: a cut last frame is not counted ({counted} counted, {frames - 1} whole)")
        counted = probe_answers.number(probe_answers.video(whole), "nb_read_frames")
        check(counted == frames, f"{name}: every whole frame is ({counted} of {frames})")
        # The peer's file: cut until the wait has read it once, then whole
        # (the rest of the frame came).
        peer = os.path.join(job.scratch, f"peer.{name}")
        shutil.copyfile(cut, peer)
        run = types.SimpleNamespace(options=types.SimpleNamespace(frames=frames), interrupted=False,
                                    srt=types.SimpleNamespace(received=peer),
                                    nginx=types.SimpleNamespace(recording=peer))
        answers = []
        counting = probe_answers.frames

        def rest_comes(path):
            answer = counting(path)
            if not answers:
                shutil.copyfile(whole, peer)
            answers.append(answer)
            return answer
        probe_answers.frames = rest_comes
        try:
            phase.settle_stream(run, "srt" if name == "ts" else "rtmp")
        finally:
            probe_answers.frames = counting
        check(answers[:1] == [(frames - 1, 1)] and answers[-1:] == [(frames, 0)],
              f"{name}: the wait goes on until the peer holds the last frame whole: {answers}")
        shutil.copyfile(cut, peer)
        held = phase.settle(lambda: probe_answers.frames(peer), frames, lambda: False, still_for=0.5)
        check(held == (frames - 1, 1), f"{name}: a last frame that stays cut is counted as cut: {held}")


def case_stream_share(job):
    """A stream counts as the show does: its peer must hold 99 % of the
    frames whole (a last frame the switch-off cut counts as held), or the
    run fails with a line that gives the figure and keeps nothing; the
    duration summed up is that of the whole frames (a cut last frame is no
    part of it)."""
    rate = 30
    whole = os.path.join(job.scratch, "whole.ts")
    encoded_stream(whole, "mpegtsmux", rate)
    short = os.path.join(job.scratch, "short.ts")
    encoded_stream(short, "mpegtsmux", rate * 8 // 10)
    cut = os.path.join(job.scratch, "cut.ts")
    with open(whole, "rb") as source, open(cut, "wb") as target:
        data = source.read()
        target.write(data[:len(data) - 3 * 188])
    # (what, the frames asked, the peer's file, kept, the line that must come)
    rows = [
        ("80 % of the frames", rate, short, False, "The stream's peer holds 24 of 30 frames whole (80 %), not the"
         " 99 % a stream must hold"),
        ("every frame", rate, whole, True, "Stream received: 320x240 h264 at 30 fps with AAC audio, 1.00 s"
         " (30 whole frames)"),
        # The switch-off ends a stream as it stands: its last frame may be cut.
        ("every frame, the last one cut", rate, cut, True, "Stream received: 320x240 h264 at 30 fps with AAC"
         " audio, 0.97 s (29 whole frames)"),
    ]
    for what, frames, received, kept, line in rows:
        output = os.path.join(job.scratch, f"stream-{len(os.listdir(job.scratch))}.ts")
        run = types.SimpleNamespace(options=Options(frames=frames, rate=rate, size="320x240", phases=("srt",)),
                                    scratch=job.scratch, places={"srt": output}, syslog_mark=0, interrupted=False,
                                    failures=Failures(),
                                    srt=types.SimpleNamespace(stop=lambda: None, received=received))
        said = io.StringIO()
        with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
            summary.phase_summary(run, "srt", 0, 0, frames)
        print(said.getvalue())
        check(run.failures.failed != kept and os.path.exists(output) == kept,
              f"{what}: {'kept' if kept else 'the run fails, nothing kept'}")
        check(line in said.getvalue(), f"{what}: the summary says {line!r}")


def escaped(expression):
    """An expression as a filter's option takes it: its commas escaped."""
    return expression.replace(",", "\\,")


def stream_with_times(path, video_shift="0", audio_shift="0", seconds=3, audio_seconds=3):
    """H.264 and AAC (`seconds` and `audio_seconds` of them) as a peer
    holds them (an MPEG-TS or an FLV, by the name), each stream's times
    moved on by its shift (an expression of T, the time in seconds): a hole
    or a tail that froze."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=320x240:rate=30:duration={seconds}", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate=48000:duration={audio_seconds}",
                    "-vf", f"setpts=PTS+({escaped(video_shift)})/TB", "-af", f"asetpts=PTS+({escaped(audio_shift)})/TB",
                    "-fps_mode", "passthrough", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", "-c:a", "aac", path], check=True, timeout=120)


def case_stream_holes(job):
    """A stream whose peer holds every frame whole still fails the run when
    it froze: a hole of more than a second in its video or its audio (a
    tail stamped late too), or spans of the two more than half a second
    apart up to the last frame; the summary gives each stream's span and
    longest hole, and the failure one line that names it. A shorter hole
    passes, and so does audio after the last frame (the camera has stopped;
    the run keeps the stream on until its peer holds every frame)."""
    # (what, the video's shift, the audio's, the audio's seconds, kept, the
    # words that must come)
    rows = [
        ("a clean stream", "0", "0", 3, True, "longest hole 0.03 s"),
        ("a hole of half a second in both", "gte(T,1.5)*0.5", "gte(T,1.5)*0.5", 3, True, "longest hole 0.53 s"),
        ("a hole of 1.5 s in both", "gte(T,1.5)*1.5", "gte(T,1.5)*1.5", 3, False,
         "the stream at its peer froze: its video has a hole of 1.53 s at "),
        # The video goes on through the audio's hole, to the audio's end.
        ("a hole of 1.5 s in the audio alone", "0", "gte(T,0.75)*1.5", 1.5, False, "its audio has a hole of 1.5"),
        ("an audio tail 3 s late", "0", "gte(T,2.5)*3", 3, False, "its audio has a hole of 3.0"),
        # After the last frame the camera has stopped: the audio goes on.
        ("audio after the last frame", "0", "0", 5, True, "audio 0.05-5.0"),
        ("audio that stopped 1 s before the video", "0", "0", 2, False,
         "its video spans 2.97 s and its audio 2.0"),
    ]
    for container in ("ts", "flv"):
        for what, video_shift, audio_shift, audio_seconds, kept, words in rows:
            received = os.path.join(job.scratch, f"received-{len(os.listdir(job.scratch))}.{container}")
            stream_with_times(received, video_shift, audio_shift, audio_seconds=audio_seconds)
            output = os.path.join(job.scratch, f"stream-{len(os.listdir(job.scratch))}.{container}")
            phase_name = "srt" if container == "ts" else "rtmp"
            peer = types.SimpleNamespace(stop=lambda: None, received=received, recording=received)
            run = types.SimpleNamespace(options=Options(frames=90, rate=30, size="320x240", phases=(phase_name,)),
                                        scratch=job.scratch, places={phase_name: output}, syslog_mark=0,
                                        interrupted=False, failures=Failures(), srt=peer, nginx=peer)
            said = io.StringIO()
            with contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
                summary.phase_summary(run, phase_name, 0, 0, 90)
            print(said.getvalue())
            label = f"{container}, {what}"
            check(run.failures.failed != kept and os.path.exists(output) == kept,
                  f"{label}: {'kept' if kept else 'the run fails, nothing kept'}")
            times = re.search(r"^At the peer: video 0\.\d\d-\d+\.\d\d s \(span \d+\.\d\d s\), longest hole"
                              r" \d\.\d\d s.*; audio .*span.*longest hole", said.getvalue(), re.M)
            check(times is not None, f"{label}: the summary gives each stream's span and longest hole")
            check(words in said.getvalue(), f"{label}: the summary says {words!r}")
            failing = [line for line in said.getvalue().splitlines() if "froze" in line]
            check(len(failing) == (0 if kept else 1), f"{label}: {'no' if kept else 'one'} line names the freeze")


def case_stream_frozen(job):
    """The whole run with a freeze it did not make: the co-processor's
    simulator stopped for 2 s mid-stream (the test audio goes on) leaves a
    hole in the video at the peer, and the run fails with the line that
    names it, status 1."""
    output = os.path.join(job.scratch, "frozen.flv")
    process = job.start("--stream-rtmp", "--test-audio", "--size", "320x240", "--frames", "240", "--output", output)
    lines, reader = collected(process)
    with killed_at_the_end(process):
        check(eventually(lambda: any(re.search(r"\b(9\d|1\d\d) frames sent to zentrel", line) for line in lines),
                         300, 0.05), "the frames flow")
        simulator = next((pid for pid in descendants(process.pid) if "copro-device" in " ".join(command_line(pid))
                          and command_line(pid)[0] != "nsenter"), None)
        check(simulator is not None, f"the simulator runs: {command_line(simulator)[:3]}")
        os.kill(simulator, signal.SIGSTOP)
        time.sleep(2)
        # nsenter in front of it stops itself when its child stops: both go
        # on.
        for pid in [simulator] + descendants(process.pid):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        try:
            process.wait(300)
        finally:
            reader.join(30)
            print("".join(lines))
    check(process.returncode == 1, f"status 1 ({process.returncode})")
    frozen = [line for line in lines if "run-device: the stream at its peer froze: its video has a hole of " in line]
    check(len(frozen) == 2 and "more than 1 s without a packet" in frozen[0],
          f"one line names the hole, once more at the end: {frozen}")
    check(not os.path.exists(output), "the frozen stream is not kept")


# A syslog record as the C library sends it.
def syslog_record(program, text):
    return f"<30>Dec  7 12:00:00 {program}: {text}"


def case_summary_figures(job):
    """The summary's figures and pictures belong to their program and
    output: zentrel's statistics are zentrel's own lines of this output
    (sondrik's source logs a line of the same words); a plot's bitrate and
    latency are on one time base, the frames' own (however their arrivals
    bunch), a second the video covers in part drawn as partial (no false
    drop at the end), and a stream of a few seconds is plotted."""
    with open(os.path.join(job.scratch, "syslog.log"), "w") as syslog:
        syslog.write("\n".join([
            syslog_record("zentrel", "DmaSrc buffer stats: rx=99 queued=99 drop=0 emit=99"),
            syslog_record("zentrel", "src/dma_src.cpp:10 DmaSrc buffer stats: rx=10 queued=10 drop=1 emit=9"),
            syslog_record("sondrik", "src/dma_src.cpp:10 DmaSrc buffer stats: rx=480 queued=480 drop=0 emit=480"),
        ]) + "\n")
    run = types.SimpleNamespace(options=Options(frames=10), scratch=job.scratch, places={"record": "/nonexistent"},
                                syslog_mark=1, interrupted=False, failures=Failures())
    said = io.StringIO()
    with contextlib.redirect_stdout(said), contextlib.redirect_stderr(io.StringIO()):
        # Fewer frames than asked: the figures, then the failure.
        summary.phase_summary(run, "record", 0, 1, 0)
    stats = [line for line in said.getvalue().splitlines() if "DmaSrc" in line]
    check(stats == ["zentrel: DmaSrc buffer stats: rx=10 queued=10 drop=1 emit=9"],
          f"zentrel's statistics are its own of this output: {stats}")

    # A show ended by Ctrl-C before zarp-peer had sent its whole talkback
    # (it counts what it sent once done): three blocks came out of tolvex.
    dumps = os.path.join(job.scratch, "audio-dump")
    os.makedirs(dumps)
    for number in range(3):
        with open(os.path.join(dumps, f"8-{number}"), "wb") as block:
            block.write(bytes(4096))
    peer_log = os.path.join(job.scratch, "zarp-peer.log")
    with open(peer_log, "w") as log:
        log.write("ready\nconnected\n")
    talkback = os.path.join(job.scratch, "device-talkback.s16")
    show = Show.__new__(Show)
    show.places, show.failures = {"talkback": talkback}, Failures()
    show.cloud, show.firmware = types.SimpleNamespace(peer_log=peer_log), types.SimpleNamespace(dumps=dumps)
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        show.talkback(lambda: True)
    counted = [line for line in said.getvalue().splitlines() if line.startswith("Talkback out of tolvex")]
    check(len(counted) == 1 and "3 block(s)" in counted[0] and "for the 0 AAC frame" not in counted[0],
          f"the talkback's blocks are not set against a count zarp-peer never gave: {counted}")

    rate, frames = 30, 45
    recording = os.path.join(job.scratch, "recording.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={rate}", "-frames:v",
                    str(frames), "-c:v", "libx264", recording], check=True, timeout=120)
    # Every frame 1000 bytes and 20 ms late; they come back in bunches of
    # five.
    timing = os.path.join(job.scratch, "timing.txt")
    with open(timing, "w") as file:
        for number in range(frames):
            file.write(f"frame {number} {(number // 5 * 5 + 4) / rate + 0.02:.4f} 20.00 1000\n")
    recorded = pictures.recorded_frames(timing, rate)
    check([time for time, _, _ in recorded] == [number / rate for number in range(frames)],
          "bitrate and latency are both on the frames' own time")
    boxes = pictures.bitrate_boxes([(time, size) for time, size, _ in recorded], rate)
    check([(round(x, 3), round(kbits, 3), round(width, 3)) for x, kbits, width in boxes]
          == [(0.5, 240.0, 1.0), (1.25, 240.0, 0.5)],
          f"a second the video covers in part is half a box at the same bitrate: {boxes}")
    stream = os.path.join(job.scratch, "stream.flv")
    encoded_stream(stream, "flvmux", frames)
    # FLV keeps whole milliseconds: 33 and 34 ms between frames at 30 fps.
    transport = os.path.join(job.scratch, "stream.ts")
    encoded_stream(transport, "mpegtsmux", frames)
    for path in (stream, transport):
        shown = "%.3g" % probe_answers.frame_rate(path)
        check(shown == "30", f"{os.path.basename(path)}: a stream of 30 fps is summed up as 30 fps ({shown})")
    for path, input_options, timed in ((recording, ["-framerate", str(rate)], timing), (stream, [], None)):
        with contextlib.redirect_stdout(io.StringIO()):
            pictures.pictures(path, input_options, job.scratch, rate, timing=timed)
        width, height = png_size(path + "-timing.png")
        check(width > 0 and height > 0, f"{os.path.basename(path)} of {frames / rate:g} s is plotted")


# How each signal ends a run: its words in the last line, its status, and
# whether the output under way is summed up (Ctrl-C) or dropped.
ENDINGS = {
    signal.SIGINT: ("interrupted by Ctrl-C (SIGINT)", 130),
    signal.SIGTERM: ("ended by SIGTERM", 143),
    signal.SIGHUP: ("ended by SIGHUP", 129),
}
NAMES = {"record": "the recording", "rtmp": "the RTMP stream", "srt": "the SRT stream", "cloud": "the show"}
SHOW = ["--size", "1280x720", "--frames", "600"]
SMALL = ["--size", "320x240", "--frames", "600"]
# Each phase: the run's options, the outputs it makes (in order), the line
# that says the phase is under way, the phase the last line names, and
# whether Ctrl-C there comes before the phase's frames (the phase is then
# skipped, not summed up).
SIGNAL_PHASES = {
    "boot": (["--stream-rtmp", *SMALL], ["rtmp"], r"^Simulated device: ", "the boot", True),
    "record": (["--all", *SHOW], ["record", "rtmp", "srt", "cloud"], r"frames sent, \d+ encoded frames back",
               "the recording", False),
    "rtmp": (["--stream-rtmp", *SMALL], ["rtmp"], r"frames sent to zentrel", "the RTMP stream", False),
    "srt": (["--stream-srt", *SMALL], ["srt"], r"frames sent to zentrel", "the SRT stream", False),
    "show-setup": (["--cloud", *SHOW], ["cloud"], r"copro: switching on nubrix", "the show", True),
    "cloud": (["--cloud", *SHOW], ["cloud"], r"zarp-peer: [1-9]\d* frames received", "the show", False),
}


def send(process, signum):
    """A signal to the script as a user sends it: SIGTERM to the script
    alone, Ctrl-C and the hang-up (a terminal's) to its whole group."""
    if signum == signal.SIGTERM:
        process.send_signal(signum)
    else:
        os.killpg(process.pid, signum)


@contextlib.contextmanager
def killed_at_the_end(process):
    """The script, killed if it still runs when the block ends (its status
    then fails the case)."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def signalled_at_line(process, under_way, signum):
    """The script's lines to its end, the signal sent at the first that
    matches `under_way`; the lines, and whether it was sent."""
    lines = []
    sent = False
    with killed_at_the_end(process):
        for line in process.stdout:
            lines.append(line)
            if not sent and re.search(under_way, line):
                send(process, signum)
                sent = True
        process.wait(600)
    return lines, sent


def signal_case(job, name):
    """Ctrl-C, SIGTERM and SIGHUP, each in a run of its own, once the
    phase's line shows: one last line saying where the signal came, what
    the run kept and what it skipped, and the signal's status; no
    traceback; the peers and the services end only when the run ends them
    (after Ctrl-C, every zentrel run exited cleanly)."""
    options, phases, under_way, where, before_frames = SIGNAL_PHASES[name]
    for signum, (how, status) in ENDINGS.items():
        output = os.path.join(job.scratch, f"outputs-{signum}")
        output_option = output if len(phases) > 1 else os.path.join(output, "out")
        os.makedirs(output, exist_ok=True)
        # A session of its own, as a terminal's job: Ctrl-C and the hang-up
        # go to the whole group, SIGTERM to the script alone.
        process = subprocess.Popen([job.script, *options, "--output", output_option], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, env=job.env, start_new_session=True)
        lines, sent = signalled_at_line(process, under_way, signum)
        text = "".join(lines)
        print(text)
        label = f"{name}, {signal.Signals(signum).name}"
        check(sent, f"{label}: the phase came ({under_way})")
        check(process.returncode == status, f"{label}: status {status} ({process.returncode})")
        check("Traceback" not in text, f"{label}: no traceback")
        # Ctrl-C in the frames sums their phase up; before them, or any
        # other signal, skips it. The phases after it are skipped.
        summed = [phases[0]] if signum == signal.SIGINT and not before_frames else []
        skipped = ", ".join(NAMES[phase] for phase in phases if phase not in summed) or "nothing"
        last = lines[-1].rstrip("\n") if lines else ""
        found = re.fullmatch(rf"run-device: {re.escape(how)} during {where}; kept: (.*); skipped: {skipped}", last)
        check(found is not None, f"{label}: the last line says where, what was kept and what was skipped: {last!r}")
        kept = found.group(1)
        if summed and phases[0] in ("record", "rtmp", "srt"):
            check(kept != "nothing" and all(os.path.isfile(path) for path in kept.split(", ")),
                  f"{label}: what came until Ctrl-C is kept: {kept}")
        elif not summed:
            check(kept == "nothing" and not any(name.endswith(".partial") for name in os.listdir(output)),
                  f"{label}: nothing kept, no partial file left: {kept}, {os.listdir(output)}")
        if signum == signal.SIGINT:
            check("run-device: failed" not in text, f"{label}: Ctrl-C is no failure")
            zentrel = [line for line in lines if line.startswith("zentrel: ") and " run(s)" in line]
            check(not zentrel or "every one exited cleanly" in zentrel[0],
                  f"{label}: zentrel was switched off, no peer ended under it: {zentrel}")
            check("kormax: exited cleanly" in text, f"{label}: the clean stop went through kormax")


def run_process(root):
    """The run's process below the script (its Python, once the script has
    started it), or None."""
    return next((pid for pid in descendants(root) if "run_device" in command_line(pid)), None)


def collected(process):
    """The script's lines as they come, read on a thread of their own."""
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True)
    reader.start()
    return lines, reader


# Each protocol's peer, the words of zentrel's line when its link is lost
# and when the stream has reached the server again.
SERVERS = {
    "rtmp": ("nginx", "RTMP: the link to the server is lost", "Handshake with the server done"),
    "srt": ("srt-live-transmit", "SRT: the link to the server is lost", "SRT: the link to the server is back"),
}


def zentrel_lines(syslog, words):
    """zentrel's lines in the run's syslog that hold the words."""
    try:
        with open(syslog, errors="replace") as file:
            return [line for line in file if words in line and "zentrel" in line.split(":", 3)[2]]
    except (OSError, IndexError):
        return []


def server_back_case(job, protocol):
    """The stream's server goes away for 3 s and comes back on its port:
    the stream reaches it again by itself within 30 s, and zentrel's log has
    one line for the loss and one for the return. RTMP: zentrel waits for a
    new configuration, exits, and kormax starts it again through its init
    script; SRT: the sink reconnects."""
    peer_name, lost_words, back_words = SERVERS[protocol]
    process = job.start(f"--stream-{protocol}", "--size", "320x240", "--frames", "3600")
    lines, reader = collected(process)
    restarted = None
    try:
        with killed_at_the_end(process):
            check(eventually(lambda: any("frames sent to zentrel" in line for line in lines), 300, 0.2),
                  "the frames flow")
            peer = eventually(lambda: next((pid for pid in descendants(process.pid)
                                            if command_line(pid)[:1] == [peer_name]), None), 30, 0.2)
            check(peer is not None, f"{peer_name} runs")
            argv = command_line(peer)
            # The peer's file (nginx's recording, srt-live-transmit's output)
            # and the run's syslog beside it.
            if protocol == "rtmp":
                root = argv[argv.index("-p") + 1]
                received = os.path.join(root, "rec/device.flv")
                scratch = os.path.dirname(root)
            else:
                received = os.readlink(f"/proc/{peer}/fd/1")
                scratch = os.path.dirname(received)
            syslog = os.path.join(scratch, "syslog.log")
            check(eventually(lambda: probe_answers.frames(received)[0] >= 60, 60, 0.5),
                  "the peer holds two seconds of video")
            backs = len(zentrel_lines(syslog, back_words))
            os.kill(peer, signal.SIGTERM)
            check(eventually(lambda: command_line(peer)[:1] != [peer_name], 30, 0.1), f"{peer_name} has gone")
            time.sleep(3)
            # What the server gets from now on is the stream come back.
            os.remove(received)
            again = os.path.join(job.scratch, "received-again")
            with open(again, "wb") as output:
                restarted = subprocess.Popen(argv, stdout=output if protocol == "srt" else subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
            if protocol == "srt":
                received = again
            back_at = time.monotonic()
            # A bound on a hang; the figure is checked below. ffprobe takes
            # a while to read a file: the first whole frame is the return.
            check(eventually(lambda: os.path.exists(received) and probe_answers.frames(received)[0] >= 1, 120, 0.2),
                  "the stream reaches the server again")
            took = time.monotonic() - back_at
            check(took <= 30, f"{protocol}: the stream reached the server again {took:.1f} s after it came back")
            check(eventually(lambda: probe_answers.frames(received)[0] >= 30, 120, 0.5),
                  f"{protocol}: and goes on: a second of video")
            lost = zentrel_lines(syslog, lost_words)
            check(len(lost) == 1, f"{protocol}: one line in zentrel's log for the loss: {lost}")
            back = zentrel_lines(syslog, back_words)
            check(len(back) == backs + 1, f"{protocol}: one line for the return: {back[backs:]}")
            process.send_signal(signal.SIGTERM)
            process.wait(120)
    finally:
        if restarted:
            processes.stop(restarted)
        reader.join(30)
        print("".join(lines))


# Where a signal can find a run that has just started.
STARTING = r"(before the run began|before the boot|during the boot)"


def signal_at(job, signum, label, moment, where):
    """A run of the script, sent the signal at the moment `moment(process)`
    waits for (it gives the run's process when there is one): the README's
    status and last line (`where` the signal came), no traceback, and
    nothing of the run left running."""
    how, status = ENDINGS[signum]
    process = subprocess.Popen([job.script, "--size", "320x240", "--frames", "60", "--output",
                                os.path.join(job.scratch, "start.h264")], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, env=dict(job.env, VELTRA_SKIP_BUILD="1"),
                               start_new_session=True)
    lines, reader = collected(process)
    with killed_at_the_end(process):
        run = moment(process)
        send(process, signum)
        process.wait(300)
        reader.join(30)
    text = "".join(lines)
    print(text)
    check(process.returncode == status, f"{label}: status {status} ({process.returncode})")
    last = lines[-1].rstrip("\n") if lines else ""
    check(re.fullmatch(rf"run-device: {re.escape(how)} {where}; kept: nothing; skipped: the recording",
                       last) is not None, f"{label}: the last line says what was kept and skipped: {last!r}")
    check("Traceback" not in text, f"{label}: no traceback")
    check(run is None or not os.path.exists(f"/proc/{run}"), f"{label}: the run has ended with the script")


def case_signals_start(job):
    """Ctrl-C and SIGTERM in the run's first tenth of a second (from the
    moment its process runs Python): each time the README's status and last
    line, and nothing of the run left running. The script holds a signal
    until the run takes its signals, and the run holds one until its
    handlers are in place."""
    def after_run_starts(delay):
        def moment(process):
            run = None
            while run is None and process.poll() is None:
                run = run_process(process.pid)
            started = time.monotonic()
            check(run is not None, f"+{delay} s: the run started")
            time.sleep(max(0.0, started + delay - time.monotonic()))
            return run
        return moment

    for signum in (signal.SIGINT, signal.SIGTERM):
        for delay in (0, 0.02, 0.05, 0.1):
            signal_at(job, signum, f"{signal.Signals(signum).name} at +{delay} s", after_run_starts(delay), STARTING)


def first_program(process):
    """Waits until the script runs its first program (a child of its own),
    or has ended; the run's process, when there is one."""
    children = f"/proc/{process.pid}/task/{process.pid}/children"
    while process.poll() is None:
        try:
            with open(children) as listed:
                if listed.read().split():
                    break
        except OSError:
            break
    return run_process(process.pid)


def from_the_script_start(delay):
    def moment(process):
        time.sleep(delay)
        return run_process(process.pid)
    return moment


# Where a signal can find a run from the script's start.
FROM_THE_START = r"(before the run began|while installing and building|before the boot|during the boot)"


def case_signals_script_start(job):
    """Each signal from the script's first instant, before its option
    checks are done: at its first program (the option checks run
    programs), and 0.05 s and 0.2 s after it starts. Each time the README's
    status and last line, no traceback, and no run left."""
    for signum in ENDINGS:
        name = signal.Signals(signum).name
        signal_at(job, signum, f"{name} at the script's first program", first_program, FROM_THE_START)
        for delay in (0.05, 0.2):
            signal_at(job, signum, f"{name} at +{delay} s", from_the_script_start(delay), FROM_THE_START)


def sleeping(marker):
    """The processes that run `sleep marker`."""
    return [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and command_line(int(pid)) == ["sleep", marker]]


def case_output_places(job):
    """--output as a user gives it, from a folder of the user's own: a
    relative path is taken from that folder (its missing folders made
    there), not from the repository the script runs from."""
    caller = os.path.join(job.scratch, "caller")
    os.makedirs(caller)
    relative = os.path.join("made", "here", "rec.h264")
    source = os.path.dirname(os.path.dirname(job.script))
    before = set(os.listdir(source))
    done = subprocess.run([job.script, "--size", "320x240", "--frames", str(FRAMES), "--output", relative],
                          capture_output=True, text=True, timeout=600, env=job.env, cwd=caller)
    print(done.stdout + done.stderr)
    output = os.path.join(caller, relative)
    check(done.returncode == 0, f"the run succeeds ({done.returncode})")
    info = probe.first_stream(output) if os.path.isfile(output) else {}
    check(int(info.get("nb_read_frames", 0)) == FRAMES, f"the recording is in the caller's folder: {output}: {info}")
    check(f"Play it: ffplay -framerate 30 {output}" in done.stdout, "the summary names it where it is")
    check(set(os.listdir(source)) == before, f"nothing new in the repository: {set(os.listdir(source)) - before}")


def case_signals_summary(job):
    """SIGTERM while the recording is summed up (its ffprobe line, its
    "Play it" line): the recording is whole, so the last line counts it as
    kept, never as skipped as well, and says what the signal kept from
    being made (the pictures)."""
    for under_way in (r"^ffprobe of the recording", r"^Play it: "):
        output = os.path.join(job.scratch, "summary", "rec.h264")
        shutil.rmtree(os.path.dirname(output), ignore_errors=True)
        process = subprocess.Popen([job.script, "--size", "320x240", "--frames", str(FRAMES), "--output", output],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=job.env,
                                   start_new_session=True)
        lines, sent = signalled_at_line(process, under_way, signal.SIGTERM)
        print("".join(lines))
        label = f"SIGTERM at {under_way}"
        check(sent and process.returncode == 143, f"{label}: status 143 ({process.returncode})")
        last = lines[-1].rstrip("\n") if lines else ""
        found = re.fullmatch(r"run-device: ended by SIGTERM (during the recording|after the last output); kept: (.*);"
                             r" skipped: (.*)", last)
        check(found is not None, f"{label}: the last line says what was kept and what was skipped: {last!r}")
        kept, skipped = found.group(2), found.group(3)
        if os.path.isfile(output):
            check(kept.startswith(output) and skipped == "nothing",
                  f"{label}: the recording in place is kept, not skipped: {last!r}")
            check(int(probe.first_stream(output).get("nb_read_frames", 0)) == FRAMES,
                  f"{label}: the recording kept is whole")
            unmade = [picture for picture in (output + "-frames.png", output + "-timing.png")
                      if not os.path.exists(picture)]
            check(kept == output if not unmade else kept == f"{output} (whole, without {' and '.join(unmade)})",
                  f"{label}: what the signal kept from being made is said: {kept!r}")
        else:
            check(kept == "nothing" and skipped == "the recording",
                  f"{label}: a recording not put in place is skipped: {last!r}")


def case_signals_build(job):
    """SIGTERM 1.5 s into a build: ninja is told and ends the steps it
    runs, and the script's last line comes at once, not when the build is
    done, but only once the steps have ended; the build's progress, not
    on a terminal, is a count of steps. The build is one of the case's
    own: a step that is done at once, two that each sleep for a minute,
    and one that
    takes half a second to end after SIGTERM, in a process below the one
    ninja waits for, whose output ninja does not read."""
    build = os.path.join(job.scratch, "build")
    os.makedirs(build)
    open(os.path.join(build, "CMakeCache.txt"), "w").close()
    marker = f"{60 + os.getpid() % 1000 / 1000:.3f}"
    linger = f"{0.5 + os.getpid() % 1000 / 100000:.5f}"
    with open(os.path.join(build, "build.ninja"), "w") as ninja:
        ninja.write("rule quick\n  command = touch $out\nbuild zero: quick\n"
                    f"rule slow\n  command = sleep {marker} && touch $out\nbuild one: slow\nbuild two: slow\n"
                    # Every descriptor but the standard ones closed, so that
                    # nothing waits for it through a pipe it holds ($$: one $).
                    "rule lingering\n  command = bash -c 'for fd in /proc/$$$$/fd/*; do n=$${fd##*/};"
                    " [ $$n -gt 2 ] && eval \"exec $$n>&-\"; done;"
                    f" trap \"sleep {linger}; exit 0\" TERM; sleep {marker} & wait' >/dev/null 2>&1 & wait\n"
                    "build three: lingering\n")
    process = subprocess.Popen([job.script, "--output", os.path.join(job.scratch, "build.h264")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=dict(job.env, VELTRA_BUILD_DIR=build), start_new_session=True)
    lines, reader = collected(process)
    with killed_at_the_end(process):
        eventually(lambda: len(sleeping(marker)) == 3 or process.poll() is not None, 120)
        check(len(sleeping(marker)) == 3, "the build runs its three steps")
        time.sleep(1.5)
        ninja_pid = program_pid(process.pid, os.path.realpath(shutil.which("ninja")))
        signalled = time.monotonic()
        send(process, signal.SIGTERM)
        process.wait(120)
        took = time.monotonic() - signalled
        reader.join(30)
    text = "".join(lines)
    print(text)
    check(ninja_pid is not None, "ninja ran the build")
    # A bound on a hang (the steps run a minute), not a speed: the script
    # waits for the step that takes half a second to end.
    check(took < 30.0, f"the script ended {took:.2f} s after SIGTERM, not when the build was done")
    check(process.returncode == 143, f"status 143 ({process.returncode})")
    last = lines[-1].rstrip("\n") if lines else ""
    check(last == "run-device: ended by SIGTERM while installing and building; kept: nothing; skipped: the recording",
          f"the last line says what was kept and what was skipped: {last!r}")
    progress = [line.rstrip("\n") for line in lines if "build: step" in line]
    check(progress and all(re.fullmatch(r"  build: step \d+ of \d+", line) for line in progress),
          f"the build's progress (not a terminal) reads as a count: {progress}")
    check(not os.path.exists(f"/proc/{ninja_pid}") and sleeping(marker) == [] and sleeping(linger) == [],
          f"ninja and its steps have ended: {sleeping(marker)} {sleeping(linger)}")


CASES = {
    "record-h264-nv12": case_record_h264_nv12,
    "record-h265-nv16": case_record_h265_nv16,
    "record-h264-10bit422": case_record_h264_10bit422,
    "generator-fails": case_generator_fails,
    "stream-rtmp": case_stream_rtmp,
    "stream-rtmp-serve": case_stream_rtmp_serve,
    "stream-srt": case_stream_srt,
    "all": case_all,
    "cloud": case_cloud,
    "cloud-supervision": case_cloud_supervision,
    "bad-options": case_bad_options,
    "phase-log": case_phase_log,
    "stream-frames": case_stream_frames,
    "stream-share": case_stream_share,
    "stream-holes": case_stream_holes,
    "stream-frozen": case_stream_frozen,
    "summary-figures": case_summary_figures,
    **{f"signals-{name}": (lambda job, name=name: signal_case(job, name)) for name in SIGNAL_PHASES},
    "signals-start": case_signals_start,
    "server-back-rtmp": lambda job: server_back_case(job, "rtmp"),
    "server-back-srt": lambda job: server_back_case(job, "srt"),
    "signals-build": case_signals_build,
    "signals-script-start": case_signals_script_start,
    "signals-summary": case_signals_summary,
    "output-places": case_output_places,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    before = host_state.snapshot()
    with scratch_directory("run-device-test.") as scratch:
        try:
            CASES[args.case](Job(os.path.abspath(args.source), os.path.abspath(args.build), scratch))
        except AssertionError as failure:
            print(f"FAILED: {failure}")
            return 1
    # Whatever the run did, the machine is as it was.
    changes = host_state.changes(before, host_state.snapshot())
    if changes:
        print("FAILED: the case changed this machine:\n  " + "\n  ".join(changes))
        return 1
    print("ok: the machine is as it was (time zone, clock, /etc, /var/nonvolatile, system logs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
