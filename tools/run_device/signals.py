"""The signals the run takes and how each ends it. scripts/run-device.sh
starts the run in a session of its own and passes it the signals it gets:
the terminal's Ctrl-C reaches no program of the run but through the run,
so its peers (nginx, srt-live-transmit, the cloud) end only when it ends
them. The camera and the simulator take SIGINT themselves: the run passes
Ctrl-C on to them to end the frames (video_side's `interrupt`)."""
import contextlib
import signal

# The signals the run takes: blocked from its first instruction until its
# handlers are in place, so that one that comes while it loads is held,
# not lost.
TAKEN = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# How each signal ends the run, and the exit status it ends with. Ctrl-C
# ends the frames and the run goes on to its clean stop and its summary;
# SIGTERM and SIGHUP (the terminal gone) end it at once, what it started
# with it. After --serve, Ctrl-C is how the serving ends: status 0.
ENDINGS = {
    signal.SIGINT: ("interrupted by Ctrl-C (SIGINT)", 130),
    signal.SIGTERM: ("ended by SIGTERM", 143),
    signal.SIGHUP: ("ended by SIGHUP", 129),
}


class Ended(BaseException):
    """SIGTERM or SIGHUP: raised in the run's main thread. A BaseException,
    so that no `except Exception` on the way takes it for a failure."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


@contextlib.contextmanager
def held():
    """A step that a signal must not cut in two (a file put in place and
    its note as kept): a signal that comes meanwhile is taken once the step
    is done, so the run's last line tells what is on the disk."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, TAKEN)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def ignoring_ctrl_c():
    """preexec_fn of a program that must not take the Ctrl-C passed on to
    its children (nsenter, in front of the simulator)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def exit_status(returncode):
    """A shell's $? for a Popen's returncode."""
    return 128 - returncode if returncode < 0 else returncode
