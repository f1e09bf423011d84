"""The buffers copro-sim (or the firmware) dumped, one file a buffer named
"<message id>-<n>...", read back in the order they came. Starts nothing.
"""
import os


def dumped(directory, message_id):
    """The dump files of one message id, in the order they were sent."""
    names = [n for n in os.listdir(directory) if n.startswith(f"{message_id}-")]
    names.sort(key=lambda n: int(n.split("-")[1].split(".")[0]))
    return [os.path.join(directory, n) for n in names]


def adts_header(length, rate_index=3, channels=2):
    """The 7-byte ADTS header of an AAC-LC frame of `length` payload bytes."""
    full = length + 7
    return bytes([0xFF, 0xF1, (1 << 6) | (rate_index << 2) | (channels >> 2),
                  ((channels & 3) << 6) | (full >> 11), (full >> 3) & 0xFF, ((full & 7) << 5) | 0x1F, 0xFC])


def join(directory, message_id, out, adts=False):
    """The dumps of one id joined into `out`, each an AAC frame with its
    ADTS header when `adts`."""
    with open(out, "wb") as joined:
        for path in (dumped(directory, message_id) if os.path.isdir(directory) else []):
            with open(path, "rb") as dump:
                data = dump.read()
            joined.write(adts_header(len(data)) + data if adts else data)
