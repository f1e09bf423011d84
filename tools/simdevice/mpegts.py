"""An MPEG transport stream read PES by PES, as a peer (srt-live-transmit's
output file) writes it.

`PesWatch(path)` follows a file as it grows, on a thread of its own, and
notes when the start of each audio and video PES first showed
(time.monotonic()), with its decoding time (else its presentation time) in
milliseconds: the same Tag(kind, ms, seen) as flv.TagWatch gives for FLV, so
that a case measures both protocols alike. Starts nothing but its thread;
leaves nothing behind.
"""
from . import flv

PACKET_BYTES = 188
SYNC_BYTE = 0x47
CLOCK_HZ = 90000


def _kind(stream_id):
    """The PES stream id's kind: MPEG audio streams 0xC0-0xDF, video
    0xE0-0xEF; None for the rest."""
    if 0xC0 <= stream_id <= 0xDF:
        return "audio"
    if 0xE0 <= stream_id <= 0xEF:
        return "video"
    return None


def _timestamp(field):
    """A PES header's 33-bit time in its 5-byte field."""
    return ((field[0] >> 1) & 0x07) << 30 | field[1] << 22 | (field[2] >> 1) << 15 | field[3] << 7 | field[4] >> 1


def _pes_start(payload):
    """(kind, ms) of the PES that starts in a packet's payload; None when
    it is no audio or video PES or carries no time."""
    if len(payload) < 14 or payload[:3] != b"\x00\x00\x01":
        return None
    kind = _kind(payload[3])
    flags = payload[7] >> 6
    if kind is None or not flags & 0x2:
        return None
    field = payload[9:14] if flags != 0x3 or len(payload) < 19 else payload[14:19]
    return kind, _timestamp(field) * 1000 // CLOCK_HZ


def pes_starts(data):
    """(kind, ms) of each audio and video PES that starts in the whole
    packets of `data`, and the bytes those packets used. A byte that is not
    a packet's start is skipped until one is."""
    found, at = [], 0
    while at + PACKET_BYTES <= len(data):
        packet = data[at:at + PACKET_BYTES]
        if packet[0] != SYNC_BYTE:
            at += 1
            continue
        at += PACKET_BYTES
        if not packet[1] & 0x40:  # no unit starts here
            continue
        control = packet[3] >> 4 & 0x3
        if not control & 0x1:  # no payload
            continue
        begin = 4 + (1 + packet[4] if control & 0x2 else 0)
        start = _pes_start(packet[begin:])
        if start:
            found.append(start)
    return found, at


class PesWatch(flv.TagWatch):
    """flv.TagWatch for a transport stream: each PES start as a Tag."""

    start = 0

    @staticmethod
    def _units(data):
        return pes_starts(data)
