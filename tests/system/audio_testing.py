"""Helpers of the audio programs' system tests: PCM made and measured in
Python alone, and the programs' output read back."""
import cmath
import math
import os
import struct
import subprocess
import sys


def sine_s24le_stereo(frequency, seconds, rate=48000, amplitude=0.5):
    """Interleaved signed 24-bit little-endian stereo PCM of a sine."""
    out = bytearray()
    scale = amplitude * (2 ** 23 - 1)
    step = 2 * math.pi * frequency / rate
    for n in range(int(seconds * rate)):
        sample = struct.pack("<i", int(round(scale * math.sin(step * n))))[:3]
        out += sample + sample
    return bytes(out)


def fft_magnitudes(samples):
    """|FFT| of a power-of-two number of samples (iterative radix 2)."""
    n = len(samples)
    bits = n.bit_length() - 1
    values = [complex(samples[int(format(i, f"0{bits}b")[::-1], 2)]) for i in range(n)]
    size = 2
    while size <= n:
        twiddle = cmath.exp(-2j * math.pi / size)
        for start in range(0, n, size):
            w = 1
            for k in range(size // 2):
                a, b = values[start + k], values[start + k + size // 2] * w
                values[start + k], values[start + k + size // 2] = a + b, a - b
                w *= twiddle
        size *= 2
    return [abs(v) for v in values[:n // 2]]


def dominant_frequency(samples, rate=48000, size=16384):
    """The strongest frequency of a window from the middle of the samples."""
    start = max(0, len(samples) // 2 - size // 2)
    window = samples[start:start + size]
    if len(window) < size:
        return 0.0
    magnitudes = fft_magnitudes(window)
    peak = max(range(1, len(magnitudes)), key=lambda i: magnitudes[i])
    return peak * rate / size


def decode_left_channel(path):
    """The first channel of a compressed file as 16-bit samples (ffmpeg)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "48000", "-"],
                         capture_output=True, check=True).stdout
    return list(struct.unpack(f"<{len(raw) // 2}h", raw[:len(raw) // 2 * 2]))


def probe(path, entries):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", entries, "-of",
                             "default=noprint_wrappers=1", path], capture_output=True, text=True)
    return dict(line.split("=", 1) for line in result.stdout.split("\n") if "=" in line)


def adts_header(length, rate_index=3, channels=2):
    """The 7-byte ADTS header of an AAC-LC frame of `length` payload bytes."""
    full = length + 7
    return bytes([0xFF, 0xF1, (1 << 6) | (rate_index << 2) | (channels >> 2),
                  ((channels & 3) << 6) | (full >> 11), (full >> 3) & 0xFF, ((full & 7) << 5) | 0x1F, 0xFC])


def dumped(directory, message_id):
    """The buffers the simulator dumped for an id, in the order they came."""
    names = [n for n in os.listdir(directory) if n.startswith(f"{message_id}-")]
    names.sort(key=lambda n: int(n.split("-")[1].split(".")[0]))
    return [os.path.join(directory, n) for n in names]


def plugin_env(build):
    """The AAC encoder stand-in on the plugin path, with a registry of the
    test's own: the programs do not update an existing registry, so a shared
    one written with this path would hide other plugins from other tests."""
    env = dict(os.environ)
    env["GST_PLUGIN_PATH"] = os.path.join(build, "platform/gst-faac")
    env["GST_REGISTRY"] = os.path.join(os.environ.get("AUDIO_TEST_SCRATCH", "/tmp"), "gst-registry.bin")
    return env


def start_simulator(build, source, *extra):
    """copro-sim on the audio channel "/dev/copro_comms_app5"."""
    sys.path.insert(0, os.path.join(source, "platform/copro"))
    from copro_sim_sandbox_test import Simulator
    simulator = Simulator(os.path.join(build, "platform/copro/copro-sim"), "/dev", "copro_comms_app5", list(extra))
    simulator.expect(lambda line: line.startswith("ready "), "ready")
    return simulator


def quit(process, timeout=30):
    """Ends a stand-in through its quit command."""
    process.stdin.write("quit\n")
    process.stdin.flush()
    process.wait(timeout)
