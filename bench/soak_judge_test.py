#!/usr/bin/python3
"""The soaks' verdict on made-up sample series: a descriptor that comes and
goes or a buffer in flight passes, anything kept for good fails."""
import unittest

from soak_judge import judge

MB = 1024


def series(own, buffers=None, rss=None):
    """Samples 5 s apart from lists of own descriptors, DMA buffers and
    resident kB (flat 50 MB unless given)."""
    buffers = buffers or [0] * len(own)
    rss = rss or [50 * MB] * len(own)
    return [(5.0 * i, rss[i], own[i] + buffers[i], buffers[i]) for i in range(len(own))]


class Verdicts(unittest.TestCase):
    CASES = [
        # (what, own descriptors, DMA buffers, resident kB, fds ok, memory flat)
        ("steady", [30] * 12, None, None, True, True),
        ("one sample up in the last third", [30] * 11 + [31], None, None, True, True),
        ("one sample down in the first third", [29] + [30] * 11, None, None, True, True),
        # zentrel's RTMP phase in a soak: a descriptor open in about half the
        # samples, more of them late.
        ("a descriptor open half the time", [31, 30, 30, 30, 30, 31, 31, 30, 31, 31, 30, 31], None, None, True, True),
        ("one leaked per sample", list(range(30, 42)), None, None, False, True),
        ("one leaked per minute", [30 + i // 12 for i in range(36)], None, None, False, True),
        ("one more for good from the middle", [30] * 6 + [31] * 6, None, None, False, True),
        ("buffers in flight, 0 to 4", [21] * 12, [0, 4, 2, 1, 3, 0, 4, 2, 4, 1, 3, 2], None, True, True),
        ("a buffer kept each sample", [21] * 12, list(range(12)), None, False, True),
        ("memory within the tolerance", [30] * 12, None, [50 * MB] * 6 + [54 * MB] * 6, True, True),
        ("memory climbing", [30] * 12, None, [50 * MB + i * MB for i in range(12)], True, False),
    ]

    def test_table(self):
        for what, own, buffers, rss, fds_ok, flat in self.CASES:
            with self.subTest(what):
                verdict = judge(series(own, buffers, rss), 0, 0.10)
                self.assertEqual(verdict["fds_ok"], fds_ok)
                self.assertEqual(verdict["flat"], flat)

    def test_samples_before_settling_are_not_judged(self):
        # A start-up climb that has settled is no growth.
        self.assertTrue(judge(series(list(range(20, 32)) + [31] * 12), 60, 0.10)["fds_ok"])
        self.assertIsNone(judge(series([30] * 12), 60, 0.10))


if __name__ == "__main__":
    unittest.main()
