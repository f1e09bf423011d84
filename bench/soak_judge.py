"""The soaks' verdict on one run of one program: does its memory or its
descriptor count climb, from (seconds, resident kB, descriptors, of them
DMA buffers) samples taken while it ran.

The samples after the first `settle` seconds are cut in thirds.
- Memory is flat when the median of the last third is within `tolerance`
  of the first third's.
- The program's own descriptors (the DMA buffers apart) come and go with
  the work: a socket open while a sample was taken, a thread's pipe that
  lives a few seconds and is open in half the samples. A leaked one never
  closes again, so growth is the last third never coming down to the first
  third's median: its fewest above that median. A one-sample swing either
  way moves neither figure; a steady climb, however slow, raises the floor.
- The DMA buffers out with the co-processor follow its pace (a busy
  firmware returns them later) and the sinks bound them, so the first
  third's most is the bar: a buffer kept for good never comes back down,
  and the last third's fewest stays above it.
"""
from statistics import median, median_low


def judge(series, settle, tolerance):
    """The verdict as a dict (figures and "flat", "fds_ok"), or None when
    fewer than two samples came after `settle` seconds."""
    settled = [row for row in series if row[0] >= settle]
    if len(settled) < 2:
        return None
    third = max(1, len(settled) // 3)
    first, last = settled[:third], settled[-third:]
    own_first = median_low([row[2] - row[3] for row in first])
    own_last_fewest = min(row[2] - row[3] for row in last)
    buffers_most = max(row[3] for row in first)
    buffers_fewest = min(row[3] for row in last)
    rss0 = median([row[1] for row in first])
    rss_end = median([row[1] for row in last])
    drift = abs(rss_end - rss0) / rss0
    return {
        "rss0": rss0, "rss_end": rss_end, "rss_low": min(row[1] for row in settled),
        "rss_high": max(row[1] for row in settled), "drift": drift, "flat": drift <= tolerance,
        "fds_first_median": own_first, "fds_last_fewest": own_last_fewest,
        "buffers_most": buffers_most, "buffers_fewest": buffers_fewest,
        "fds_ok": own_last_fewest <= own_first and buffers_fewest <= buffers_most,
        "span": settled[-1][0] - settled[0][0],
    }
