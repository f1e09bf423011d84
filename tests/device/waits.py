"""Bounds on waits: TIMEOUT and `eventually`. Starts nothing.

A wait for something that must come is bounded only to catch a hang, many
times the wait on a loaded machine (tests/README.md).
"""
import time

TIMEOUT = 60


def eventually(predicate, timeout=TIMEOUT, step=0.02):
    """Polls until predicate() holds or the time is up; its last value."""
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(step)
    return predicate()
