#!/usr/bin/python3
"""upload_bench whose probe fails: it names the failure, prints no row of
figures and exits non-zero. The probe is refused its chunk size (above the
scheduler's 128 MiB) and exits 2 at once, while curl sends the one 1 MiB
part, so the run is short.

usage: upload_bench_test.py UPLOAD_BENCH (VELTRA_SOURCE_DIR and
VELTRA_BINARY_DIR set, as ctest sets them)"""
import re
import subprocess
import sys
import unittest

BENCH = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bench/upload_bench"
# A table row: a worker count, then figures.
ROW = re.compile(r"^\s*[1-8]\s+[0-9.]+(ms|s|/)", re.MULTILINE)


class FailedProbe(unittest.TestCase):
    def test_no_row_and_a_failure(self):
        run = subprocess.run([BENCH, "--rounds", "1", "--clips", "1", "--clip-mib", "1", "--chunk-mib", "129"],
                             capture_output=True, text=True, timeout=600)
        said = run.stdout + run.stderr
        self.assertNotEqual(run.returncode, 0, said)
        self.assertIsNone(ROW.search(run.stdout), said)
        for workers in (1, 2, 4, 8):
            self.assertRegex(run.stderr, rf"probe, {workers} worker\(s\), round 1: exited with status 2", said)


if __name__ == "__main__":
    unittest.main()
