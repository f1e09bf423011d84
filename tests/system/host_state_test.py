#!/usr/bin/python3
"""The host check's verdict on the clock: a step nobody explains fails it,
one across a virtual machine snapshot (its cache drop or its resume, as
the kernel logs them) does not."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_state  # noqa: E402


class ClockVerdict(unittest.TestCase):
    def test_table(self):
        base = {"zone": "z", "clock_offset": 1000.0, "vm_snapshots": ["26135.754744"], "etc": {}, "nonvolatile": {},
                "logs": {}}
        rows = [
            # (what, clock moved by, snapshot stamps after, a problem)
            ("still", 0.0, ["26135.754744"], False),
            ("slewed within the slack", 1.5, ["26135.754744"], False),
            ("stepped forward", 12.3, ["26135.754744"], True),
            ("stepped back", -2.1, ["26135.754744"], True),
            ("stepped across a resume", 12.3, ["26135.754744", "31246.689592"], False),
            ("stepped across a cache drop", 2.8, ["26135.754744", "32059.894386"], False),
            ("stepped, an old resume gone from the log", 2.1, [], True),
        ]
        for what, moved, resumes, problem in rows:
            with self.subTest(what):
                after = dict(base, clock_offset=base["clock_offset"] + moved, vm_snapshots=resumes)
                self.assertEqual(bool(host_state.changes(base, after)), problem)


if __name__ == "__main__":
    unittest.main()
