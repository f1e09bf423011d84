"""How a run fails: `Abort` ends a run that cannot go on (what went wrong
is already said); `Failures` gathers what failed in a run that goes on to
its clean stop."""
import time

from .display import warn
from .logged import lines


class Abort(Exception):
    pass


class Failures:
    def __init__(self):
        self.failed = False
        self.said = []

    def phase(self, text):
        """An output that failed: said now, and once more at the end."""
        warn(text)
        self.said.append(text)
        self.failed = True


def peer_failed(name, what, log):
    """A peer the run relies on is not there: said with the end of its log,
    and the run cannot go on."""
    warn(f"run-device: {name} {what}; the end of its log ({log}):")
    for line in lines(log)[-10:]:
        warn("  " + line)
    raise Abort()


def wait_up(name, up, process, log, seconds=30):
    """Waits for a peer to serve (`up()`); it ending or the time passing is
    the run's end."""
    end = time.monotonic() + seconds
    while not up():
        if process.poll() is not None:
            peer_failed(name, f"ended with status {process.returncode} as it started", log)
        if time.monotonic() > end:
            peer_failed(name, f"did not serve within {seconds} s", log)
        time.sleep(0.1)


def check_running(name, process, log):
    if process is None or process.poll() is not None:
        peer_failed(name, f"has ended (status {process.returncode if process else 'none'})", log)
