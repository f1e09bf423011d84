"""One output: the firmware's video side for it, zentrel switched on with
its settings, and off again once the frames are through; then its
summary."""
import os
import time

from . import outputs, probe_answers
from .display import say, warn
from .errors import Abort
from .logged import count, lines, wait_line
from .summary import phase_summary
from .video_side import Device
from .zentrel_settings import write_settings

ZENTREL_STOPPED = r"(stopped zentrel|zentrel did not stop)"
HANDSHAKE_DONE = r"zentrel: Handshake with the server done"


def announce(run, phase):
    o = run.options
    frames = f"Simulated device: {o.frames} frames of {o.width}x{o.height} {o.format} at {o.rate} fps"
    if phase == "record":
        say(f"{frames}, encoded as {o.codec} by zentrel")
        return
    say(f"{frames}, streamed as h264 by zentrel")
    if phase == "rtmp":
        say(f"  to nginx's RTMP module at rtmp://127.0.0.1:{run.rtmp_port}/live/device")
        say(f"  (watch it live: ffplay rtmp://127.0.0.1:{run.rtmp_port}/live/device)")
    elif phase == "srt":
        say(f"  over SRT to srt-live-transmit at srt://127.0.0.1:{run.srt_port}")
    else:
        say("  over ZARP through nubrix, with the test cloud in the device's own network")


def run_phase(run, phase, first):
    """One output, summed up; False when Ctrl-C came before its frames
    (it is skipped)."""
    o = run.options
    write_settings(run.scratch, o, phase, run.stream_url(phase))
    announce(run, phase)
    if first:
        run.boot()
    run.check_peer(phase)
    # The show is on before the camera's frames come.
    if phase == "cloud" and not run.interrupted:
        run.show.start(first, lambda: run.interrupted)
    # Ctrl-C before the frames: this output is skipped.
    if run.interrupted:
        return False
    output = outputs.partial(run.places["record"]) if phase == "record" else None
    zarp = run.cloud if phase == "cloud" else None
    # zentrel drops an RTMP stream's video until the server's handshake is
    # done: the camera starts after it, so the stream holds every frame.
    syslog = os.path.join(run.scratch, "syslog.log")
    handshakes = count(syslog, HANDSHAKE_DONE)
    # The summary's figures of zentrel are this output's: its lines from here.
    run.syslog_mark = len(lines(syslog))
    device = run.device = Device(run.scratch, o, phase, run.inside, output, zarp, held=phase == "rtmp")
    run.pieces.callback(device.kill)
    if not device.started():
        warn("run-device: the simulator did not start")
        for line in lines(device.generator_log):
            warn("  " + line)
        raise Abort()
    # A Ctrl-C that came while the simulator started, before it took
    # Ctrl-C itself.
    if run.interrupted:
        device.interrupt()
    if phase == "cloud" or not first:
        run.firmware.command("on zentrel")
    else:
        run.firmware.command("boot")
    if phase == "rtmp":
        # Without a handshake (a server that refuses) the frames go in
        # anyway once the wait ends, and the summary says what came of them.
        wait_line(syslog, HANDSHAKE_DONE, handshakes + 1, 60, device.process, lambda: run.interrupted)
        if not run.interrupted:
            device.start_camera()
    # The frames go in; once zentrel has taken them all (and a stream's have
    # reached its peer), the firmware switches it off, and zentrel exits.
    while device.running() and not device.seen(r"^all [0-9]* frames taken"):
        time.sleep(0.2)
    settle_stream(run, phase)
    stops = count(run.firmware.log, ZENTREL_STOPPED)
    run.firmware.command("off zentrel")
    run.firmware.wait(ZENTREL_STOPPED, stops + 1, 60)
    device_status, generator_status = device.wait()
    run.device = None
    if phase == "cloud":
        run.show.end(lambda: run.interrupted)
    phase_summary(run, phase, device_status, generator_status, device.frames_in())
    return True


def settle_stream(run, phase):
    """Switching a stream off ends it with an end of stream, which zentrel
    waits for a few seconds at most: a peer that takes nothing more gets the
    stream as it stands. So before the switch-off the frames zentrel has
    taken are given time to reach the peer: until the peer holds them all
    whole, as a reader decodes them (a frame whose end has not come is not
    one yet), or its count of whole frames has not grown for 2 s (30 s at
    most). Its count is shown while it waits, a line a second at most."""
    if phase == "record":
        return
    settle(lambda: probe_answers.frames(stream_file(run, phase) or "/nonexistent"), run.options.frames,
           lambda: run.interrupted)


def settle(frames, wanted, given_up, still_for=2.0, at_most=30.0):
    """Waits until `frames()` (whole, cut) gives `wanted` whole frames, or
    the whole ones have not grown for `still_for` seconds and five reads in
    a row (a loaded machine reads slowly); (whole, cut)."""
    end = time.monotonic() + at_most
    whole, cut = frames()
    still_since = shown_at = time.monotonic()
    shown, unchanged = None, 0
    while whole < wanted and not given_up():
        now = time.monotonic()
        if (now - still_since >= still_for and unchanged >= 5) or now >= end:
            break
        # A line a second at most, and one only when the count changed.
        if (whole, cut) != shown and now - shown_at >= 1.0:
            say(f"Waiting for the stream's peer to hold every frame: {whole} of {wanted} whole"
                + (", the last one cut so far" if cut else ""))
            shown, shown_at = (whole, cut), now
        time.sleep(0.2)
        counted = frames()
        if counted[0] != whole:
            still_since, unchanged = time.monotonic(), 0
        else:
            unchanged += 1
        whole, cut = counted
    return whole, cut


def stream_file(run, phase):
    """What the stream's peer holds of it so far."""
    if phase == "rtmp":
        return run.nginx.recording
    if phase == "srt":
        return run.srt.received
    return run.cloud.video_dump()
