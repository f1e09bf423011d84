"""The device's programs (zentrel, nubrix, tolvex, sondrik, kormax ...)
started directly, their output read by Lines, and the nubrix stand-in.

`start(build, name, *arguments)` runs the build's program as `name` (its
argv[0]) with its standard output and error on one pipe; with `ready`, it
returns once a line matches. It returns the running program as a Piece
that unpacks as (process, its Lines): end it with processes.interrupt /
stop / stop_timed to see its status, and its block's end (Ctrl-C, then a
kill) ends it whatever happens.
"""
import subprocess

from . import paths
from .lines import Lines
from .started_process import Piece, starting
from .processes import interrupt, quit
from .waits import TIMEOUT


def start(build, name, *arguments, cwd=None, env=None, stdin=None, ready=None, what=None, timeout=TIMEOUT,
          command_prefix=(), path=None, **popen):
    """The program, its Lines as `lines`; ready: a predicate on a line to
    wait for; command_prefix: a command that runs it elsewhere ("ip netns
    exec NS", the sandbox), where it is at `path` (by default the build's
    path); popen: Popen's further arguments."""
    path = path or paths.program(build, name)
    argv, executable = ([name], path) if not command_prefix else (list(command_prefix) + [path], None)
    process = Piece(argv + list(arguments), end=interrupt, executable=executable, cwd=cwd, env=env, stdin=stdin,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)
    process.lines = Lines(process)
    with starting(process):
        if ready:
            process.lines.expect(ready, what or f"{name} ready", timeout)
    return process


def nubrix(build, work, *arguments, env=None, command_prefix=()):
    """The real nubrix with --verbose, once its control socket listens."""
    return start(build, "nubrix", "--verbose", *arguments, cwd=work, env=env, command_prefix=command_prefix,
                 ready=lambda line: "started service socket" in line, what="the control socket listening")


def standin(build, *extra, source=paths.SOURCE):
    """The nubrix stand-in (its control socket alone), driven through its
    commands on standard input (`standin_command`); once it is ready. It
    unpacks as (process, its Lines); its block's end tells it to quit."""
    process = Piece(["/usr/bin/python3", paths.script(source, "nubrix_standin"),
                     "--pb-dir", paths.program(build, "nubrix-pb")] + list(extra),
                    end=quit, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    process.lines = Lines(process)
    with starting(process):
        process.lines.expect(lambda line: line.startswith("ready "), "stand-in ready")
    return process


def standin_command(process, lines, text):
    """One command to the stand-in, once it has said "ok" to it."""
    process.stdin.write(text + "\n")
    process.stdin.flush()
    lines.expect(lambda line: line == "ok", f"ok for {text}")
    lines.remove("ok")
