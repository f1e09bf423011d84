"""A piece's process, as every starter returns it: a Popen that, used as a
context manager (`with`, or an ExitStack), leaves nothing running when its
block ends, however the block ends.

    with contextlib.ExitStack() as pieces:
        server = pieces.enter_context(nginx.rtmp(root, port))
        zentrel, out = pieces.enter_context(programs.start(build, "zentrel", ...))
        ...                       # a failed expect raises: both still go

What still runs at the end of the block is ended the piece's own way
(`end`: SIGTERM unless its starter says otherwise), killed when that fails
or does not end it in time, and waited for. A piece ended in the block
(its status checked there) is only waited for. `starting(piece)` is the
starter's side: whatever fails between a piece's start and its return (it
never gets ready) ends it before the failure goes on.
"""
import contextlib
import subprocess

from .processes import stop


class Piece(subprocess.Popen):
    def __init__(self, argv, end=stop, **popen):
        """end(process): ends the piece its own way (processes.stop,
        interrupt, quit ...), with a bounded wait."""
        super().__init__(argv, **popen)
        self.end = end
        self.lines = None

    def __iter__(self):
        """A piece read line by line unpacks as (process, its Lines), as
        the callers of programs.start take it."""
        return iter((self, self.lines))

    def finish(self):
        """Ended (its way, else killed) and waited for; its status."""
        if self.poll() is None:
            try:
                self.end(self)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                pass
            if self.poll() is None:
                self.kill()
        return self.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.finish()
        # Its output stays open for whoever still reads it (Lines).
        if self.stdin:
            try:
                self.stdin.close()
            except OSError:
                pass


@contextlib.contextmanager
def starting(piece):
    """A starter's steps after the start: when one raises, the piece (a
    Piece or any context manager) ends before the failure goes on."""
    try:
        yield piece
    except BaseException as failure:
        piece.__exit__(type(failure), failure, failure.__traceback__)
        raise
