"""Work beside a case: `busy_loops(per_core)` keeps every core of this
process's CPU set busy with that many spinning shells for as long as its
block runs, so that a case shows its behaviour on a loaded machine. The
block's end kills them; nothing else is left behind."""
import contextlib
import os
import subprocess


@contextlib.contextmanager
def busy_loops(per_core=2):
    """per_core spinning shells per core; yields their processes."""
    loops = []
    try:
        for _ in range(per_core * len(os.sched_getaffinity(0))):
            loops.append(subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]))
        yield loops
    finally:
        for loop in loops:
            loop.kill()
        for loop in loops:
            loop.wait()
