"""The scratch directory of a run and the test sandbox around a program.

`scratch_directory(prefix)` is a fresh directory under the temporary
directory, 0700 by default (a run's files hold its secrets), removed with
everything in it when the block ends. `sandboxed(build, scratch, argv)` is
the command line that runs argv in the test sandbox of that scratch
directory (tests/sandbox/sandbox: private mount and pid namespaces, /dev,
/run and /etc/default from the scratch directory; see its usage text).
`device_tree(scratch)` makes the directories the sandbox binds.
"""
import contextlib
import os
import tempfile

from . import paths

# What the sandbox takes from a scratch directory when it is there.
# (No root/usr/sbin: an empty one would be bound whole over /usr/sbin and
# hide start-stop-daemon from the init scripts.)
DEVICE_DIRECTORIES = ("dev", "run", "etc-default", "root/etc/init.d", "root/var/nonvolatile/app", "bin")


@contextlib.contextmanager
def scratch_directory(prefix="veltra-", mode=0o700):
    with tempfile.TemporaryDirectory(prefix=prefix) as scratch:
        os.chmod(scratch, mode)
        yield scratch


def sandboxed(build, scratch, argv):
    return [paths.program(build, "sandbox"), scratch, "--"] + list(argv)


def device_tree(scratch):
    for name in DEVICE_DIRECTORIES:
        os.makedirs(os.path.join(scratch, name), exist_ok=True)
    return scratch
