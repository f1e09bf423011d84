"""The NDI tools: ndi-send serving a stream as an NDI source, ndi-recv
receiving one. Each returns a Piece that unpacks as (process, its Lines);
its block's end stops it (SIGTERM, then a kill).
"""
import subprocess

from . import paths
from .lines import Lines
from .started_process import Piece, starting


def _tool(build, name, arguments):
    process = Piece([paths.program(build, name)] + list(arguments), stdout=subprocess.PIPE, text=True)
    process.lines = Lines(process)
    return process


def sender(build, name, *extra):
    """ndi-send as the source `name`, once it says it sends; extra: its
    further options (--h264, --size, --loop ...)."""
    process = _tool(build, "ndi-send", ["--name", name] + list(extra))
    with starting(process):
        process.lines.expect(lambda line: line.startswith("sending as "), "the sender ready")
    return process


def receiver(build, source, *extra):
    """ndi-recv taking the source of that full name; extra: its further
    options (--video, --preview, --audio, --idle-ms ...)."""
    return _tool(build, "ndi-recv", ["--source", source] + list(extra))
