#!/usr/bin/python3
"""fec_compare.py whose benchmark program fails: missing, exiting with an
error, killed. Each time one line that names the program and how it ended
(with its last lines of standard error), no row, no traceback, status 1.
The program is a shell script of the test's own in its place."""
import os
import subprocess
import sys
import tempfile
import unittest

COMPARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fec_compare.py")

# The program's script (None: missing) and what the line must say of it.
FAILING = [
    (None, "could not be run: No such file or directory"),
    ("echo 'libcm256cc: cannot allocate' >&2\nexit 1\n",
     "ended (exit status 1); its last lines: libcm256cc: cannot allocate"),
    ("echo 'starting' >&2\nkill -KILL $$\n", "ended (killed by SIGKILL); its last lines: starting"),
    ("echo 'not json'\n", "exited 0 without its JSON report"),
]


class FailingBench(unittest.TestCase):
    def test_each_failure_named(self):
        for script, said in FAILING:
            with self.subTest(said=said), tempfile.TemporaryDirectory(prefix="fec-compare-test.") as scratch:
                bench = os.path.join(scratch, "zarp_fec_bench")
                if script is not None:
                    with open(bench, "w") as file:
                        file.write("#!/bin/sh\n" + script)
                    os.chmod(bench, 0o755)
                run = subprocess.run([sys.executable, COMPARE, "--bench", bench, "--repetitions", "1"],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr.splitlines(), [f"fec_compare: no row: {bench} {said}"], run.stderr)
                self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main()
