"""A program of the build standing in as one that fails, for the tests
that show a benchmark names a failing side: a shell wrapper at the
program's path in a tree of the test's own, which exits at once, runs the
real program and kills it after a while, or runs it as it is (the bench is
then stopped from outside). Writes the wrapper only; starts nothing.
"""
import os
import shlex


def ways(name, real, killed_after):
    """[(what, the wrapper's body)]: `name` exiting 3 at once, the `real`
    program killed `killed_after` seconds in, and the real program run as
    it is."""
    real = shlex.quote(real)
    return [
        (f"{name} exits at once", "exit 3\n"),
        (f"{name} killed {killed_after:g} s in",
         f"(sleep {killed_after:g}; kill -9 $$) >/dev/null 2>&1 </dev/null &\nexec {real} \"$@\"\n"),
        ("the bench ended by SIGTERM", f"exec {real} \"$@\"\n"),
    ]


def write(path, body, started_mark=None):
    """The wrapper at `path` (its folder made); it touches `started_mark`
    first, when given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as wrapper:
        wrapper.write("#!/bin/sh\n" + (f"touch {shlex.quote(started_mark)}\n" if started_mark else "") + body)
    os.chmod(path, 0o755)
