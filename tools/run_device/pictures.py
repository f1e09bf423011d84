"""Two pictures beside an output: a tile of twelve of its frames spread over
its length, and its bitrate (from the frames' sizes, or the status reports
of a stream) and its latency (from a raw frame out to its encoded frame
back) over time."""
import os
import subprocess

from simdevice.probe import one_line
from . import probe_answers
from .display import say


def last_line(path):
    try:
        with open(path, errors="replace") as log:
            return (log.read().splitlines() or [""])[-1]
    except OSError:
        return ""


def tile(path, input_options, log):
    frames = probe_answers.number(one_line("-count_packets", "-select_streams", "v:0", "-show_entries",
                                      "stream=nb_read_packets", path), "nb_read_packets")
    step = max(frames // 12, 1)
    with open(log, "a") as errors:
        done = subprocess.run(["ffmpeg", "-v", "error", "-y", *input_options, "-i", path, "-vf",
                               f"select=not(mod(n\\,{step})),scale=320:-2,tile=4x3", "-frames:v", "1", "-update",
                               "1", f"{path}-frames.png"], stderr=errors)
    if done.returncode == 0:
        say(f"Picture of its frames: {path}-frames.png")
    else:
        say(f"No picture of the frames: {last_line(log)}")


def plot_data(timing, scratch, rate):
    """The timing file's lines as gnuplot's data files: (file, title) of
    each that has data. The encoded bitrate is the encoder's: each frame's
    bytes in the second of its own time (its number over the rate, from the
    first frame's send), not in the second it came back, which a loaded
    machine bunches."""
    latency, status, frames = [], [], []
    with open(timing) as lines:
        for line in lines:
            words = line.split()
            if words[:1] == ["frame"] and len(words) >= 5:
                number, back, took, size = int(words[1]), float(words[2]), float(words[3]), int(words[4])
                frames.append((number, back - took / 1000, size))
                latency.append(f"{words[2]} {words[3]}")
            elif words[:1] == ["status"] and len(words) >= 3:
                status.append(f"{words[1]} {words[2]}")
    bytes_by_second = {}
    if frames:
        first, sent, _ = min(frames)
        for number, _, size in frames:
            second = int(sent + (number - first) / rate)
            bytes_by_second[second] = bytes_by_second.get(second, 0) + size
    bitrate = [f"{second + 0.5:g} {bytes_by_second[second] * 8 / 1000:g}" for second in sorted(bytes_by_second)]
    plots = []
    # Points on every line: a short stream's status comes once or twice,
    # which a line alone does not draw.
    for name, rows, how in (
            ("bitrate.dat", bitrate, "using 1:2 with linespoints title 'encoded kbit/s' axes x1y1"),
            ("status.dat", status, "using 1:2 with linespoints title 'acknowledged kbit/s (status)' axes x1y1"),
            ("latency.dat", latency,
             "using 1:2 with points pt 7 ps 0.3 title 'frame in to encoded frame back, ms' axes x1y2")):
        if rows:
            data = os.path.join(scratch, name)
            with open(data, "w") as file:
                file.write("\n".join(rows) + "\n")
            plots.append(f"'{data}' {how}")
    return plots


def pictures(path, timing, input_options, scratch, rate):
    log = os.path.join(scratch, "pictures.log")
    tile(path, input_options, log)
    if not os.path.isfile(timing) or os.path.getsize(timing) == 0:
        return
    plots = plot_data(timing, scratch, rate)
    if not plots:
        return
    with open(log, "a") as errors:
        done = subprocess.run(["gnuplot", "-e", f"set terminal pngcairo size 1000,500; set output '{path}-timing.png';"
                               " set xlabel 'seconds'; set ylabel 'kbit/s'; set y2label 'ms'; set ytics nomirror;"
                               " set y2tics; set key outside bottom center horizontal; set grid;"
                               f" plot {', '.join(plots)}"], stderr=errors)
    if done.returncode == 0:
        say(f"Plot of bitrate and latency: {path}-timing.png")
    else:
        say(f"No plot: {last_line(log)}")
    for name in ("latency.dat", "status.dat", "bitrate.dat"):
        try:
            os.remove(os.path.join(scratch, name))
        except FileNotFoundError:
            pass
