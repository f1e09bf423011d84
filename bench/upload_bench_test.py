#!/usr/bin/python3
"""upload_bench when things go wrong:
- its probe fails: it names the failure, prints no row of figures and exits
  non-zero. The probe is refused its chunk size (above the scheduler's 128
  MiB) and exits 2 at once, while curl sends the one 1 MiB part, so the
  run is short;
- its server (nginx) is killed while the sides send: it ends (well within
  the bound below, which only catches a hang), names nginx, prints no row
  and exits non-zero;
- it gets SIGINT, SIGTERM or SIGHUP while the sides send: it ends with
  128 + the signal, and leaves nothing behind: no scratch folder (the clips,
  the server's store), no test CA (its private keys), no process.
The last two run the bench with a binary directory of their own (links to
the build's entries), so that its scratch folders, under test-scratch, are
told from other tests'.

usage: upload_bench_test.py UPLOAD_BENCH (VELTRA_SOURCE_DIR and
VELTRA_BINARY_DIR set, as ctest sets them)"""
import contextlib
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BENCH = sys.argv.pop(1) if len(sys.argv) > 1 else "build/bench/upload_bench"
BUILD = os.path.realpath(os.environ.get("VELTRA_BINARY_DIR", "build"))
# A table row: a worker count, then figures.
ROW = re.compile(r"^\s*[1-8]\s+[0-9.]+(ms|s|/)", re.MULTILINE)
# A bound on a hang, not a speed.
HANG = 300


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def read(path):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except OSError:
        return ""


def running_under(path):
    """The processes whose command line names `path`."""
    return [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and path in command_line(pid)]


def wait_for(condition, what, process):
    end = time.monotonic() + HANG
    while not condition():
        if process.poll() is not None or time.monotonic() > end:
            raise AssertionError(f"{what} did not come (the bench's status: {process.poll()})")
        time.sleep(0.1)


@contextlib.contextmanager
def sending_bench():
    """The bench started with a binary directory of its own, once its sides
    send (nginx has logged a PUT): (the bench, its binary directory)."""
    root = os.path.join(BUILD, "test-scratch")
    os.makedirs(root, exist_ok=True)
    binary = tempfile.mkdtemp(prefix="upload-bench-test.", dir=root)
    for entry in os.listdir(BUILD):
        if entry != "test-scratch":
            os.symlink(os.path.join(BUILD, entry), os.path.join(binary, entry))
    bench = subprocess.Popen([BENCH, "--rounds", "1000", "--clips", "1", "--clip-mib", "16", "--chunk-mib", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, VELTRA_BINARY_DIR=binary))
    try:
        wait_for(lambda: any(re.search(r"^PUT \S+ 20[14] ", read(log), re.MULTILINE) for log in
                             glob.glob(f"{binary}/test-scratch/upload_bench-*/nginx/access.log")),
                 "nginx's first PUT", bench)
        yield bench, binary
    finally:
        if bench.poll() is None:
            bench.kill()
        end = time.monotonic() + HANG
        while running_under(binary) and time.monotonic() < end:
            for pid in running_under(binary):
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)
        bench.communicate()
        shutil.rmtree(binary, ignore_errors=True)


def left_behind(binary):
    return os.listdir(os.path.join(binary, "test-scratch")), running_under(binary)


class Failures(unittest.TestCase):
    def test_failed_probe_no_row_and_a_failure(self):
        run = subprocess.run([BENCH, "--rounds", "1", "--clips", "1", "--clip-mib", "1", "--chunk-mib", "129"],
                             capture_output=True, text=True, timeout=600)
        said = run.stdout + run.stderr
        self.assertNotEqual(run.returncode, 0, said)
        self.assertIsNone(ROW.search(run.stdout), said)
        for workers in (1, 2, 4, 8):
            self.assertRegex(run.stderr, rf"probe, {workers} worker\(s\), round 1: exited with status 2", said)

    def test_server_killed(self):
        with sending_bench() as (bench, binary):
            nginx = [pid for pid in running_under(binary) if command_line(pid).startswith("nginx ")]
            self.assertEqual(len(nginx), 1, nginx)
            os.kill(nginx[0], signal.SIGKILL)
            out, err = bench.communicate(timeout=HANG)
            print(out + err)
            self.assertNotEqual(bench.returncode, 0)
            self.assertRegex(err, r"upload_bench: nginx, the upload server \(pid [0-9]+\), ended while the (probe|curl)"
                             r" side ran \([1-8] worker\(s\), round [0-9]+\).*: no rows")
            self.assertIsNone(ROW.search(out), out)
            self.assertEqual(left_behind(binary), ([], []))

    def test_signals_leave_nothing(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum.name), sending_bench() as (bench, binary):
                bench.send_signal(signum)
                out, err = bench.communicate(timeout=HANG)
                print(out + err)
                self.assertEqual(bench.returncode, 128 + signum, err)
                self.assertIn(f"upload_bench: ended by {signum.name}", err)
                self.assertIsNone(ROW.search(out), out)
                # The sandbox's processes go with its namespace, a moment
                # after the bench.
                end = time.monotonic() + HANG
                while running_under(binary) and time.monotonic() < end:
                    time.sleep(0.1)
                self.assertEqual(left_behind(binary), ([], []))


if __name__ == "__main__":
    unittest.main()
