"""Helpers of the audio programs' system tests: PCM made and measured in
Python alone, and compressed audio decoded back (ffmpeg)."""
import cmath
import math
import struct
import subprocess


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
