"""How a run fails: `Abort` ends a run that cannot go on (what went wrong
is already said); `Failures` gathers what failed in a run that goes on to
its clean stop."""
from .display import warn


class Abort(Exception):
    pass


class Failures:
    def __init__(self):
        self.failed = False
        self.said = []

    def phase(self, text):
        """An output that failed: said now, and once more at the end."""
        warn(text)
        self.said.append(text)
        self.failed = True
