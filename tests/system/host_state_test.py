#!/usr/bin/python3
"""The host check's verdict on the clock: a step nobody explains fails it;
a short forward one across a virtual machine snapshot that appeared in a
readable kernel log (its cache drop or its resume) does not, and is printed."""
import contextlib
import io
import os
import tempfile
import unittest
from unittest import mock

import host_state

OLD, NEW = ["26135.754744"], ["26135.754744", "31246.689592"]
DAY, TEN_YEARS = 86400.0, 10 * 365 * 86400.0


class ClockVerdict(unittest.TestCase):
    def test_table(self):
        base = {"zone": "z", "clock_offset": 1000.0, "etc": {}, "nonvolatile": {}, "logs": {}}
        rows = [
            # (what, snapshot stamps before, clock moved by, stamps after, a problem); None: the log unreadable
            ("still", OLD, 0.0, OLD, False),
            ("slewed within the slack", OLD, 1.5, OLD, False),
            ("stepped forward", OLD, 12.3, OLD, True),
            ("stepped back", OLD, -2.1, OLD, True),
            ("stepped across a resume", OLD, 12.3, NEW, False),
            ("stepped across a cache drop", OLD, 2.8, ["26135.754744", "32059.894386"], False),
            ("stepped ten minutes across a resume", OLD, 600.0, NEW, False),
            ("stepped, an old resume gone from the log", OLD, 2.1, [], True),
            ("stepped back across a resume", OLD, -12.3, NEW, True),
            ("stepped a day across a resume", OLD, DAY, NEW, True),
            ("stepped ten years across a resume", OLD, TEN_YEARS, NEW, True),
            ("stepped eleven minutes across a resume", OLD, 660.0, NEW, True),
            ("stepped, the log unreadable at the start", None, 12.3, NEW, True),
            ("stepped, the log unreadable at the end", OLD, 12.3, None, True),
            ("still, the log unreadable", None, 0.5, None, False),
        ]
        for what, stamps_before, moved, stamps_after, problem in rows:
            with self.subTest(what):
                before = dict(base, vm_snapshots=stamps_before)
                after = dict(base, clock_offset=base["clock_offset"] + moved, vm_snapshots=stamps_after)
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    found = host_state.changes(before, after)
                self.assertEqual(bool(found), problem, found)
                # A step forgiven is printed; a clock that did not step or failed prints nothing.
                forgiven = not problem and abs(moved) > host_state.CLOCK_SLACK_S
                self.assertEqual("forgiven" in printed.getvalue(), forgiven, printed.getvalue())
                if forgiven:
                    self.assertIn(f"{moved:+.1f} s", printed.getvalue())

    def test_unreadable_log(self):
        """A dmesg that is refused the kernel log (exit 1, as with
        kernel.dmesg_restrict) or missing reads as no log at all, and a
        step over a run that began so is not forgiven, whatever the end's
        log holds."""
        with tempfile.TemporaryDirectory() as bin_dir:
            with open(os.path.join(bin_dir, "dmesg"), "w") as fake:
                fake.write("#!/bin/sh\necho 'dmesg: read kernel buffer failed: Operation not permitted' >&2\nexit 1\n")
            os.chmod(os.path.join(bin_dir, "dmesg"), 0o755)
            for what, path in (("refused", bin_dir), ("missing", os.path.join(bin_dir, "none"))):
                with self.subTest(what), mock.patch.dict(os.environ, {"PATH": path}):
                    stamps = host_state._vm_snapshots()
                    self.assertIsNone(stamps)
                    base = {"zone": "z", "clock_offset": 1000.0, "etc": {}, "nonvolatile": {}, "logs": {}}
                    after = dict(base, clock_offset=1012.3, vm_snapshots=NEW)
                    with contextlib.redirect_stdout(io.StringIO()):
                        self.assertTrue(host_state.changes(dict(base, vm_snapshots=stamps), after))


if __name__ == "__main__":
    unittest.main()
