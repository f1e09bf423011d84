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
    writes it."""
    stream = stream or sys.stdout
    with _lock:
        stream.write(text + "\n")
        stream.flush()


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
    is what reaches zarp-peer (`received()`: frames and bytes of video it
    holds): zentrel's streaming status speaks of an RTMP or SRT server,
    which a ZARP stream has not."""

    def __init__(self, verbose, received=None):
        self.verbose = verbose
        self.received = received
        self.last_bytes = 0
        self.last_time = time.monotonic()

    def line(self, line):
        if line.startswith("sent id=") and not self.verbose:
            return None
        if self.received is not None:
            if line.startswith("frames in: ") and "; last server: " in line:
                frames, _ = self.received()
                line = f"{line.split('; last server: ')[0]}; zarp-peer received {frames} frames"
            elif " frames sent to zentrel " in line and "; server: " in line:
                frames, size = self.received()
                now = time.monotonic()
                kbits = (size - self.last_bytes) * 8 / 1000 / max(now - self.last_time, 1e-6)
                self.last_bytes, self.last_time = size, now
                line = f"{line.split('; server: ')[0]}; zarp-peer: {frames} frames received, {kbits:.0f} kbit/s"
        return "  device: " + line
