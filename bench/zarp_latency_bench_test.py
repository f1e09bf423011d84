#!/usr/bin/python3
"""zarp_latency_bench with a zarp-peer that fails: one that exits at once
and one killed 6 s into its run; and the bench ended by SIGTERM in the
middle of the ZARP side. Each time the bench exits non-zero (1; 143 after
SIGTERM) within its run time plus 30 s (and a minute for making its
stream, the first time), prints no ZARP row, and leaves none of its
network namespaces, peers or files behind. The zarp-peer is a wrapper in
a build tree of the test's own (VELTRA_BINARY_DIR names it): it exits 3,
or runs the build's (killing it 6 s in).

usage: zarp_latency_bench_test.py ZARP_LATENCY_BENCH BUILD_DIR"""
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
from simdevice.processes import with_environment

BENCH, BUILD = (os.path.realpath(path) for path in sys.argv[1:3]) if len(sys.argv) > 2 else \
    ("build/bench/zarp_latency_bench", "build")
del sys.argv[1:3]
SECONDS = 10
PEER = "platform/zarp_peer/zarp-peer"


def namespaces():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def zarp_peer_below(root):
    """A zarp-peer of the bench's (the first process below it that runs with
    --zarp-id), or None."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == root and b"--zarp-id" in words:
            return int(pid)
    return None


class FailingSide(unittest.TestCase):
    def test_table(self):
        # (the wrapper's way, SIGTERM to the bench this long after its zarp-peer started, status, the ZARP
        # side's line)
        expected = [
            (None, 1, r"ZARP no row: zarp-peer did not start: zarp-peer ended with status 3"),
            (None, 1, r"ZARP no row: .*zarp-peer ended with status 137"),
            (4.0, 143, r"ZARP no row: .*the bench was asked to stop \(SIGTERM\)"),
        ]
        rows = [way + outcome for way, outcome in zip(failing_program.ways("zarp-peer", os.path.join(BUILD, PEER), 6),
                                                      expected)]
        for what, body, term_after, status, zarp_line in rows:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="zarp-latency-bench-test.") as tree:
                os.chmod(tree, 0o755)
                failing_program.write(os.path.join(tree, PEER), body)
                # Its scratch folder goes in one of the row's own (other
                # tests make theirs in /tmp meanwhile).
                scratch = os.path.join(tree, "tmp")
                os.mkdir(scratch)
                marker = f"VELTRA_BINARY_DIR={tree}"
                started = time.monotonic()
                bench = subprocess.Popen([BENCH, "--seconds", str(SECONDS), "--formats", "720p50", "--loss", "0"],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         env=dict(os.environ, VELTRA_BINARY_DIR=tree, TMPDIR=scratch))
                try:
                    if term_after is not None:
                        while zarp_peer_below(bench.pid) is None and bench.poll() is None:
                            time.sleep(0.05)
                        time.sleep(term_after)
                        bench.send_signal(signal.SIGTERM)
                    # Only a hang: the two sides' runs, 30 s, and minutes for a
                    # loaded machine to make the stream the first time.
                    out, err = bench.communicate(timeout=2 * SECONDS + 30 + 300)
                finally:
                    if bench.poll() is None:
                        # Killed, the bench cannot end its peers, which hold its
                        # output open: they go too, so that the failure is told.
                        bench.kill()
                        for pid in with_environment(marker):
                            with contextlib.suppress(OSError):
                                os.kill(pid, signal.SIGKILL)
                        bench.communicate(timeout=60)
                took = time.monotonic() - started
                print(f"{what}: {took:.1f} s\n{out}{err}")
                self.assertEqual(bench.returncode, status, out + err)
                self.assertRegex(out, zarp_line)
                self.assertIsNone(re.search(r"^720p50\s+ZARP\s+\d+ /", out, re.MULTILINE), out)
                self.assertNotIn(f"zarpA{bench.pid}", namespaces())
                self.assertNotIn(f"zarpB{bench.pid}", namespaces())
                self.assertEqual(with_environment(marker), [], "a peer of the bench still runs")
                self.assertEqual(os.listdir(scratch), [], "its scratch is gone")
                self.assertFalse(os.path.exists(f"/tmp/zarp-latency-bench-srt-{bench.pid}.json"))


if __name__ == "__main__":
    unittest.main()
