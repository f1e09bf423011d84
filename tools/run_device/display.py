"""The lines of the run as it shows them: one writer for every thread, and
the filters of the simulators' lines. Their logs keep every line; --verbose
shows them all."""
import re
import sys
import threading
import time

_lock = threading.Lock()


def say(text, stream=None):
    """One whole line on standard output (or `stream`), whichever thread
    writes it. A reader that has gone (a closed pipe, a terminal hung up)
    takes nothing, and the run goes on to its end."""
    stream = stream or sys.stdout
    with _lock:
        try:
            stream.write(text + "\n")
            stream.flush()
        except (OSError, ValueError):
            pass


def warn(text):
    say(text, sys.stderr)


# nubrix reads its pairing key at every start and until it is paired: a
# read that finds nothing tells nothing.
UNPAIRED_READ = re.compile(r"^cloud: nubrix reads pairing key .*: not found$")


def firmware_line(line, verbose):
    """The firmware's line as shown, or None."""
    if not verbose and UNPAIRED_READ.match(line):
        return None
    return "  copro: " + line


class VideoSide:
    """The video side's lines as shown. The messages the simulator is sent
    (streaming status reports) are for --verbose. A ZARP stream's progress
    is what reaches zarp-peer (`zarp`: received() gives the frames and bytes
    of video it holds, first_arrival() the monotonic time its first came):
    zentrel's streaming status speaks of an RTMP or SRT server, which a ZARP
    stream has not. Its bitrate counts from that first frame, then from one
    line to the next."""

    def __init__(self, verbose, zarp=None):
        self.verbose = verbose
        self.zarp = zarp
        self.last_bytes = 0
        self.last_time = None

    def line(self, line):
        if line.startswith("sent id=") and not self.verbose:
            return None
        if self.zarp is not None:
            if line.startswith("frames in: ") and "; last server: " in line:
                frames, _ = self.zarp.received()
                line = f"{line.split('; last server: ')[0]}; zarp-peer received {frames} frames"
            elif " frames sent to zentrel " in line and "; server: " in line:
                line = f"{line.split('; server: ')[0]}; zarp-peer: {self.progress()}"
        return "  device: " + line

    def progress(self):
        frames, size = self.zarp.received()
        now = time.monotonic()
        since = self.last_time if self.last_time is not None else self.zarp.first_arrival()
        if since is None:
            return f"{frames} frames received"
        kbits = (size - self.last_bytes) * 8 / 1000 / max(now - since, 1e-3)
        self.last_bytes, self.last_time = size, now
        return f"{frames} frames received, {kbits:.0f} kbit/s"
