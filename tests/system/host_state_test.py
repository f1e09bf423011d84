#!/usr/bin/python3
"""The host check's verdict on the clock: a step nobody explains fails it;
a short forward one across a virtual machine snapshot that appeared in a
readable kernel log, stamped inside the run, does not, and is printed; a
move within a time daemon's slewing over the case's length is tolerated
and printed. Only the kernel's own resume line is a snapshot: not one a
process wrote through /dev/kmsg, nor a cache drop's."""
import contextlib
import io
import os
import shlex
import tempfile
import unittest
from unittest import mock

import host_state

OLD, NEW = ["26135.754744"], ["26135.754744", "31246.689592"]
# The kernel log's last stamp at the start and the end of a run around NEW's
# snapshot.
START, END = 30000.0, 32000.0
DAY, TEN_YEARS = 86400.0, 10 * 365 * 86400.0


def write_dmesg(directory, lines):
    """A dmesg on PATH that prints these lines (as `dmesg -r` does)."""
    path = os.path.join(directory, "dmesg")
    with open(path, "w") as fake:
        fake.write("#!/bin/sh\nprintf '%s\\n' " + " ".join(shlex.quote(line) for line in lines) + "\n")
    os.chmod(path, 0o755)


class ClockVerdict(unittest.TestCase):
    def test_table(self):
        base = {"zone": "z", "clock_offset": 1000.0, "monotonic": 5000.0, "etc": {}, "nonvolatile": {}, "logs": {}}
        rows = [
            # (what, snapshot stamps before, the log's end then, clock moved by, seconds the case took, stamps
            # after, a problem); None: the log unreadable
            ("still", OLD, START, 0.0, 60, OLD, False),
            ("slewed within the slack", OLD, START, 1.5, 60, OLD, False),
            ("slewed back within the slack", OLD, START, -0.3, 10, OLD, False),
            ("a short case moved past what slewing makes in it", OLD, START, 0.5, 2, OLD, True),
            ("a short case moved back past what slewing makes in it", OLD, START, -1.9, 10, OLD, True),
            ("stepped forward", OLD, START, 12.3, 60, OLD, True),
            ("stepped back", OLD, START, -2.1, 60, OLD, True),
            ("stepped across a resume", OLD, START, 12.3, 60, NEW, False),
            ("stepped ten minutes across a resume", OLD, START, 600.0, 60, NEW, False),
            ("stepped, an old resume gone from the log", OLD, START, 2.1, 60, [], True),
            ("stepped across a resume stamped before the run", OLD, 31300.0, 599.0, 60, NEW, True),
            ("stepped back across a resume", OLD, START, -12.3, 60, NEW, True),
            ("stepped a day across a resume", OLD, START, DAY, 60, NEW, True),
            ("stepped ten years across a resume", OLD, START, TEN_YEARS, 60, NEW, True),
            ("stepped eleven minutes across a resume", OLD, START, 660.0, 60, NEW, True),
            ("stepped, the log unreadable at the start", None, None, 12.3, 60, NEW, True),
            ("stepped, the log unreadable at the end", OLD, START, 12.3, 60, None, True),
            ("still, the log unreadable", None, None, 0.01, 60, None, False),
        ]
        for what, stamps_before, start, moved, took, stamps_after, problem in rows:
            with self.subTest(what):
                before = dict(base, vm_snapshots=stamps_before, kernel_log_end=start)
                after = dict(base, clock_offset=base["clock_offset"] + moved, monotonic=base["monotonic"] + took,
                             vm_snapshots=stamps_after, kernel_log_end=None if stamps_after is None else END)
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    found = host_state.changes(before, after)
                self.assertEqual(bool(found), problem, found)
                # Every move that is no failure is printed, but the noise of
                # reading the clocks; a failure prints nothing.
                noted = not problem and abs(moved) > host_state.CLOCK_NOISE_S
                self.assertEqual("host check: clock" in printed.getvalue(), noted, printed.getvalue())
                if noted:
                    self.assertRegex(printed.getvalue(), "forgiven" if stamps_after != stamps_before else "tolerated")

    def test_kernel_log(self):
        """Only the kernel's own resume line is a snapshot; a dmesg that is
        refused the kernel log (exit 1, as with kernel.dmesg_restrict) or
        missing reads as no log at all, and a step over a run that began so
        is not forgiven, whatever the end's log holds."""
        with tempfile.TemporaryDirectory() as bin_dir:
            write_dmesg(bin_dir, [
                "<6>[26135.754744] random: crng reseeded due to virtual machine fork",
                # The same words through /dev/kmsg: the kernel gives them the user facility.
                "<14>[31246.689592] random: crng reseeded due to virtual machine fork",
                "<12>[31247.000001] random: crng reseeded due to virtual machine fork",
                # A root process named drop-caches writing drop_caches.
                "<6>[32059.894386] drop-caches (4242): drop_caches: 3",
                # One named as if it were the init process.
                "<6>[32059.900000] process_api (1) (4243): drop_caches: 3",
                # The init process's own, through /dev/kmsg.
                "<14>[32059.910000] process_api (1): drop_caches: 3",
                # The machine's agent, the init process, as it resumes.
                "<6>[32059.920000] process_api (1): drop_caches: 3",
                "<6>[32060.000000] eth0: link up",
            ])
            with mock.patch.dict(os.environ, {"PATH": bin_dir}):
                self.assertEqual(host_state._kernel_log(), (["26135.754744", "32059.920000"], 32060.0))
        with tempfile.TemporaryDirectory() as bin_dir:
            with open(os.path.join(bin_dir, "dmesg"), "w") as fake:
                fake.write("#!/bin/sh\necho 'dmesg: read kernel buffer failed: Operation not permitted' >&2\nexit 1\n")
            os.chmod(os.path.join(bin_dir, "dmesg"), 0o755)
            for what, path in (("refused", bin_dir), ("missing", os.path.join(bin_dir, "none"))):
                with self.subTest(what), mock.patch.dict(os.environ, {"PATH": path}):
                    self.assertIsNone(host_state._kernel_log())
                    base = {"zone": "z", "clock_offset": 1000.0, "monotonic": 5000.0, "etc": {}, "nonvolatile": {},
                            "logs": {}}
                    after = dict(base, clock_offset=1012.3, monotonic=5060.0, vm_snapshots=NEW, kernel_log_end=END)
                    with contextlib.redirect_stdout(io.StringIO()):
                        self.assertTrue(host_state.changes(dict(base, vm_snapshots=None, kernel_log_end=None), after))


if __name__ == "__main__":
    unittest.main()
