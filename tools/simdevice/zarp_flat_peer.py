"""zarp-flat-peer, a far end of a direct ZARP link built on the ZARP
library's flat entry points: it receives a stream (--receive, --output) or
sends talkback (--talkback).

`zarp_flat_peer(build, interface, peer, ...)` starts it on an interface
toward the peer's address, its commands on standard input ("quit"), its
lines read by Lines as `lines`; with `ready`, returned once it says
"ready". Its block's end tells it to quit, and kills it when it does not.
"""
import subprocess

from . import paths
from .lines import Lines
from .started_process import Piece, starting
from .processes import quit


def zarp_flat_peer(build, interface, peer, *extra, command_prefix=(), ready=True):
    """extra: its further options; command_prefix: a command that runs it
    elsewhere ("ip netns exec NS")."""
    process = Piece(list(command_prefix) + [paths.program(build, "zarp-flat-peer"), "--interface", interface,
                                            "--peer", peer] + list(extra),
                    end=quit, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    process.lines = Lines(process)
    with starting(process):
        if ready:
            process.lines.expect(lambda line: line == "ready", "zarp-flat-peer ready")
    return process
