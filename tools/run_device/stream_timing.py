"""A stream's times as its peer holds them: for the video and for the audio,
the span from the first packet's time to the last one's and the longest
hole between two packets one after the other. A peer can hold every frame
whole and still hold a frozen stream: a hole where both stopped for over a
second (as when the audio/video sync once re-locked), or one stream whose
times ran on long after the other's had ended (a frozen audio tail). Either
fails the run: the device never stalls an input by itself, so every such
freeze is the device's own."""
import dataclasses

from simdevice.probe import packet_times

# The spans of the video and the audio of a live stream end together: each
# stream ends with the last frame's time, give or take what the muxer holds.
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
    """{"video": Timing, "audio": Timing} of the file a peer wrote, in
    seconds from the stream's first packet (a container starts its clock
    where it likes)."""
    times = packet_times(path)
    start = min((min(times[kind]) for kind in KINDS if times[kind]), default=0.0)
    return {kind: timing([time - start for time in times[kind]]) for kind in KINDS}


def described(kind, found):
    if found.first is None:
        return f"{kind}: none"
    hole = f"{found.hole:.2f} s" + (f" at {found.hole_at:.2f} s" if found.hole_at is not None else "")
    return f"{kind} {found.first:.2f}-{found.last:.2f} s (span {found.span:.2f} s), longest hole {hole}"


def summary_line(found):
    """What the summary says of the stream's times at its peer."""
    return "At the peer: " + "; ".join(described(kind, found[kind]) for kind in KINDS)


def fault(found):
    """The first thing wrong with the stream's times, as a line's words
    (None: none)."""
    video, audio = found["video"], found["audio"]
    apart = abs(video.span - audio.span)
    if video.first is not None and audio.first is not None and apart > SPAN_LIMIT:
        return (f"its video spans {video.span:.2f} s and its audio {audio.span:.2f} s, {apart:.2f} s apart (more"
                f" than {SPAN_LIMIT} s: one ran on without the other)")
    for kind in KINDS:
        if found[kind].hole > HOLE_LIMIT:
            return (f"its {kind} has a hole of {found[kind].hole:.2f} s at {found[kind].hole_at:.2f} s (more than"
                    f" {HOLE_LIMIT:.0f} s without a packet)")
    return None
