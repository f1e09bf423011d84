"""A program's output read line by line on a thread of its own, with waits
on it (`expect`). Starts nothing; the reader ends with the program's output.

`Lines(process)` reads process.stdout; `Lines(stream)` any text stream.
`seen` holds the lines read so far (in order) and `stamps` their arrival
times (time.monotonic()). A line stays in `seen`: expecting it again finds
it again.
"""
import queue
import subprocess
import threading
import time

from .waits import TIMEOUT


class Lines:
    def __init__(self, source):
        self.process = source if isinstance(source, subprocess.Popen) else None
        stream = source.stdout if self.process else source
        self.queue = queue.Queue()
        self.seen = []
        self.stamps = []
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            self.queue.put((time.monotonic(), line.rstrip("\n")))

    def _pull(self, timeout):
        try:
            stamp, line = self.queue.get(timeout=max(0.01, timeout))
        except queue.Empty:
            return False
        self.stamps.append(stamp)
        self.seen.append(line)
        return True

    def expect_at(self, predicate, what, timeout=TIMEOUT, after=0):
        """The first line from index `after` on that matches, as (index,
        arrival time, line); AssertionError after `timeout` seconds."""
        end = time.monotonic() + timeout
        index = after
        while True:
            while index < len(self.seen):
                if predicate(self.seen[index]):
                    return index, self.stamps[index], self.seen[index]
                index += 1
            if not self._pull(end - time.monotonic()) and time.monotonic() >= end:
                raise AssertionError(f"no line {what}; seen: {self.seen[-20:]}")

    def expect(self, predicate, what, timeout=TIMEOUT, after=0):
        """The first line (from index `after` on) that matches."""
        return self.expect_at(predicate, what, timeout, after)[2]

    def drain(self, wait=0.0):
        """Every line so far (all of them once the program has ended, or
        what comes within `wait` seconds), joined."""
        if self.process is not None and self.process.poll() is not None:
            self.reader.join(TIMEOUT)
        end = time.monotonic() + wait
        while self._pull(end - time.monotonic()) or time.monotonic() < end:
            pass
        return "\n".join(self.seen)

    def remove(self, line):
        """Forgets the first such line (a command's answer, say)."""
        index = self.seen.index(line)
        del self.seen[index], self.stamps[index]

    def timed(self):
        """(arrival time, line) of every line so far."""
        return list(zip(self.stamps, self.seen))
