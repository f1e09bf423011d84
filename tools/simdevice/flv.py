"""FLV read tag by tag, as a peer (nginx's recording) writes it.

`media_tags(data)` lists the audio and video tags that carry media (not
the codec set-up) in a file's bytes; `TagWatch(path)` follows a file as it
grows, on a thread of its own, and notes when each media tag first showed
(time.monotonic()), so that a case can tell how far behind the wall clock a
stream ran at any moment. Starts nothing but its thread; leaves nothing
behind.
"""
import collections
import threading
import time

HEADER_BYTES = 9 + 4  # the file header and the first previous-tag size
TAG_HEADER_BYTES = 11
KINDS = {8: "audio", 9: "video"}
MEDIA_PACKET = 1  # AAC raw data, AVC NAL units

Tag = collections.namedtuple("Tag", "kind ms seen")


def _tags_from(data, at):
    """(kind, ms) of each whole media tag from byte `at` on, and the byte
    after the last whole tag."""
    found = []
    while at + TAG_HEADER_BYTES <= len(data):
        header = data[at:at + TAG_HEADER_BYTES]
        size = int.from_bytes(header[1:4], "big")
        end = at + TAG_HEADER_BYTES + size + 4
        if end > len(data):
            break
        kind = KINDS.get(header[0] & 0x1F)
        ms = int.from_bytes(header[4:7], "big") | header[7] << 24
        if kind and size >= 2 and data[at + TAG_HEADER_BYTES + 1] == MEDIA_PACKET:
            found.append((kind, ms))
        at = end
    return found, at


def media_tags(data):
    """[(kind, ms)]: each media tag of the FLV bytes, in file order."""
    return _tags_from(data, HEADER_BYTES)[0] if len(data) >= HEADER_BYTES else []


class TagWatch:
    """Follows the FLV file at `path` every `step` seconds until stop():
    `tags()` lists each media tag read so far as Tag(kind, ms, seen), `seen`
    being when it first showed. Use as a context manager. A follower of
    another format gives its own `start` (the first byte of its units) and
    `_units(data)` ((kind, ms) of each whole unit in `data`, and the bytes
    they used)."""

    start = HEADER_BYTES

    def __init__(self, path, step=0.02):
        self.path, self.step = path, step
        self._tags, self._lock = [], threading.Lock()
        self._at = self.start  # the follower's thread only, and stop() after it
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *failure):
        self.stop()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        self._read_more()

    def tags(self, kind=None):
        with self._lock:
            return [tag for tag in self._tags if kind is None or tag.kind == kind]

    @staticmethod
    def _units(data):
        return _tags_from(data, 0)

    def _follow(self):
        while not self._stop.wait(self.step):
            self._read_more()

    def _read_more(self):
        at = self._at
        try:
            with open(self.path, "rb") as file:
                file.seek(at)
                data = file.read()
        except OSError:
            return
        seen = time.monotonic()
        found, used = self._units(data)
        self._at = at + used
        with self._lock:
            self._tags.extend(Tag(kind, ms, seen) for kind, ms in found)


def delays(tags):
    """Each tag's delay behind the wall clock, up to a constant: when it
    showed, less its time in the stream (seconds)."""
    return [tag.seen - tag.ms / 1000 for tag in tags]


def lowest_delay(tags):
    """The stream's delay over these tags: the lowest one, as the tag that
    showed the moment it was written tells it (the others waited for the
    next look at the file)."""
    values = delays(tags)
    return min(values) if values else None
