"""Two pictures beside an output: a tile of twelve of its frames spread over
its length, and its bitrate over the seconds of its video, with the latency
of each frame (from its raw frame out to its encoded frame back) where the
output is a recording. Both go on one time base, the frame's own time (its
place in the video over the rate): a loaded machine bunches the frames'
arrivals, which says nothing of the encoder's bitrate. A second the video
covers only in part (the last, mostly) is drawn as a box as wide as that
part, its bitrate that of the part: no false drop at the end."""
import os
import subprocess

from simdevice.probe import one_line
from . import outputs, probe_answers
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
    picture = outputs.pictures_of(path)[0]
    with open(log, "a") as errors:
        done = subprocess.run(["ffmpeg", "-v", "error", "-y", *input_options, "-i", path, "-vf",
                               f"select=not(mod(n\\,{step})),scale=320:-2,tile=4x3", "-frames:v", "1", "-f",
                               "image2", "-c:v", "png", "-update", "1", outputs.partial(picture)], stderr=errors)
    if done.returncode == 0:
        outputs.put_in_place(outputs.partial(picture), picture)
        say(f"Picture of its frames: {picture}")
    else:
        say(f"No picture of the frames: {last_line(log)}")


def recorded_frames(timing, rate):
    """(frame time in seconds, bytes, latency in ms) of each encoded frame
    back, from copro-device's timing file ("frame ID SECONDS LATENCY_MS
    BYTES")."""
    frames = []
    with open(timing) as lines:
        for line in lines:
            words = line.split()
            if words[:1] == ["frame"] and len(words) >= 5:
                frames.append((int(words[1]), int(words[4]), float(words[3])))
    first = min((number for number, _, _ in frames), default=0)
    return [((number - first) / rate, size, latency) for number, size, latency in frames]


def stream_frames(path):
    """(frame time in seconds, bytes) of each video packet of a stream, its
    time from the first packet's."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "packet=pts_time,size", "-of", "csv=p=0", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    packets = []
    for line in done.stdout.splitlines():
        words = line.split(",")
        try:
            packets.append((float(words[0]), int(words[1])))
        except (IndexError, ValueError):
            continue
    start = min((time for time, _ in packets), default=0.0)
    return [(time - start, size) for time, size in packets]


def bitrate_boxes(frames, rate):
    """(middle, kbit/s, width) of each second of frame time: each frame
    holds 1/rate of a second from its time; a second the video covers in
    part is as wide as the part it covers, its bitrate that of the part."""
    if not frames:
        return []
    end = max(time for time, _ in frames) + 1 / rate
    by_second = {}
    for time, size in frames:
        by_second[int(time)] = by_second.get(int(time), 0) + size
    boxes = []
    for second in sorted(by_second):
        covered = min(second + 1.0, end) - second
        boxes.append((second + covered / 2, by_second[second] * 8 / 1000 / covered, covered))
    return boxes


def plot_data(scratch, boxes, latency):
    """gnuplot's data files and how each is drawn."""
    plots = []
    for name, rows, how in (
            ("bitrate.dat", [f"{x:g} {kbits:g} {width:g}" for x, kbits, width in boxes],
             "using 1:2:3 with boxes fill solid 0.3 title 'encoded kbit/s, a box a second of video' axes x1y1"),
            ("latency.dat", [f"{x:g} {ms:g}" for x, ms in latency],
             "using 1:2 with points pt 7 ps 0.3 title 'frame in to encoded frame back, ms' axes x1y2")):
        if rows:
            data = os.path.join(scratch, name)
            with open(data, "w") as file:
                file.write("\n".join(rows) + "\n")
            plots.append(f"'{data}' {how}")
    return plots


def plot(path, plots, log):
    picture = outputs.pictures_of(path)[1]
    with open(log, "a") as errors:
        done = subprocess.run(["gnuplot", "-e", f"set terminal pngcairo size 1000,500;"
                               f" set output '{outputs.partial(picture)}'; set xlabel 'seconds of video';"
                               " set ylabel 'kbit/s'; set y2label 'ms'; set ytics nomirror; set y2tics;"
                               " set yrange [0:*]; set y2range [0:*]; set key outside bottom center horizontal;"
                               f" set grid; plot {', '.join(plots)}"], stderr=errors)
    if done.returncode == 0:
        outputs.put_in_place(outputs.partial(picture), picture)
        say(f"Plot of {'bitrate and latency' if len(plots) > 1 else 'bitrate'}: {picture}")
    else:
        say(f"No plot: {last_line(log)}")


def pictures(path, input_options, scratch, rate, timing=None):
    """The tile and the plot of an output: a recording's frames as
    copro-device timed them (`timing`), a stream's as its file holds
    them."""
    log = os.path.join(scratch, "pictures.log")
    tile(path, input_options, log)
    if timing:
        frames = recorded_frames(timing, rate) if os.path.isfile(timing) else []
        boxes = bitrate_boxes([(time, size) for time, size, _ in frames], rate)
        latency = [(time, ms) for time, _, ms in frames]
    else:
        boxes, latency = bitrate_boxes(stream_frames(path), rate), []
    plots = plot_data(scratch, boxes, latency)
    if plots:
        plot(path, plots, log)
    for name in ("latency.dat", "bitrate.dat"):
        try:
            os.remove(os.path.join(scratch, name))
        except FileNotFoundError:
            pass
