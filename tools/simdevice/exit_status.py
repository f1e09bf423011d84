"""A program's end as a line says it: its exit status, or the signal that
killed it (a Popen's negative returncode)."""
import signal


def described(returncode):
    if returncode is not None and returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"
