"""The co-processor's side: copro-sim on one channel, and the firmware
script (copro_firmware.py) that plays it on every channel the way the
device's firmware does.

`simulator(build, channel)` starts copro-sim serving "<directory>/<channel>"
(by default "/dev", inside the test sandbox) and returns it ready: its
driver (copro_sim.Simulator: command, expect, expect_sent, sent ...), which
ends it when its block ends, or at its stop(). `firmware` starts the
firmware script, its commands on standard input. Each leaves the channel's
socket behind in the directory. `send_ring` sends buffers through a ring
that comes round again, as the firmware's fixed pools do.
"""
import subprocess
import time

from . import paths
from .copro_sim import Simulator
from .started_process import Piece, starting


def simulator(build, channel, *extra, directory="/dev"):
    """copro-sim serving `directory`/`channel`, once it says it is ready.
    extra: copro-sim's options (--dump-dir, --release ...)."""
    started = Simulator(paths.program(build, "copro-sim"), directory, channel, extra)
    with starting(started):
        started.ready()
    return started


def firmware(build, dev, work, *extra, source=paths.SOURCE, **popen):
    """copro_firmware.py on the channels under `dev`, its work files in
    `work`; it reads its commands from standard input (a pipe unless
    popen's stdin says otherwise) and says "ready" once it serves. Its
    block's end (SIGTERM) ends it and its channels' simulators."""
    popen.setdefault("stdin", subprocess.PIPE)
    return Piece(["/usr/bin/python3", paths.script(source, "copro_firmware"), "--copro-sim",
                  paths.program(build, "copro-sim"), "--dev", dev, "--work", work] + list(extra), **popen)


def send_ring(started, message_id, blocks, words, ring=8):
    """blocks: (payload file, words) per buffer, sent on `message_id`
    through `ring` buffers: the first `ring` are new, each later one fills
    again the buffer of its slot once the program has handed it back
    (backing off while it is busy). words(i) gives block i's words as text."""
    keys = []
    for i, path in enumerate(blocks):
        slot = i % ring
        if i < ring:
            keys.append(started.command(f"buffer-raw {message_id} {path} {words(i)}").split()[1])
            continue
        for attempt in range(100000):
            answer = started.ask(f"reuse-raw {keys[slot]} {message_id} {path} {words(i)}",
                                 lambda line: line.startswith("key ") or line.startswith("error"))
            if answer.startswith("key "):
                break
            if answer != "error busy":
                raise AssertionError(f"buffer {i}: {answer}")
            time.sleep(0.001 * min(attempt + 1, 50))
        yield i
