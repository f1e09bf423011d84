"""The co-processor's side: copro-sim on one channel, and the firmware
script (copro_firmware.py) that plays it on every channel the way the
device's firmware does.

`simulator(build, channel)` starts copro-sim serving "<directory>/<channel>"
(by default "/dev", inside the test sandbox) and returns it ready (the
driver of platform/copro: command, expect, expect_sent); `stop_simulator`
ends it through its quit command. `running_simulator` is both as a context
manager. `firmware` starts the firmware script, its commands on standard
input. Each leaves the channel's socket behind in the directory.
`send_ring` sends buffers through a ring that comes round again, as the
firmware's fixed pools do.
"""
import contextlib
import subprocess
import time

from . import paths
from .lines import Lines
from .processes import quit, kill


def simulator(build, channel, *extra, directory="/dev", source=paths.SOURCE):
    """copro-sim serving `directory`/`channel`, once it says it is ready.
    extra: copro-sim's options (--dump-dir, --release ...)."""
    paths.copro_module(source)
    from copro_sim_sandbox_test import Simulator
    started = Simulator(paths.program(build, "copro-sim"), directory, channel, list(extra))
    started.expect(lambda line: line.startswith("ready "), "ready")
    return started


def stop_simulator(started):
    quit(started.process)


@contextlib.contextmanager
def running_simulator(build, channel, *extra, directory="/dev"):
    started = simulator(build, channel, *extra, directory=directory)
    try:
        yield started
    finally:
        if started.process.poll() is None:
            try:
                stop_simulator(started)
            except (OSError, subprocess.TimeoutExpired):
                kill(started.process)


def firmware(build, dev, work, *extra, source=paths.SOURCE, **popen):
    """copro_firmware.py on the channels under `dev`, its work files in
    `work`; it reads its commands from standard input (a pipe unless
    popen's stdin says otherwise) and says "ready" once it serves."""
    popen.setdefault("stdin", subprocess.PIPE)
    return subprocess.Popen(["/usr/bin/python3", paths.script(source, "copro_firmware"), "--copro-sim",
                             paths.program(build, "copro-sim"), "--dev", dev, "--work", work] + list(extra),
                            **popen)


def timed_simulator(build, channel, *extra, directory="/dev"):
    """copro-sim read by Lines alone (each line with its arrival time), for
    a test that times what it prints; `process` is copro-sim. Once ready;
    end it with processes.quit(lines.process)."""
    process = subprocess.Popen([paths.program(build, "copro-sim"), "--dir", directory, "--channel", channel]
                               + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    lines = Lines(process)
    lines.expect(lambda line: line.startswith("ready "), "simulator ready")
    return lines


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
            started.process.stdin.write(f"reuse-raw {keys[slot]} {message_id} {path} {words(i)}\n")
            started.process.stdin.flush()
            answer = started.expect(lambda line: line.startswith("key ") or line.startswith("error"), "reuse")
            if answer.startswith("key "):
                break
            if answer != "error busy":
                raise AssertionError(f"buffer {i}: {answer}")
            time.sleep(0.001 * min(attempt + 1, 50))
        yield i
