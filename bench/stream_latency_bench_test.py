#!/usr/bin/python3
"""stream_latency_bench with a zentrel that fails: one that exits 3 at once,
one killed 4 s into its stream, and the bench ended by SIGTERM. Each time
the bench names the failing side with zentrel's status (or the signal that
stopped it: the sandbox it runs in says 128 + the signal), prints no row (not even the reference's, which ran), exits 1
(143 after SIGTERM) and leaves no process of its own behind. The zentrel is
a wrapper in a tree of the test's own (--programs): it exits 3, or runs the
build's (killing it 4 s in); copro-device is the build's.

usage: stream_latency_bench_test.py SOURCE_DIR BUILD_DIR"""
import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from simdevice import failing_program
from simdevice.paths import program
from simdevice.processes import with_environment

SOURCE, BUILD = (os.path.realpath(path) for path in sys.argv[1:3]) if len(sys.argv) > 2 else (".", "build")
del sys.argv[1:3]
SECONDS = 8
ROW = re.compile(r"^(zentrel|ffmpeg) (RTMP|SRT)\s+(nginx|srt-live-transmit):", re.MULTILINE)


class FailingSide(unittest.TestCase):
    def test_table(self):
        # (the wrapper's way, SIGTERM to the bench this long after zentrel started, status, the line)
        expected = [
            (None, 1, r"zentrel RTMP no row: zentrel ended with status 3"),
            (None, 1, r"zentrel RTMP no row: zentrel ended with status 137"),
            (3.0, 143, r"the bench no row: the bench was asked to stop \(SIGTERM\)"),
        ]
        rows = [way + outcome for way, outcome in zip(failing_program.ways("zentrel", program(BUILD, "zentrel"), 4),
                                                      expected)]
        for what, body, term_after, status, line in rows:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="slbt.") as tree:
                os.chmod(tree, 0o755)
                started_mark = os.path.join(tree, "zentrel-started")
                failing_program.write(program(tree, "zentrel"), body, started_mark)
                os.makedirs(os.path.dirname(program(tree, "copro-device")))
                os.symlink(program(BUILD, "copro-device"), program(tree, "copro-device"))
                # Its scratch folder goes in one of the row's own; the paths stay
                # short enough for the mailbox socket's name.
                scratch = os.path.join(tree, "tmp")
                os.mkdir(scratch)
                marker = f"STREAM_LATENCY_BENCH_TEST={tree}"
                bench = subprocess.Popen(
                    ["/usr/bin/python3", os.path.join(SOURCE, "bench/stream_latency_bench.py"), "--build", BUILD,
                     "--programs", tree, "--seconds", str(SECONDS), "--rounds", "1", "--size", "640x360",
                     "--sides", "zentrel RTMP,ffmpeg RTMP"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=SOURCE,
                    env=dict(os.environ, STREAM_LATENCY_BENCH_TEST=tree, TMPDIR=scratch))
                try:
                    if term_after is not None:
                        while not os.path.exists(started_mark) and bench.poll() is None:
                            time.sleep(0.05)
                        time.sleep(term_after)
                        bench.send_signal(signal.SIGTERM)
                    # Only a hang: both sides' runs, their bounds, and minutes
                    # for a loaded machine.
                    out, err = bench.communicate(timeout=2 * SECONDS + 600)
                finally:
                    if bench.poll() is None:
                        bench.kill()
                        for pid in with_environment(marker):
                            with contextlib.suppress(OSError):
                                os.kill(pid, signal.SIGKILL)
                        bench.communicate(timeout=60)
                print(f"{what}:\n{out}{err}")
                self.assertEqual(bench.returncode, status, out + err)
                self.assertRegex(out, line)
                self.assertIsNone(ROW.search(out), out)
                # Its pieces end with it (nginx, the peers, zentrel's sandbox
                # may take a moment after the bench's exit).
                deadline = time.monotonic() + 30
                while with_environment(marker) and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(with_environment(marker), [], "a process of the bench still runs")
                self.assertEqual(os.listdir(scratch), [], "its scratch is gone")


if __name__ == "__main__":
    unittest.main()
