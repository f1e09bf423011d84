"""The camera: ffmpeg's test source as raw frames, played into the
co-processor's frame buffers by copro-device on the video channel.

`testsrc(...)` starts ffmpeg writing raw frames to its standard output
(`ten_bit_packing` turns its 10-bit 4:2:2 into the co-processor's packing);
`copro_device(build, socket, ...)` starts copro-device serving `socket` and
feeding it what comes on its standard input; `play(...)` is both, joined,
once copro-device says it is ready. Each returns Pieces, whose block's end
ends them. copro-device ends when its frames are through (or at the end of
its input); stop it with processes.stop / kill otherwise. The socket stays.
"""
import contextlib
import subprocess

from . import paths
from .lines import Lines
from .started_process import Piece


def testsrc(width, height, rate, frames, pix_fmt="nv12", **popen):
    """ffmpeg's test source; popen: Popen's further arguments (its frames
    go to a pipe unless `stdout` says otherwise)."""
    popen.setdefault("stdout", subprocess.PIPE)
    return Piece(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={rate}",
                  "-frames:v", str(frames), "-pix_fmt", pix_fmt, "-f", "rawvideo", "-"], **popen)


def ten_bit_packing(width, height, rate, **popen):
    """ffmpeg's planar 10-bit 4:2:2 (yuv422p10le) from standard input in
    the co-processor's packing (NV16_10LE32: three samples a word) on
    standard output; popen: Popen's further arguments."""
    return Piece(["gst-launch-1.0", "-q", "fdsrc", "fd=0", "!", "rawvideoparse", "format=i422-10le", f"width={width}",
                  f"height={height}", f"framerate={rate}/1", "!", "videoconvert", "!", "video/x-raw,format=NV16_10LE32",
                  "!", "fdsink", "fd=1"], **popen)


def copro_device(build, socket, width, height, rate, *extra, stride=2048, plane_lines=1088, fmt="nv12",
                 stdin=None, stdout=subprocess.PIPE, command_prefix=(), **popen):
    """copro-device with these frames; extra: its further options (-q,
    --output, --frames ...); command_prefix: a command that runs it
    elsewhere (nsenter into the device's sandbox); popen: Popen's further
    arguments."""
    return Piece(list(command_prefix) + [paths.program(build, "copro-device"), "--socket", socket, "--width",
                                         str(width), "--height", str(height), "--format", fmt, "--stride", str(stride),
                                         "--plane-lines", str(plane_lines), "--rate", str(rate)] + list(extra),
                 stdin=stdin, stdout=stdout, text=True, **popen)


class Playing:
    """ffmpeg's frames played by copro-device: `generator`, `device` and
    the device's `lines`; it unpacks as the three. Its block's end ends
    both."""

    def __init__(self, generator, device, lines):
        self.generator, self.device, self.lines = generator, device, lines

    def __iter__(self):
        return iter((self.generator, self.device, self.lines))

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.device.__exit__(*failure)
        self.generator.__exit__(*failure)


def play(build, width, height, rate, frames, *extra, socket="/dev/copro_comms_data", stride=2048,
         plane_lines=1088):
    """ffmpeg's NV12 test source played by copro-device, once it is ready."""
    with contextlib.ExitStack() as pieces:
        generator = pieces.enter_context(testsrc(width, height, rate, frames))
        device = pieces.enter_context(copro_device(build, socket, width, height, rate, *extra, stride=stride,
                                                   plane_lines=plane_lines, stdin=generator.stdout))
        generator.stdout.close()
        playing = Playing(generator, device, Lines(device.stdout))
        playing.lines.expect(lambda line: line.startswith("ready "), "the device ready")
        pieces.pop_all()
    return playing
