"""copro-sim's driver: the one way to drive the co-processor simulator
through its commands on standard input and to read what it prints.

    with Simulator(program, "/dev", "copro_comms_data") as simulator:
        simulator.ready()
        key = simulator.command(f"buffer 3 {path}").split()[1]
        simulator.expect_sent(3, [0, crc, size])

Every line copro-sim prints is read on a thread of its own, with its
arrival time. A wait (`expect`, `take`, a command's answer) claims the
first line, in order of arrival, that it is waiting for; the others stay
for the next wait (`pending` lists them, `forget` drops them). `sent(id)`
keeps every message the programs sent on an id, claimed or not, with its
arrival time, for a caller that counts or times them. A driver that runs
for as long as the device does (the firmware) asks for no history: then
`sent` keeps nothing and only the newest unclaimed lines stay, so that its
memory does not grow with the messages it has served. Commands from several
threads are taken one at a time, each with its answer. Leaving the block
ends copro-sim (its "quit", then a kill); the channel's socket stays.
"""
import re
import subprocess
import threading
import time

from .waits import TIMEOUT

# The unclaimed lines kept without history: far more than the answers and
# messages a wait can be behind by.
UNCLAIMED_KEPT = 1000
SENT = re.compile(r"^sent .* id=(\d+) words=((?:0x[0-9a-f]+ ?|0 ?)+)")


def is_answer(line):
    """A line that answers a command: anything but a message the programs
    sent."""
    return not line.startswith("sent ")


def ok_or_key(line):
    return line == "ok" or line.startswith("key ")


def answer_fields(line):
    """The NAME=VALUE fields of an "answer ID ..." line, as a dict."""
    return dict(word.split("=", 1) for word in line.split()[2:])


def words_of(line):
    """The seven words of a "sent ..." line."""
    return [int(word, 16) for word in line.split("words=")[1].split()[:7]]


class Simulator:
    def __init__(self, program, directory, channel, extra=(), new_session=False, history=True):
        """copro-sim serving `directory`/`channel`; extra: its options
        (--dump-dir, --release ...). With `new_session`, a terminal's
        Ctrl-C does not reach it; without `history`, `sent` keeps nothing
        and old unclaimed lines are dropped."""
        self.channel = channel
        self._history = history
        self.process = subprocess.Popen([program, "--dir", directory, "--channel", channel] + list(extra),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                        start_new_session=new_session)
        # guards the lines below, which the reader appends to
        self._changed = threading.Condition()
        self._unclaimed = []  # (number, arrival time, line), in order of arrival
        self._arrived = 0
        self._sent = {}  # message id -> [(arrival time, words)]
        self._ended = False
        # guards a command and the lines of its answer
        self._commanding = threading.RLock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            stamp = time.monotonic()
            with self._changed:
                self._arrived += 1
                self._unclaimed.append((self._arrived, stamp, line))
                if not self._history and len(self._unclaimed) > UNCLAIMED_KEPT:
                    del self._unclaimed[:len(self._unclaimed) - UNCLAIMED_KEPT]
                found = self._history and SENT.match(line)
                if found:
                    self._sent.setdefault(int(found.group(1)), []).append((stamp, words_of(line)))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def take(self, predicate, timeout=TIMEOUT):
        """The first unclaimed line that matches, claimed; None when none
        comes within `timeout` or copro-sim has ended."""
        end = time.monotonic() + timeout
        checked = 0  # the number of the last line this wait has looked at
        with self._changed:
            while True:
                # Only lines that came since the last look are new to it.
                first = len(self._unclaimed)
                while first > 0 and self._unclaimed[first - 1][0] > checked:
                    first -= 1
                for index in range(first, len(self._unclaimed)):
                    number, _, line = self._unclaimed[index]
                    checked = number
                    if predicate(line):
                        del self._unclaimed[index]
                        return line
                left = end - time.monotonic()
                if self._ended or left <= 0:
                    return None
                self._changed.wait(left)

    def expect(self, predicate, what, timeout=TIMEOUT):
        """As take, but no such line is an AssertionError naming `what`."""
        line = self.take(predicate, timeout)
        if line is None:
            raise AssertionError(f"no line {what}; unclaimed: {self.pending()[-20:]}")
        return line

    def ready(self, timeout=TIMEOUT):
        """copro-sim's "ready ..." line once it serves its channel."""
        return self.expect(lambda line: line.startswith("ready "), f"copro-sim ready on {self.channel}", timeout)

    def pending(self):
        """The lines no wait has claimed so far, in order; they stay."""
        with self._changed:
            return [line for _, _, line in self._unclaimed]

    def forget(self):
        """Drops every line no wait has claimed."""
        with self._changed:
            self._unclaimed.clear()

    def sent(self, message_id):
        """Every message the programs sent on this id so far, claimed or
        not, as (arrival time, words)."""
        with self._changed:
            return list(self._sent.get(message_id, []))

    def ask(self, text, answer=is_answer, timeout=TIMEOUT):
        """One command; the first line after it that matches `answer` (by
        default any answer), or "error no answer"."""
        with self._commanding:
            try:
                self.process.stdin.write(text + "\n")
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                return "error the simulator has ended"
            line = self.take(answer, timeout)
        return "error no answer" if line is None else line

    def command(self, text, answer=ok_or_key, timeout=TIMEOUT):
        """One command and its answer (by default "ok" or "key ..."); an
        error is an AssertionError."""
        line = self.ask(text, lambda line: answer(line) or line.startswith("error"), timeout)
        if line.startswith("error"):
            raise AssertionError(f"{text!r}: {line}")
        return line

    def expect_sent(self, message_id, words, flags=0):
        text = " ".join(f"{w:#x}" for w in words + [0] * (7 - len(words)))
        wanted = f"flags={flags:#x} id={message_id} words={text}"
        return self.expect(lambda line: line.startswith("sent ") and wanted in line, wanted)

    def buffers(self):
        """copro-sim's "buffer key=... outstanding=N ..." line of every
        buffer it knows, as its "buffers" command lists them."""
        with self._commanding:
            lines = [self.ask("buffers", lambda line: line.startswith("buffer ") or line == "ok")]
            while lines[-1].startswith("buffer "):
                lines.append(self.take(lambda line: line.startswith("buffer ") or line == "ok") or "error no answer")
        return lines[:-1]

    def held(self):
        """The buffers not yet back with the simulator."""
        return [line for line in self.buffers() if "outstanding=0" not in line]

    def stop(self, timeout=TIMEOUT):
        """copro-sim told to quit (killed when it does not); its exit
        status."""
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                return self.process.wait(timeout)
            except (BrokenPipeError, ValueError, subprocess.TimeoutExpired):
                self.process.kill()
        return self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()
        self._reader.join(TIMEOUT)
