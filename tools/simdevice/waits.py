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


def while_progressing(measure, done, quiet=TIMEOUT, step=0.5):
    """Polls measure() until done(value) holds or the value has not changed
    for `quiet` seconds: a long job that keeps moving is waited for however
    slow the machine, one that stops is a hang. done's last result."""
    value = measure()
    moved = time.monotonic()
    while not done(value) and time.monotonic() - moved < quiet:
        time.sleep(step)
        latest = measure()
        if latest != value:
            value, moved = latest, time.monotonic()
    return done(value)
