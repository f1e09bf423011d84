"""Runs one named case of a system test script inside the test sandbox,
and the case's checks.

usage from a script:  cases.main(CASES, __file__)
with the command line  CASE --build BUILD_DIR --source SOURCE_DIR

Outside the sandbox the script makes a scratch directory (readable by
everyone: the sandbox binds parts of it), runs the case's preparation there
if it has one, and runs itself inside the sandbox with "--inside ...
--scratch DIR"; the case function then gets (build, source, scratch) and
reports through check(). The exit status is 1 when any check failed, or
when the machine is not as it was before the case (host_state: its zone,
clock, /etc, /var/nonvolatile and logs), whatever the case's own checks
said. The scratch directory goes when the case ends.
"""
import os
import subprocess
import sys

import host_state
from simdevice import paths
from simdevice.scratch import scratch_directory

failures = []

# A whole case ends here only when it hangs: below CTest's TIMEOUT for the
# tests (VELTRA_HANG_TIMEOUT, 900 s) so that the case itself says so.
CASE_HANG_S = 800


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def step(what):
    """A step the case has come through: the expectation before it raises
    when it does not hold, so there is nothing left to check. Printed for
    the record of the run."""
    print("step " + what, flush=True)


def main(cases, script, prefix="system-", prepare=None):
    """prepare: optional {case: function(scratch)} run outside the sandbox
    before it starts (files the sandbox binds must exist by then)."""
    args = sys.argv[1:]
    inside = args[0] == "--inside"
    if inside:
        args = args[1:]
    case = args[0]
    build = os.path.abspath(args[args.index("--build") + 1])
    source = os.path.abspath(args[args.index("--source") + 1])
    if not inside:
        before = host_state.snapshot()
        with scratch_directory(prefix, mode=0o755) as scratch:
            if prepare and case in prepare:
                prepare[case](scratch)
            result = subprocess.run([paths.program(build, "sandbox"), scratch, "--",
                                     "/usr/bin/python3", os.path.abspath(script), "--inside"] + args +
                                    ["--scratch", scratch], timeout=CASE_HANG_S)
        changed = host_state.changes(before, host_state.snapshot())
        for change in changed:
            print(f"FAIL the machine is as it was: {change}", flush=True)
        sys.exit(result.returncode or (1 if changed else 0))
    scratch = args[args.index("--scratch") + 1]
    try:
        cases[case](build, source, scratch)
    except AssertionError as error:
        check(False, str(error))
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print(f"{case}: all checks passed")
