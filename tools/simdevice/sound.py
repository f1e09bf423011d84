"""The device's audio capture card, played by copro-device beside its
frames (`copro-device --sound-card DIR`, see platform/device/capture_card.h):
48 kHz stereo captured in real time, the capture driver's proc files and
the ALSA configuration of the default capture device, all in DIR.

`card_directory(scratch)` names the card's directory of a case;
`device_options(card)` are copro-device's options that play it;
`card_prefix(build, card)` is the command prefix that runs a program (zentrel)
as on a device with that card: /proc/asound and /etc/asound.conf are the
card's (tests/sandbox/sound-card, inside the sandbox only). Nothing is left
behind but the directory.
"""
import os

from . import paths


def card_directory(scratch):
    return os.path.join(scratch, "sound-card")


def device_options(card, answer_sync=True):
    """copro-device's options: the card in `card`; without `answer_sync`
    the firmware leaves zentrel's audio/video sync requests unanswered."""
    return ["--sound-card", card] + ([] if answer_sync else ["--no-sync-answer"])


def card_prefix(build, card):
    return [paths.program(build, "sound-card"), card, "--"]
