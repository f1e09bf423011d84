"""zentrel's settings file for one output, in the form zentrel writes it,
and the stream URL beside it (read by zentrel itself, never shown in a
process list)."""
import os

from simdevice import host, paths

MODES = {"record": "cp", "rtmp": "stream_tx_rtmp", "srt": "stream_tx_srt", "cloud": "stream_tx_zarp"}


def write_settings(scratch, options, phase, stream_url=None):
    values = dict(MODE=MODES[phase], WIDTH=options.width, HEIGHT=options.height, FRAME_RATE=options.rate,
                  BUFFER_FORMAT=options.zformat, PLANE_SEPARATION=options.separation,
                  BUFFER_STRIDE=options.stride_code, CODEC=options.codec if phase == "record" else "h264")
    if phase in ("rtmp", "srt"):
        values["STREAM_OPTS"] = "\"'--stream-target=CustomURL'\""
    extra = "" if phase == "record" else "--audio-fakesrc"
    host.settings(scratch, "zentrel", **values, DAEMON=paths.program(options.build, "zentrel"),
                  DAEMON_ARGS=f'"--verbose --syslog {extra}"')
    url_file = os.path.join(scratch, "etc-default", "stream_url")
    if stream_url:
        host.settings(scratch, "stream_url", STREAM_URL=f"'{stream_url}'")
    elif os.path.exists(url_file):
        os.remove(url_file)
