#!/usr/bin/python3
"""The main job, scripts/run-device.sh, as a newcomer runs it: each
documented option for a few frames, checked by ffprobe, plus a generator
that fails (an ffmpeg stand-in that exits with an error).

usage: run_device_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: record-h264-nv12 | record-h265-nv16 | record-h264-10bit422 | generator-fails |
      stream-rtmp | stream-rtmp-serve | stream-srt | all | cloud
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

FRAMES = 10


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print(f"ok: {what}")


def probe(path, stream="v:0", count=True):
    out = subprocess.run(["ffprobe", "-v", "error", *(["-count_frames"] if count else []), "-select_streams", stream,
                          "-show_entries", "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of", "json",
                          path], capture_output=True, text=True, timeout=60)
    streams = json.loads(out.stdout or "{}").get("streams", [])
    return streams[0] if streams else {}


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
    info = probe(output)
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
    video = probe(output)
    audio = probe(output, "a:0")
    check(video.get("codec_name") == "h264" and int(video.get("nb_read_frames", 0)) >= frames - 5,
          f"the kept FLV holds the video: {video}")
    check(audio.get("codec_name") == "aac", f"and AAC audio: {audio}")
    check("Stream received: 320x240 h264 at " in done_stdout and " fps with AAC audio, " in done_stdout,
          "the summary gives the frame rate and the duration")
    check(f"play it: ffplay {output}" in done_stdout, "the summary says how to play it")


def case_stream_rtmp(job):
    output = os.path.join(job.scratch, "stream.flv")
    frames = 60
    done = job.run("--stream-rtmp", "--size", "320x240", "--frames", str(frames), "--output", output)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    check("watch it live: ffplay rtmp://127.0.0.1:" in done.stdout, "it says how to watch the stream live")
    stream_checks(done.stdout, output, frames)


def case_stream_rtmp_serve(job):
    output = os.path.join(job.scratch, "served.flv")
    frames = 60
    process = job.start("--stream-rtmp", "--serve", "--size", "320x240", "--frames", str(frames),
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
        served = probe(url, count=False)
        check(served.get("codec_name") == "h264" and served.get("width") == 320,
              f"ffprobe opens the served stream {url}: {served}")
        check(process.poll() is None, "nginx serves until Ctrl-C")
        process.send_signal(signal.SIGINT)
        rest = process.communicate(timeout=30)[0]
        print("".join(lines) + rest)
        check(process.returncode == 0, f"Ctrl-C ends it with status 0 ({process.returncode})")
        stream_checks("".join(lines), output, frames)
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(30)


def services_checks(stdout):
    """The boot and the stop through kormax, as the summary tells them."""
    check("services: nubrix running, zentrel running, tolvex running, sondrik running" in stdout,
          "kormax started every service through its init script")
    for name in ("nubrix", "zentrel", "tolvex", "sondrik"):
        check(f"stopped {name} after " in stdout, f"{name} was switched off through kormax")
        report = [line for line in stdout.split("\n") if line.startswith(f"{name}: ") and " run(s), " in line]
        check(len(report) == 1 and "every one exited cleanly" in report[0], f"{name} exited cleanly: {report}")
    check("kormax: exited cleanly" in stdout, "kormax ended with status 0 on its SIGTERM")
    channels = [line for line in stdout.split("\n") if "copro: copro_comms_" in line]
    check(len(channels) == 3 and all(line.endswith("buffers: every one back") for line in channels)
          and "still held" not in stdout, f"every buffer came back on every channel: {channels}")


def case_stream_srt(job):
    output = os.path.join(job.scratch, "stream.ts")
    frames = 60
    done = job.run("--stream-srt", "--size", "320x240", "--frames", str(frames), "--output", output)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    video = probe(output)
    audio = probe(output, "a:0")
    check(video.get("codec_name") == "h264" and int(video.get("nb_read_frames", 0)) >= frames - 1,
          f"what srt-live-transmit received holds the video: {video}")
    check(audio.get("codec_name") == "aac", f"and AAC audio: {audio}")
    services_checks(done.stdout)


def png_size(path):
    with open(path, "rb") as picture:
        head = picture.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is a PNG picture")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def case_all(job):
    """A few seconds of every output in one boot: each probes as the video
    and audio it should, with at least 99 % of the frames."""
    frames = 90
    directory = os.path.join(job.scratch, "outputs")
    done = job.run("--all", "--size", "320x240", "--frames", str(frames), "--output", directory)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    recording = os.path.join(directory, "device-recording.h264")
    video = probe(recording)
    check(video.get("codec_name") == "h264" and int(video.get("nb_read_frames", 0)) == frames,
          f"the recording holds every frame: {video}")
    for name in ("device-stream.flv", "device-stream.ts"):
        path = os.path.join(directory, name)
        video = probe(path)
        audio = probe(path, "a:0")
        check(video.get("codec_name") == "h264" and video.get("width") == 320
              and int(video.get("nb_read_frames", 0)) >= frames * 99 // 100,
              f"{name}: H.264 with at least 99 % of the frames: {video}")
        check(audio.get("codec_name") == "aac", f"{name}: AAC audio: {audio}")
    check(png_size(recording + "-frames.png") == (4 * 320, 3 * 240), "the tile holds twelve frames of the recording")
    tile = subprocess.run(["ffmpeg", "-v", "error", "-i", recording + "-frames.png", "-f", "rawvideo", "-pix_fmt",
                           "gray", "-"], capture_output=True).stdout
    check(len(tile) == 4 * 320 * 3 * 240 and len(set(tile)) > 50, "and shows the video, not a blank picture")
    width, height = png_size(recording + "-timing.png")
    check(width > 0 and height > 0, "the plot of bitrate and latency is written")
    check(done.stdout.count("switched on zentrel") == 2, "zentrel switched on again for each further output")
    services_checks(done.stdout)
    check("zentrel: 3 run(s), every one exited cleanly" in done.stdout, "one clean zentrel run per output")


def case_cloud(job):
    """--cloud with the stand-in nubrix: the device in its own network with
    the cloud's peers, zentrel's ZARP stream read back from what nubrix's
    control socket received."""
    output = os.path.join(job.scratch, "cloud.h264")
    frames = 60
    done = job.run("--cloud", "--size", "320x240", "--frames", str(frames), "--output", output)
    check(done.returncode == 0, f"exit status 0 ({done.returncode})")
    check("zarp-peer did not start" not in done.stdout, "zarp-peer serves in the device's network")
    video = probe(output)
    check(video.get("codec_name") == "h264" and int(video.get("nb_read_frames", 0)) >= frames * 99 // 100,
          f"nubrix received the video over ZARP streaming: {video}")
    check("received over ZARP streaming: audio: codec_name=aac" in done.stdout, "and AAC audio")
    services_checks(done.stdout)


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
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="run-device-test.")
    try:
        CASES[args.case](Job(os.path.abspath(args.source), os.path.abspath(args.build), scratch))
    except AssertionError as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
