"""The camera: ffmpeg's test source as raw frames, played into the
co-processor's frame buffers by copro-device on the video channel.

`testsrc(...)` starts ffmpeg writing raw frames to its standard output;
`copro_device(build, socket, ...)` starts copro-device serving `socket` and
feeding it what comes on its standard input; `play(...)` is both, joined,
once copro-device says it is ready: (generator, device, the device's Lines).
copro-device ends when its frames are through (or at the end of its
input); stop both with processes.stop / kill otherwise. The socket stays.
"""
import subprocess

from . import paths
from .lines import Lines


def testsrc(width, height, rate, frames, pix_fmt="nv12"):
    return subprocess.Popen(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             f"testsrc2=size={width}x{height}:rate={rate}", "-frames:v", str(frames),
                             "-pix_fmt", pix_fmt, "-f", "rawvideo", "-"],
                            stdout=subprocess.PIPE)


def copro_device(build, socket, width, height, rate, *extra, stride=2048, plane_lines=1088, fmt="nv12",
                 stdin=None, stdout=subprocess.PIPE):
    """copro-device with these frames; extra: its further options (-q,
    --output, --frames ...)."""
    return subprocess.Popen([paths.program(build, "copro-device"), "--socket", socket, "--width", str(width),
                             "--height", str(height), "--format", fmt, "--stride", str(stride), "--plane-lines",
                             str(plane_lines), "--rate", str(rate)] + list(extra),
                            stdin=stdin, stdout=stdout, text=True)


def play(build, width, height, rate, frames, *extra, socket="/dev/copro_comms_data", stride=2048,
         plane_lines=1088):
    """ffmpeg's NV12 test source played by copro-device, once it is ready."""
    generator = testsrc(width, height, rate, frames)
    device = copro_device(build, socket, width, height, rate, *extra, stride=stride, plane_lines=plane_lines,
                          stdin=generator.stdout)
    generator.stdout.close()
    lines = Lines(device.stdout)
    lines.expect(lambda line: line.startswith("ready "), "the device ready")
    return generator, device, lines
