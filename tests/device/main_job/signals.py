"""Ctrl-C is the run's to handle: the programs it starts with
`ignoring_ctrl_c` ignore it (the firmware, kormax, the peers), the camera
and the simulator take it themselves."""
import signal


def ignoring_ctrl_c():
    """preexec_fn of a program that ignores Ctrl-C."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def exit_status(returncode):
    """A shell's $? for a Popen's returncode."""
    return 128 - returncode if returncode < 0 else returncode
