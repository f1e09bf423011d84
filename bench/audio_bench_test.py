#!/usr/bin/python3
"""audio_bench whose tolvex fails in the latency step: the bench names the
failure with tolvex's status, prints no latency row and exits 1, at once
(it waited for tolvex's connection for ever). The programs come from a
tree of the test's own (--programs): the build's sondrik, and a tolvex
that runs the build's for the file-fed type the cost rounds run, and
exits 3 at once as the talkback service the latency step starts. One
short round on the processors this test may use.

usage: audio_bench_test.py SOURCE_DIR BUILD_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from simdevice.paths import program

SOURCE, BUILD = (os.path.realpath(path) for path in sys.argv[1:3]) if len(sys.argv) > 2 else (".", "build")
del sys.argv[1:3]


class FailingTolvex(unittest.TestCase):
    def test_no_latency_row_and_a_failure(self):
        with tempfile.TemporaryDirectory(prefix="audio-bench-test.") as tree:
            os.chmod(tree, 0o755)
            for name in ("sondrik", "tolvex"):
                os.makedirs(os.path.dirname(program(tree, name)), exist_ok=True)
            os.symlink(program(BUILD, "sondrik"), program(tree, "sondrik"))
            # The bench runs tolvex with a private /tmp and the tree bound
            # elsewhere, so the working tolvex is a copy in the tree, beside
            # the script that calls it (the build may lie under /tmp).
            shutil.copy2(program(BUILD, "tolvex"), program(tree, "tolvex") + ".working")
            with open(program(tree, "tolvex"), "w") as tolvex:
                tolvex.write('#!/bin/sh\ncase "$*" in *--type=zarp_talkback_rx_simulation*) exec '
                             '"$0.working" "$@" ;; esac\nexit 3\n')
            os.chmod(program(tree, "tolvex"), 0o755)
            cpus = ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0)))
            run = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "bench/audio_bench.py"), "--build", BUILD,
                                  "--programs", tree, "--runs", "1", "--short", "10", "--long", "20",
                                  "--frames-short", "20", "--frames-long", "40", "--cpus", cpus],
                                 capture_output=True, text=True, timeout=600, cwd=SOURCE)
        said = run.stdout + run.stderr
        print(said)
        self.assertEqual(run.returncode, 1, said)
        self.assertIn("audio_bench: tolvex latency: tolvex did not connect to the nubrix socket (tolvex's exit"
                      " status 3)", run.stderr)
        self.assertNotIn("tolvex latency datagram", run.stdout)
        # The cost rounds ran with the tolvex that works.
        self.assertIn("AAC decode, per frame", run.stdout)


if __name__ == "__main__":
    unittest.main()
