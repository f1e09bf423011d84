"""ffprobe's answers as the summary shows them (probe.one_line) and the
values the run reads off them."""
import re
import subprocess

from simdevice.probe import one_line


def video(path):
    return one_line("-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=codec_name,profile,width,height,pix_fmt,nb_read_frames", path)


def audio(path):
    return one_line("-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", path)


def field(answer, name, digits=r"[0-9]*"):
    """The last value of that name in an answer ("" when it has none)."""
    found = re.findall(rf"{name}=({digits})", answer)
    return found[-1] if found else ""


def number(answer, name):
    return int(field(answer, name) or 0)


def packets(path):
    """The video packets a file holds so far, as ffprobe says it ("" when
    it says nothing)."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_packets", "-of", "csv=p=0", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    return (done.stdout.splitlines() or [""])[0]
