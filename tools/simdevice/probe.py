"""ffprobe's reading of a media file. Starts ffprobe for each call and
waits for it; leaves nothing behind.

fields: the key=value entries asked for, as a dict; streams: every stream
and the format as JSON; first_stream: one selected stream as a dict;
packet_times; packet_sizes; count_video_frames; one_line: ffprobe's answer
on one line.
"""
import json
import subprocess


def fields(path, entries, count_frames=False):
    """The entries (ffprobe's -show_entries text: "stream=codec_name,...")
    of a file as {key: value}; {} when ffprobe reads nothing."""
    result = subprocess.run(["ffprobe", "-v", "error"] + (["-count_frames"] if count_frames else []) +
                            ["-show_entries", entries, "-of", "default=noprint_wrappers=1", path],
                            capture_output=True, text=True)
    return dict(line.split("=", 1) for line in result.stdout.split("\n") if "=" in line)


def streams(path, timeout=30):
    """{"streams": [...], "format": {...}} as ffprobe's JSON has them; both
    empty when ffprobe fails."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        return {"streams": [], "format": {}}
    return json.loads(result.stdout)


def first_stream(path, select="v:0", count=True,
                 entries="stream=codec_name,width,height,pix_fmt,nb_read_frames"):
    """The selected stream's entries as a dict; {} when there is none."""
    out = subprocess.run(["ffprobe", "-v", "error", *(["-count_frames"] if count else []), "-select_streams", select,
                          "-show_entries", entries, "-of", "json", path], capture_output=True, text=True, timeout=60)
    found = json.loads(out.stdout or "{}").get("streams", [])
    return found[0] if found else {}


def packet_times(path):
    """{"video": [...], "audio": [...]}: each stream's packet times in
    seconds (decoding time, else presentation time)."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,dts_time",
                             "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
    times = {"video": [], "audio": []}
    for line in result.stdout.split("\n"):
        parts = line.split(",")
        if len(parts) >= 3 and parts[0] in times:
            value = parts[2] if parts[2] not in ("", "N/A") else parts[1]
            if value not in ("", "N/A"):
                times[parts[0]].append(float(value))
    return times


def packet_sizes(path, kind="video"):
    """The sizes in bytes of one kind of stream's packets, in file order."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,size", "-of", "csv=p=0",
                             path], capture_output=True, text=True, timeout=60)
    return [int(parts[1]) for parts in (line.split(",") for line in result.stdout.split("\n"))
            if len(parts) >= 2 and parts[0] == kind and parts[1].isdigit()]


def count_video_frames(path):
    """The first video stream's decoded frames, as ffprobe's list of one
    word ([] when it reads none). The bound is for a hang: a loaded machine
    decodes a few seconds of 1080p in well over half a minute."""
    return subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_frames", "-of", "csv=p=0", path],
                          capture_output=True, text=True, timeout=300).stdout.split()[:1]


def one_line(*arguments):
    """ffprobe's key=value answer on one line: a transport stream lists its
    streams once more under its program, and a decoder's complaints about a
    stream joined mid-picture are not what the reader found."""
    result = subprocess.run(["ffprobe", "-v", "error", *arguments, "-of", "default=nw=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = []
    for line in result.stdout.split("\n"):
        if line and not line.startswith("[") and line not in seen:
            seen.append(line)
    return " ".join(seen)
