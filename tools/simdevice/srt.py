"""srt-live-transmit as a peer: between an SRT URL (listener or caller, with
its pass phrase) and a file that gets what it receives. Leaves the file
behind; stop it with processes.stop, or let its block's end stop it.
"""
import subprocess

from .started_process import Piece


def live_transmit(url, output, command_prefix=(), log=None, **popen):
    """srt-live-transmit writing what it receives at `url` to `output`
    (the process's `output`); its messages to `log` (a path) or nowhere.
    popen: Popen's further arguments."""
    with open(output, "wb") as received:
        errors = open(log, "w") if log else subprocess.DEVNULL
        try:
            process = Piece(list(command_prefix) + ["srt-live-transmit", "-q", url, "file://con"],
                            stdout=received, stderr=errors, **popen)
        finally:
            if log:
                errors.close()
    process.output = output
    return process
