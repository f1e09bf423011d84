#!/usr/bin/python3
"""How long a frame takes from the camera to the stream's peer: zentrel
streaming RTMP to nginx and SRT to srt-live-transmit, beside ffmpeg
streaming the same raw frames to the same nginx (the reference: `ffmpeg -re
-f rawvideo ... -c:v libx264 -tune zerolatency ... -f flv rtmp://...`).

Every frame is ffmpeg's test picture (testsrc2) with its number stamped in
a band of black and white blocks at its top, so that each frame that reaches
a peer is known by its picture, whatever was dropped before it. A frame is
sent when copro-device hands it to zentrel (its --sent-times), or when
ffmpeg has read it from its input (this script's write of it returns: the
pipe holds less than a frame). It reaches the peer when its FLV tag shows in
nginx's recording (followed every few milliseconds), or when its PES's first
packet comes out of srt-live-transmit (on UDP, to this script). Both ends
are read on one clock, the monotonic one. Afterwards the peer's file is
decoded and each frame's stamp read back, with its time in the stream.

The sides run one after the other, in a rotated order each round, each for
--seconds of frames (720p30 by default), with the test audio beside
zentrel's video (--captured: the captured audio of copro-device's sound
card). The first second of each run is left out (the connection's start).
Reported per side over all its rounds: p50, p95 and the largest delay,
frames measured, and the SRT receiver's latency, which SRT adds by design.

A side fails when one of its programs fails (its status is named), or when
a condition of the measurement did not hold: fewer than 90 % of the frames
sent were read back at the peer (a frame is matched to its tag or PES by
its time), more than 1 % of the stamps did not read back, or the stamps went
backwards. The bench then prints no row and exits 1; SIGTERM or Ctrl-C
end it (143, 130) the same way.
--programs DIR takes zentrel and copro-device from another build tree
(its own failing-side test); --sides runs some of the sides only.

usage: stream_latency_bench.py [--build DIR] [--programs DIR] [--seconds N] [--rounds N] [--size WxH]
                               [--captured] [--srt-latency MS] [--sides "zentrel RTMP,zentrel SRT,ffmpeg RTMP"]
"""
import argparse
import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from simdevice import camera, flv, gst, nginx, programs, sound
from simdevice.ports import free_port
from simdevice.processes import interrupt, stop
from simdevice.scratch import sandboxed, scratch_directory
from simdevice.started_process import Piece

RATE = 30
STAMP_BITS = 16  # 15 bits of the frame's number and an even parity
STAMP_ROWS = 32  # two rows of macroblocks
WHITE, BLACK = 235, 16
PASSPHRASE = "latency-bench-phrase"
SIDES = ("zentrel RTMP", "zentrel SRT", "ffmpeg RTMP")
TS_PACKET = 188
H264_STREAM_TYPE = 0x1B


class SideFailed(Exception):
    pass


class Stopped(Exception):
    def __init__(self, name, status):
        super().__init__(f"the bench was asked to stop ({name})")
        self.status = status


def on_signal(number, _frame):
    raise Stopped(signal.Signals(number).name, 128 + number)


def stamp_of(number):
    bits = number & 0x7FFF
    return bits | (bin(bits).count("1") & 1) << 15


def number_of(stamp):
    """The frame's number, or None when the parity does not hold."""
    bits = stamp & 0x7FFF
    return bits if (bin(bits).count("1") & 1) == stamp >> 15 else None


class Camera:
    """ffmpeg's test source, each frame stamped with its number, written to
    `out` (a pipe) on a thread of its own; `written[n]` is when frame n's
    write returned."""

    def __init__(self, width, height, frames, out):
        # copro-device's standard input is a text stream: the bytes go below it.
        self.width, self.height, self.frames, self.out = width, height, frames, getattr(out, "buffer", out)
        self.written, self.error = [], None
        self.source = testsrc = camera.testsrc(width, height, RATE, frames)
        self.source.__enter__()
        self.input = testsrc.stdout
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _stamp(self, frame, number):
        block = self.width // STAMP_BITS
        stamp = stamp_of(number)
        for bit in range(STAMP_BITS):
            row = bytes([WHITE if stamp >> bit & 1 else BLACK]) * block
            for line in range(STAMP_ROWS):
                at = line * self.width + bit * block
                frame[at:at + block] = row

    def _run(self):
        size = self.width * self.height * 3 // 2
        try:
            for number in range(self.frames):
                frame = bytearray(self.input.read(size))
                if len(frame) != size:
                    self.error = f"the test source ended after {number} frames"
                    return
                self._stamp(frame, number)
                self.out.write(frame)
                self.out.flush()
                self.written.append(time.monotonic())
        except (OSError, ValueError) as error:
            self.error = f"the frames' reader stopped taking them after {len(self.written)} frames ({error})"
        finally:
            with contextlib.suppress(OSError):
                self.out.close()

    def close(self):
        with contextlib.suppress(OSError):
            self.out.close()
        self.source.__exit__(None, None, None)
        self.thread.join(30)


def read_stamps(path, width):
    """[(pts, number)]: each decoded frame's time in its container's units
    (FLV's milliseconds, MPEG-TS's 90 kHz) and the number stamped in it
    (None: unreadable), in decoding order."""
    run = subprocess.run(["ffmpeg", "-hide_banner", "-v", "info", "-copyts", "-i", path, "-an", "-fps_mode",
                          "passthrough", "-vf", f"crop=iw:{STAMP_ROWS}:0:0,format=gray,showinfo", "-f", "rawvideo",
                          "-"], capture_output=True, timeout=600)
    if run.returncode != 0:
        raise SideFailed(f"ffmpeg could not decode {os.path.basename(path)} (status {run.returncode}): "
                         f"{run.stderr.decode(errors='replace')[-300:]}")
    times = [int(match.group(1)) for match in re.finditer(rb"Parsed_showinfo.* n: *\d+ pts: *(-?\d+) ", run.stderr)]
    size, block, middle = width * STAMP_ROWS, width // STAMP_BITS, STAMP_ROWS // 2 * width
    numbers = []
    for at in range(0, len(run.stdout) - size + 1, size):
        line = run.stdout[at + middle:at + middle + width]
        stamp = sum(1 << bit for bit in range(STAMP_BITS)
                    if sum(line[bit * block + block // 4:bit * block + 3 * block // 4]) > 128 * (block // 2))
        numbers.append(number_of(stamp))
    if len(times) != len(numbers):
        raise SideFailed(f"ffmpeg told {len(times)} frames' times and gave {len(numbers)} frames")
    return list(zip(times, numbers))


def flv_video_times(path):
    """Each video media tag's presentation time (ms: its time and its
    composition offset), in file order, as flv.TagWatch lists the tags."""
    with open(path, "rb") as file:
        data = file.read()
    times, at = [], flv.HEADER_BYTES
    while at + flv.TAG_HEADER_BYTES <= len(data):
        header = data[at:at + flv.TAG_HEADER_BYTES]
        size = int.from_bytes(header[1:4], "big")
        body = data[at + flv.TAG_HEADER_BYTES:at + flv.TAG_HEADER_BYTES + size]
        if len(body) < size:
            break
        if header[0] & 0x1F == 9 and size >= 2 and body[1] == flv.MEDIA_PACKET:
            ms = int.from_bytes(header[4:7], "big") | header[7] << 24
            offset = int.from_bytes(body[2:5], "big", signed=True) if size >= 5 else 0
            times.append(ms + offset)
        at += flv.TAG_HEADER_BYTES + size + 4
    return times


class TsWatch:
    """srt-live-transmit's output, taken on UDP at `port` on a thread of its
    own into `path`; `arrivals()` lists each video PES's time (90 kHz) and
    when its first packet came (time.monotonic()), in order."""

    def __init__(self, path, port):
        self.path = path
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.socket.bind(("127.0.0.1", port))
        self.socket.settimeout(0.2)
        self.file = open(path, "wb")
        self.pes, self.pmt, self.video, self.rest = [], None, None, b""
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            seen = time.monotonic()
            self.file.write(data)
            data, self.rest = self.rest + data, b""
            whole = len(data) - len(data) % TS_PACKET
            self.rest = data[whole:]
            for at in range(0, whole, TS_PACKET):
                self._packet(data[at:at + TS_PACKET], seen)

    def _packet(self, packet, seen):
        if packet[0] != 0x47:
            return
        start, pid = packet[1] & 0x40, (packet[1] & 0x1F) << 8 | packet[2]
        payload = 4
        if packet[3] & 0x20:
            payload += 1 + packet[4]
        if not start or payload >= TS_PACKET:
            return
        body = packet[payload:]
        if pid == 0 and self.pmt is None and len(body) > 13:
            section = body[1 + body[0]:]
            self.pmt = (section[10] & 0x1F) << 8 | section[11]
        elif pid == self.pmt and self.video is None and len(body) > 13:
            section = body[1 + body[0]:]
            length = (section[1] & 0x0F) << 8 | section[2]
            at = 12 + ((section[10] & 0x0F) << 8 | section[11])
            while at + 5 <= min(3 + length - 4, len(section)):
                kind, elementary = section[at], (section[at + 1] & 0x1F) << 8 | section[at + 2]
                if kind == H264_STREAM_TYPE:
                    self.video = elementary
                at += 5 + ((section[at + 3] & 0x0F) << 8 | section[at + 4])
        elif body[:3] == b"\0\0\1":
            pts = None
            if len(body) >= 14 and body[7] & 0x80:
                pts = ((body[9] >> 1) & 7) << 30 | body[10] << 22 | (body[11] >> 1) << 15 | body[12] << 7 \
                    | body[13] >> 1
            self.pes.append((pid, pts, seen))

    def arrivals(self):
        """[(pts, seen)] of each video PES, in order."""
        return [(pts, seen) for pid, pts, seen in self.pes if pid == self.video]

    def close(self):
        self.stopping.set()
        self.thread.join(30)
        self.socket.close()
        self.file.close()


def ended(name, status):
    if status < 0:
        return f"{name} was killed by {signal.Signals(-status).name}"
    return f"{name} ended with status {status}"


def check_running(process, name):
    if process.poll() is not None:
        raise SideFailed(ended(name, process.returncode) + " before the run's end")


def wait_for(process, name, timeout):
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        raise SideFailed(f"{name} did not end within {timeout:.0f} s")
    if status != 0:
        raise SideFailed(ended(name, status))


def delays(sent, arrivals, decoded, frames):
    """Frame sent -> peer delays (ms) of the frames after the run's first
    second. arrivals: [(pts, when it reached the peer)]; decoded: [(pts,
    the frame's number read back)], both in arrival order."""
    reached = {}
    for pts, seen in arrivals:
        reached.setdefault(pts, seen)
    unreadable = sum(1 for _, number in decoded if number is None)
    if unreadable > len(decoded) // 100:
        raise SideFailed(f"the stamps of {unreadable} of {len(decoded)} frames at the peer did not read back")
    matched = [(number, reached[pts]) for pts, number in decoded if number is not None and pts in reached]
    backwards = [(a, b) for (a, _), (b, _) in zip(matched, matched[1:]) if b <= a]
    if backwards:
        raise SideFailed(f"the frames' stamps went backwards at the peer: {backwards[:3]}")
    if len(matched) < 0.9 * frames:
        raise SideFailed(f"{len(matched)} of {frames} frames reached the peer and were read back "
                         f"({len(arrivals)} arrived, {len(decoded)} decoded)")
    if matched[-1][0] >= len(sent):
        raise SideFailed(f"frame {matched[-1][0]} reached the peer, but only {len(sent)} were sent")
    first = matched[0][0] + RATE
    return [(seen - sent[number]) * 1000 for number, seen in matched if number >= first]


def sent_times(path):
    times = []
    with open(path) as lines:
        for number, line in enumerate(lines):
            frame, seconds = line.split()
            if int(frame) != number:
                raise SideFailed(f"copro-device's sent-times skip from {number} to {frame}")
            times.append(float(seconds))
    return times


class Bench:
    def __init__(self, args, scratch, server, port):
        self.args, self.scratch, self.server, self.port = args, scratch, server, port
        self.build = os.path.realpath(args.build)
        self.programs = os.path.realpath(args.programs or args.build)
        self.width, self.height = (int(v) for v in args.size.split("x"))
        self.frames = int(args.seconds * RATE)
        self.env = gst.plugin_env(self.build)

    def recording(self, name):
        return os.path.join(self.server.recordings, name + ".flv")

    def zentrel(self, pieces, run, arguments, sent_path):
        """copro-device, fed by the stamping camera, with zentrel in the
        sandbox; (zentrel, copro-device, camera)."""
        os.makedirs(os.path.join(run, "dev"))
        work = os.path.join(run, "work")
        os.makedirs(work)
        card = sound.card_directory(run) if self.args.captured else None
        device = pieces.enter_context(camera.copro_device(
            self.programs, os.path.join(run, "dev", "copro_comms_data"), self.width, self.height, RATE, "-q",
            "--frames", str(self.frames), "--sent-times", sent_path,
            *(sound.device_options(card) if card else []), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            end=lambda process: stop(process, 5)))
        feed = Camera(self.width, self.height, self.frames, device.stdin)
        pieces.callback(feed.close)
        prefix = sandboxed(self.build, run, sound.card_prefix(self.build, card) if card else [])
        zentrel = pieces.enter_context(programs.start(
            self.programs, "zentrel", *arguments, f"--count={self.frames}", "--stream-target=CustomURL",
            "--stride=2048", "--plane-separation=hd", f"--width={self.width}", f"--height={self.height}",
            f"--framerate={RATE}", "--buffer-format=NV12", *([] if card else ["--audio-fakesrc"]), cwd=work,
            env=self.env, command_prefix=prefix))
        return zentrel, device, feed

    def finish_zentrel(self, zentrel, device, feed):
        """Both programs end by themselves after the last frame; the first
        that fails is named."""
        # Hang bounds only: a loaded machine encodes slower than real time.
        end = time.monotonic() + self.args.seconds + 120
        while device.poll() is None and time.monotonic() < end:
            if zentrel.poll() not in (None, 0):
                raise SideFailed(ended("zentrel", zentrel.returncode))
            time.sleep(0.1)
        wait_for(zentrel, "zentrel", max(1, end - time.monotonic()) + 60)
        wait_for(device, "copro-device", 5)
        if feed.error and len(feed.written) < self.frames:
            raise SideFailed(feed.error)

    @staticmethod
    def flv_arrivals(recording, watch):
        """[(pts, when its tag showed)] of each video tag of the recording."""
        seen = [tag.seen for tag in watch.tags("video")]
        times = flv_video_times(recording)
        if len(times) != len(seen):
            raise SideFailed(f"the recording holds {len(times)} video tags, {len(seen)} were seen")
        return list(zip(times, seen))

    def zentrel_rtmp(self, run, name):
        recording = self.recording(name)
        sent_path = os.path.join(run, "sent")
        with contextlib.ExitStack() as pieces, flv.TagWatch(recording, step=0.005) as watch:
            zentrel, device, feed = self.zentrel(pieces, run, [
                "--type=stream_tx_rtmp", f"--stream-url=rtmp://127.0.0.1:{self.port}/live/{name}"], sent_path)
            self.finish_zentrel(zentrel, device, feed)
            check_running(self.server, "nginx")
            time.sleep(0.5)
        return delays(sent_times(sent_path), self.flv_arrivals(recording, watch),
                      read_stamps(recording, self.width), self.frames)

    def zentrel_srt(self, run, name):
        srt_port, udp_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        received = os.path.join(run, name + ".ts")
        sent_path = os.path.join(run, "sent")
        os.makedirs(run, exist_ok=True)
        with contextlib.ExitStack() as pieces:
            watch = TsWatch(received, udp_port)
            pieces.callback(watch.close)
            peer = pieces.enter_context(Piece(
                ["srt-live-transmit", "-q",
                 f"srt://127.0.0.1:{srt_port}?mode=listener&passphrase={PASSPHRASE}"
                 f"&latency={self.args.srt_latency}", f"udp://127.0.0.1:{udp_port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(0.3)
            check_running(peer, "srt-live-transmit")
            zentrel, device, feed = self.zentrel(pieces, run, [
                "--type=stream_tx_srt", "--h264",
                f"--stream-url=srt://127.0.0.1:{srt_port}?mode=caller&passphrase={PASSPHRASE}"], sent_path)
            self.finish_zentrel(zentrel, device, feed)
            time.sleep(0.5)
            check_running(peer, "srt-live-transmit")
            stop(peer)
            watch.close()
            arrivals = watch.arrivals()
        return delays(sent_times(sent_path), arrivals, read_stamps(received, self.width), self.frames)

    def ffmpeg_rtmp(self, run, name):
        recording = self.recording(name)
        os.makedirs(run, exist_ok=True)
        with contextlib.ExitStack() as pieces, flv.TagWatch(recording, step=0.005) as watch:
            encoder = pieces.enter_context(Piece(
                ["ffmpeg", "-v", "error", "-re", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                 f"{self.width}x{self.height}", "-r", str(RATE), "-i", "-", "-c:v", "libx264", "-preset", "veryfast",
                 "-tune", "zerolatency", "-g", str(2 * RATE), "-b:v", "3000k", "-an", "-f", "flv",
                 f"rtmp://127.0.0.1:{self.port}/live/{name}"],
                end=interrupt, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
            feed = Camera(self.width, self.height, self.frames, encoder.stdin)
            pieces.callback(feed.close)
            feed.thread.join(self.args.seconds + 120)
            try:
                status = encoder.wait(60)
            except subprocess.TimeoutExpired:
                raise SideFailed("ffmpeg did not end within 60 s of its last frame")
            if status != 0:
                raise SideFailed(f"{ended('ffmpeg', status)}: "
                                 f"{encoder.stderr.read().decode(errors='replace')[-300:]}")
            if feed.error:
                raise SideFailed(feed.error)
            check_running(self.server, "nginx")
            time.sleep(0.5)
            sent = list(feed.written)
        return delays(sent, self.flv_arrivals(recording, watch), read_stamps(recording, self.width), self.frames)

    def run(self, side, round_number):
        name = f"{side.replace(' ', '-').lower()}-{round_number}"
        run = os.path.join(self.scratch, name)
        measure = {"zentrel RTMP": self.zentrel_rtmp, "zentrel SRT": self.zentrel_srt,
                   "ffmpeg RTMP": self.ffmpeg_rtmp}[side]
        return measure(run, name)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--programs", help="where zentrel and copro-device are, if not in the build")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--captured", action="store_true")
    parser.add_argument("--srt-latency", type=int, default=200)
    parser.add_argument("--sides", default=",".join(SIDES))
    args = parser.parse_args()
    sides = [side for side in SIDES if side in args.sides.split(",")]
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    results, failures = {side: [] for side in sides}, []
    try:
        with scratch_directory("slb-", mode=0o755) as scratch, contextlib.ExitStack() as pieces:
            port = free_port()
            server = pieces.enter_context(nginx.rtmp(os.path.join(scratch, "nginx"), port, error_level=None))
            bench = Bench(args, scratch, server, port)
            for round_number in range(args.rounds):
                # Interleaved: each round starts one side later.
                order = sides[round_number % len(sides):] + sides[:round_number % len(sides)]
                for side in order:
                    if side in dict(failures):
                        continue
                    try:
                        results[side] += bench.run(side, round_number)
                    except SideFailed as failure:
                        failures.append((side, str(failure)))
    except Stopped as stopped:
        failures.append(("the bench", str(stopped)))
        for side, why in failures:
            print(f"{side} no row: {why}")
        return stopped.status
    cores = len(os.sched_getaffinity(0))
    if failures:
        for side, why in failures:
            print(f"{side} no row: {why}")
        return 1
    print(f"cores: {cores} of {os.cpu_count()}; load average {os.getloadavg()[0]:.1f}; {args.size} at {RATE} fps, "
          f"{args.seconds:g} s a side, {args.rounds} round(s), sides interleaved; "
          f"{'captured' if args.captured else 'test'} audio beside zentrel's video")
    print("frame sent -> peer, ms (the first second of each run left out)")
    print(f"{'side':<14}{'peer':<44}{'frames':>7}{'p50':>9}{'p95':>9}{'max':>9}")
    peers = {"zentrel RTMP": "nginx: FLV tag", "ffmpeg RTMP": "nginx: FLV tag",
             "zentrel SRT": f"srt-live-transmit: PES ({args.srt_latency} ms latency)"}
    for side in sides:
        values = results[side]
        print(f"{side:<14}{peers[side]:<44}{len(values):>7}{percentile(values, 0.5):>9.1f}"
              f"{percentile(values, 0.95):>9.1f}{max(values):>9.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
