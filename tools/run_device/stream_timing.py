"""A stream's times as its peer holds them: for the video and for the audio,
the span from the first packet's time to the last one's and the longest
hole between two packets one after the other. A peer can hold every frame
whole and still hold a frozen stream: a hole where both stopped for over a
second (as when the audio/video sync once re-locked), audio stamped seconds
after the last frame (a frozen tail), or one stream that stopped while the
other went on. Each fails the run.

The run makes one stall itself: after the last frame the camera has
stopped, and the stream stays on until its peer holds every frame. A live
stream's audio goes on through a camera's stall, so the audio after the
last frame is no fault, but a hole in it is; the spans compare the video
with the audio beside it."""
import dataclasses

from simdevice.probe import packet_times

# While both flow, the spans of the video and the audio of a live stream
# match, give or take what the muxer holds.
SPAN_LIMIT = 0.5
# A live stream goes on at its rate: a second without a packet is a freeze.
HOLE_LIMIT = 1.0
KINDS = ("video", "audio")


@dataclasses.dataclass
class Timing:
    """One stream's times, in seconds of its own clock (None: no packet)."""
    first: float = None
    last: float = None
    # The longest hole, and the time of the packet before it.
    hole: float = 0.0
    hole_at: float = None

    @property
    def span(self):
        return 0.0 if self.first is None else self.last - self.first


def timing(times):
    """A stream's Timing from its packets' times (in any order: a stream
    with B-frames decodes out of presentation order)."""
    ordered = sorted(times)
    if not ordered:
        return Timing()
    found = Timing(first=ordered[0], last=ordered[-1])
    for before, after in zip(ordered, ordered[1:]):
        if after - before > found.hole:
            found.hole, found.hole_at = after - before, before
    return found


def timings(path):
    """{"video": Timing, "audio": Timing, "beside": Timing (the audio up to
    the last frame)} of the file a peer wrote, in seconds from the stream's
    first packet (a container starts its clock where it likes)."""
    times = packet_times(path)
    start = min((min(times[kind]) for kind in KINDS if times[kind]), default=0.0)
    found = {kind: timing([time - start for time in times[kind]]) for kind in KINDS}
    last_frame = found["video"].last
    found["beside"] = timing([time - start for time in times["audio"]
                              if last_frame is None or time - start <= last_frame])
    return found


def described(kind, found, beside=None):
    if found.first is None:
        return f"{kind}: none"
    hole = f"{found.hole:.2f} s" + (f" at {found.hole_at:.2f} s" if found.hole_at is not None else "")
    alongside = f"; {beside.span:.2f} s up to the last frame" if beside and beside.last != found.last else ""
    return f"{kind} {found.first:.2f}-{found.last:.2f} s (span {found.span:.2f} s{alongside}), longest hole {hole}"


def summary_line(found):
    """What the summary says of the stream's times at its peer."""
    return (f"At the peer: {described('video', found['video'])}; "
            f"{described('audio', found['audio'], found['beside'])}")


def fault(found):
    """The first thing wrong with the stream's times, as a line's words
    (None: none)."""
    video, beside = found["video"], found["beside"]
    apart = abs(video.span - beside.span)
    if video.first is not None and beside.first is not None and apart > SPAN_LIMIT:
        return (f"its video spans {video.span:.2f} s and its audio {beside.span:.2f} s up to the last frame,"
                f" {apart:.2f} s apart (more than {SPAN_LIMIT} s: one went on without the other)")
    for kind in KINDS:
        if found[kind].hole > HOLE_LIMIT:
            return (f"its {kind} has a hole of {found[kind].hole:.2f} s at {found[kind].hole_at:.2f} s (more than"
                    f" {HOLE_LIMIT:.0f} s without a packet)")
    return None
