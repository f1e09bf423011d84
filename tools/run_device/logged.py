"""A program's output kept in a log file, every line as it comes, and shown
through a filter; and waits on log files."""
import re
import threading
import time

from .display import say


class Logged:
    """Reads `stream` on a thread of its own into the file at `log`; each
    line that `show(line)` turns into text is shown (until the run is
    ending: `hushed`). The log is emptied before the constructor returns,
    so that whoever waits on it next reads this program's lines alone,
    never those of the one that wrote it before."""

    hushed = False

    def __init__(self, stream, log, show):
        file = open(log, "w")
        self.thread = threading.Thread(target=self._read, args=(stream, file, show), daemon=True)
        self.thread.start()

    @staticmethod
    def _read(stream, file, show):
        with file:
            for line in stream:
                file.write(line)
                file.flush()
                shown = None if Logged.hushed else show(line.rstrip("\n"))
                if shown is not None:
                    say(shown)

    def join(self, timeout=None):
        self.thread.join(timeout)


def lines(path):
    try:
        with open(path, errors="replace") as file:
            return file.read().splitlines()
    except OSError:
        return []


def count(path, pattern):
    """The lines of the file that match the extended regular expression."""
    found = re.compile(pattern)
    return sum(1 for line in lines(path) if found.search(line))


def last(path, pattern):
    """The last line that matches, or None."""
    found = re.compile(pattern)
    matching = [line for line in lines(path) if found.search(line)]
    return matching[-1] if matching else None


def wait_line(path, pattern, number, seconds, process=None, given_up=None):
    """Whether the file comes to hold `number` lines that match within
    `seconds`, while `process` (if given) runs and until `given_up()` (if
    given) says so."""
    end = time.monotonic() + seconds
    while count(path, pattern) < number:
        if time.monotonic() >= end or (process is not None and process.poll() is not None) \
                or (given_up is not None and given_up()):
            return False
        time.sleep(0.1)
    return True
