#!/usr/bin/python3
"""The NDI runtime end to end, as separate programs: ndi-send serves streams
that ffmpeg made, ndi-recv writes what it receives, and ffprobe reads the
result.

usage: ndi_tools_e2e_test.py NDI_SEND NDI_RECV SCRATCH_ROOT [SANDBOX]
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

NDI_SEND, NDI_RECV, SCRATCH_ROOT = sys.argv[1:4]
SANDBOX = sys.argv[4] if len(sys.argv) > 4 else None
HOST = socket.gethostname()


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def ffprobe(path, *entries):
    out = run("ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=" + ",".join(entries),
              "-of", "json", path).stdout
    return json.loads(out)["streams"][0]


def wav_samples(path):
    """Rate, channels and the 16-bit samples of a PCM WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at, rate, channels = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if kind == b"fmt ":
            channels, rate = struct.unpack_from("<HI", data, at + 10)
        elif kind == b"data":
            return rate, channels, struct.unpack_from("<%dh" % (size // 2), data, at + 8)
        at += 8 + size + (size & 1)
    raise AssertionError("no data in " + path)


class NdiTools(unittest.TestCase):
    def setUp(self):
        os.makedirs(SCRATCH_ROOT, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="ndi-e2e-", dir=SCRATCH_ROOT)
        self.env = dict(os.environ, VELTRA_NDI_DIR=os.path.join(self.dir, "registry"))
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.communicate()
        if not os.environ.get("VELTRA_KEEP_SCRATCH"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, *command):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)
        self.processes.append(process)
        return process

    def finish(self, process, timeout=60):
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err

    def make_stream(self, codec, frames=60, size="320x240"):
        path = self.path("in." + codec)
        encoder = ["-c:v", "libx264", "-bf", "0", "-g", "30"] if codec == "h264" else \
            ["-c:v", "libx265", "-x265-params", "keyint=30:min-keyint=30:bframes=0:log-level=error"]
        run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=%s:rate=30000/1001" % size,
            "-frames:v", str(frames), "-pix_fmt", "yuv420p", *encoder, path)
        return path

    def test_compressed_video_and_audio_arrive_whole(self):
        for codec, fourcc, name in (("h264", "H264", "h264"), ("h265", "HEVC", "hevc")):
            with self.subTest(codec=codec):
                stream = self.make_stream(codec)
                source = "e2e-" + codec
                out, wav = self.path("out." + codec), self.path("out-%s.wav" % codec)
                receiver = self.start(NDI_RECV, "--source", "%s (%s)" % (HOST, source), "--video", out,
                                      "--audio", wav, "--frames", "60", "--idle-ms", "10000")
                sender = self.start(NDI_SEND, "--name", source, "--" + codec, stream, "--size", "320x240",
                                    "--tone", "440", "--metadata", '<ndi_product long_name="e2e"/>')
                status, sent, err = self.finish(sender)
                self.assertEqual(status, 0, err)
                self.assertIn("sent 60 video frames", sent)
                self.assertIn("60 completed", sent)
                self.assertNotIn("keyframe request", sent)
                status, received, err = self.finish(receiver)
                self.assertEqual(status, 0, err)

                lines = [line.split() for line in received.splitlines() if line.startswith("video main")]
                self.assertEqual(len(lines), 60)
                self.assertEqual({line[2] for line in lines}, {fourcc})
                self.assertEqual({line[3] for line in lines}, {"320x240"})
                self.assertEqual({line[4] for line in lines}, {"30000/1001"})
                keys = [i for i, line in enumerate(lines) if line[5] == "key=1"]
                self.assertEqual(keys, [0, 30])
                # Parameter sets travel as extra data on key frames only.
                extras = [i for i, line in enumerate(lines) if line[7] != "extra=0"]
                self.assertEqual(extras, [0, 30])
                self.assertIn('metadata main <ndi_product long_name="e2e"/>', received)

                probe = ffprobe(out, "codec_name", "width", "height", "nb_read_frames")
                self.assertEqual(probe["codec_name"], name)
                self.assertEqual((probe["width"], probe["height"]), (320, 240))
                self.assertEqual(int(probe["nb_read_frames"]), 60)
                probe = ffprobe(wav, "sample_rate", "channels", "duration")
                self.assertEqual((probe["sample_rate"], probe["channels"]), ("48000", 2))
                self.assertAlmostEqual(float(probe["duration"]), 60 * 1001 / 30000, delta=0.05)

    def test_raw_video_and_wav_audio_arrive_unchanged(self):
        raw, audio = self.path("in.uyvy"), self.path("in.wav")
        run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "10",
            "-pix_fmt", "uyvy422", "-f", "rawvideo", raw)
        run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
            "-ac", "2", "-t", "1", "-c:a", "pcm_s16le", audio)
        out, wav = self.path("out.uyvy"), self.path("out.wav")
        receiver = self.start(NDI_RECV, "--source", "%s (raw)" % HOST, "--video", out, "--audio", wav,
                              "--frames", "10", "--idle-ms", "10000")
        sender = self.start(NDI_SEND, "--name", "raw", "--raw", raw, "--format", "UYVY", "--size", "64x48",
                            "--rate", "25/1", "--wav", audio)
        status, sent, err = self.finish(sender)
        self.assertEqual(status, 0, err)
        status, received, err = self.finish(receiver)
        self.assertEqual(status, 0, err)
        self.assertIn("video main UYVY 64x48 25/1 key=1 bytes=6144", received)
        with open(raw, "rb") as a, open(out, "rb") as b:
            self.assertEqual(a.read(), b.read())
        _, _, sent_samples = wav_samples(audio)
        rate, channels, got = wav_samples(wav)
        self.assertEqual((rate, channels), (48000, 2))
        self.assertGreaterEqual(len(got), 10 * 1920 * 2)
        # 16-bit to float and back again: at most one step apart.
        self.assertLessEqual(max(abs(a - b) for a, b in zip(sent_samples, got)), 1)

    def test_keyframe_request_reaches_the_sender(self):
        stream = self.make_stream("h264")
        receiver = self.start(NDI_RECV, "--source", "%s (asks)" % HOST, "--frames", "20",
                              "--request-keyframe-after", "5", "--idle-ms", "10000")
        sender = self.start(NDI_SEND, "--name", "asks", "--h264", stream, "--size", "320x240")
        status, received, err = self.finish(receiver)
        self.assertEqual(status, 0, err)
        self.assertIn("keyframe requested", received)
        status, sent, err = self.finish(sender)
        self.assertEqual(status, 0, err)
        self.assertEqual(sent.count("keyframe request\n"), 1, sent)

    def test_connection_count_follows_the_receivers(self):
        stream = self.make_stream("h264", frames=30)
        receiver = self.start(NDI_RECV, "--source", "%s (counts)" % HOST, "--frames", "10", "--idle-ms", "10000")
        sender = self.start(NDI_SEND, "--name", "counts", "--h264", stream, "--size", "320x240",
                            "--frames", "60", "--loop")
        status, _, err = self.finish(receiver)
        self.assertEqual(status, 0, err)
        status, sent, err = self.finish(sender)
        self.assertEqual(status, 0, err)
        counts = [line for line in sent.splitlines() if line.startswith("connections")]
        self.assertEqual(counts, ["connections 1", "connections 0"])

    def test_finder_lists_live_senders_only(self):
        stream = self.make_stream("h264", frames=10)
        sender = self.start(NDI_SEND, "--name", "listed", "--h264", stream, "--size", "320x240",
                            "--wait-connection-ms", "60000")
        self.assertEqual(sender.stdout.readline(), "sending as listed\n")
        listing = run(NDI_RECV, "--list", "--wait-ms", "2000", env=self.env).stdout.splitlines()
        self.assertEqual(len(listing), 1, listing)
        name, url = listing[0].split("\t")
        self.assertEqual(name, "%s (listed)" % HOST)
        self.assertRegex(url, r"^127\.0\.0\.1:\d+$")
        # A sender that dies leaves its announcement behind; finders drop it.
        sender.kill()
        sender.communicate()
        self.assertEqual(run(NDI_RECV, "--list", "--wait-ms", "200", env=self.env).stdout, "")

    @unittest.skipUnless(SANDBOX, "the sandbox is not built")
    def test_a_sender_in_the_sandbox_is_found_and_received(self):
        stream = self.make_stream("h264", frames=10)
        sender = self.start(SANDBOX, self.path("box"), "--", NDI_SEND, "--name", "boxed", "--h264", stream,
                            "--size", "320x240")
        self.assertEqual(sender.stdout.readline(), "sending as boxed\n")
        listing = run(NDI_RECV, "--list", env=self.env).stdout
        self.assertIn("%s (boxed)\t127.0.0.1:" % HOST, listing)
        status, received, err = self.finish(self.start(NDI_RECV, "--source", "%s (boxed)" % HOST,
                                                       "--frames", "10", "--idle-ms", "10000"))
        self.assertEqual(status, 0, err)
        self.assertIn("received main 10", received)
        status, _, err = self.finish(sender)
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
