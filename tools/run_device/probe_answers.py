"""ffprobe's answers as the summary shows them (probe.one_line) and the
values the run reads off them."""
import re
import subprocess

from simdevice.probe import one_line


def video(path):
    """The frames counted as a reader decodes them: a frame cut short
    where its container says how long it is, it drops."""
    return one_line("-fflags", "+discardcorrupt", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=codec_name,profile,width,height,pix_fmt,nb_read_frames", path)


def audio(path):
    return one_line("-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", path)


def field(answer, name, digits=r"[0-9]*"):
    """The last value of that name in an answer ("" when it has none)."""
    found = re.findall(rf"{name}=({digits})", answer)
    return found[-1] if found else ""


def number(answer, name):
    return int(field(answer, name) or 0)


def enough(whole, due):
    """Whether a peer that holds `whole` frames whole holds what a run asks
    of it: 99 % of the `due` frames."""
    return whole * 100 >= due * 99


def frames(path):
    """(whole, cut): the video frames a file holds so far as a reader takes
    them, and those it holds only in part. A frame's end shows where its
    container says how long it is (an MPEG-TS packet's length, an FLV tag's
    size): one cut short there is dropped as corrupt, as a player drops
    it."""
    whole = _packets(path, "-fflags", "+discardcorrupt")
    return whole, max(_packets(path) - whole, 0)


def frame_rate(path):
    """The video's frames a second as their presentation times space them:
    the frames after the first over the time from the earliest to the
    latest; 0 without two frames a time apart. ffprobe's own average takes
    FLV's whole milliseconds (33 for a frame of a 30 fps stream) for 1000/33,
    and decoding times can stand still at a stream's start (B-frames)."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    times = [float(line.strip(",")) for line in done.stdout.split() if re.fullmatch(r"-?[0-9.]+,?", line)]
    if len(times) < 2 or max(times) <= min(times):
        return 0.0
    return (len(times) - 1) / (max(times) - min(times))


def _packets(path, *options):
    done = subprocess.run(["ffprobe", "-v", "error", *options, "-count_packets", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    text = (done.stdout.splitlines() or [""])[0]
    return int(text) if text.isdigit() else 0
