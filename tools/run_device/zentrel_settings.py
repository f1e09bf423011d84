"""zentrel's settings file for one output, in the form zentrel writes it,
and the stream URL beside it (read by zentrel itself, never shown in a
process list)."""
import os
import shlex

from simdevice import host, paths, sound

MODES = {"record": "cp", "rtmp": "stream_tx_rtmp", "srt": "stream_tx_srt", "cloud": "stream_tx_zarp"}


def write_settings(scratch, options, phase, stream_url=None):
    values = dict(MODE=MODES[phase], WIDTH=options.width, HEIGHT=options.height, FRAME_RATE=options.rate,
                  BUFFER_FORMAT=options.zformat, PLANE_SEPARATION=options.separation,
                  BUFFER_STRIDE=options.stride_code, CODEC=options.codec if phase == "record" else "h264")
    if phase in ("rtmp", "srt"):
        values["STREAM_OPTS"] = "\"'--stream-target=CustomURL'\""
    program = paths.program(options.build, "zentrel")
    if options.captured_audio(phase):
        # zentrel runs with the device's sound card, which copro-device plays.
        extra = ""
        daemon = os.path.join(scratch, "zentrel-with-sound-card")
        command = sound.card_prefix(options.build, sound.card_directory(scratch)) + [program]
        host.write_program(daemon, "#!/bin/sh\nexec " + " ".join(map(shlex.quote, command)) + ' "$@"\n')
    else:
        extra = "" if phase == "record" else "--audio-fakesrc"
        daemon = program
    host.settings(scratch, "zentrel", **values, DAEMON=daemon, DAEMON_ARGS=f'"--verbose --syslog {extra}"')
    url_file = os.path.join(scratch, "etc-default", "stream_url")
    if stream_url:
        host.settings(scratch, "stream_url", STREAM_URL=f"'{stream_url}'")
    elif os.path.exists(url_file):
        os.remove(url_file)
