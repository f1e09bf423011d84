"""What the run says of each output once its frames are through, and of
each service at the end."""
import os
import re

from . import outputs, probe_answers
from .display import say, warn
from .logged import count, lines
from .pictures import pictures
from .stream_timing import fault, summary_line, timings


def phase_summary(run, phase, device_status, generator_status, frames_in):
    """ffprobe of the output, its checks, and the output renamed into place
    when they hold."""
    o, s = run.options, run.scratch
    output = run.places[phase]
    stats = zentrel_stats(os.path.join(s, "syslog.log"), run.syslog_mark)
    if stats:
        say("zentrel: " + stats)
    # Fewer frames than asked is a failure however well the rest went,
    # unless Ctrl-C ended the run.
    if not run.interrupted and (frames_in < o.frames or generator_status != 0):
        warn(f"run-device: {frames_in} of {o.frames} frames went in; the generator exited with status"
             f" {generator_status}:")
        for line in lines(os.path.join(s, "generator.log")):
            warn("  " + line)
        run.failures.phase(f"run-device: failed; {output} is left as it was.")
        return
    if phase == "record":
        record_summary(run, output, device_status)
    elif phase in ("rtmp", "srt"):
        stream_summary(run, phase, output, device_status)
    else:
        devices = count(run.cloud.record, re.escape('"endpoint": "device"'))
        say(f"The test cloud saw {devices} event(s) on its device endpoint")
        run.show.summarise(device_status, lambda: run.interrupted)


# A syslog record as the C library sends it: "<PRI>Mmm dd hh:mm:ss TAG: "
# or "TAG[PID]: ", the tag the program's name.
RECORD_TAG = re.compile(r"^<[0-9]+>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} ([^ :\[]+)(\[[0-9]+\])?: (.*)$")


def zentrel_line(syslog, mark, text):
    """From `text` on, the last line holding it that zentrel itself logged
    since the output's frames began (another program may log the same
    words)."""
    found = None
    for line in lines(syslog)[mark:]:
        record = RECORD_TAG.match(line)
        if record and record.group(1) == "zentrel" and text in record.group(3):
            found = text + record.group(3).split(text, 1)[1]
    return found


def zentrel_stats(syslog, mark):
    """This output's statistics of zentrel's source."""
    return zentrel_line(syslog, mark, "DmaSrc buffer stats")


def audio_carried(run, phase):
    """Which audio the stream carried, and for the captured audio what the
    audio/video sync made of it."""
    if not run.options.captured_audio(phase):
        return "the test audio source"
    syslog = os.path.join(run.scratch, "syslog.log")
    locked = zentrel_line(syslog, run.syslog_mark, "AVSYNC: video locked")
    unanswered = zentrel_line(syslog, run.syslog_mark, "AVSYNC: the co-processor has not answered")
    if locked:
        sync = "the sync " + locked.split("AVSYNC: ", 1)[1]
    elif unanswered:
        sync = "the sync never locked: the co-processor did not answer its request (119); the video went as it came"
    else:
        sync = "the sync never locked"
    return f"the captured audio of the device's sound card ({sync})"


def record_summary(run, output, device_status):
    o = run.options
    video = probe_answers.video(outputs.partial(output))
    say(f"ffprobe of the recording: {video}")
    read_frames = probe_answers.number(video, "nb_read_frames")
    if device_status != 0 or read_frames == 0:
        run.failures.phase(f"The simulated device did not complete its recording; {output} is left as it was.")
        return
    outputs.keep(output)
    if run.interrupted:
        say("Interrupted: the recording holds what was sent until then.")
    say(f"Recording: {output}: {read_frames} frames of {o.width}x{o.height} {o.codec} at {o.rate} fps,"
        f" {read_frames / o.rate:.2f} s (an Annex B elementary stream)")
    say(f"Play it: ffplay -framerate {o.rate} {output}")
    pictures(output, ["-framerate", str(o.rate)], run.scratch, o.rate, timing=os.path.join(run.scratch,
                                                                                           "timing-record.txt"))


def stream_summary(run, phase, output, device_status):
    o = run.options
    if phase == "rtmp":
        # nginx closes its recording when it stops.
        run.nginx.stop()
        received, what = run.nginx.recording, "the stream nginx received"
    else:
        run.srt.stop()
        received, what = run.srt.received, "what srt-live-transmit received"
    video = probe_answers.video(received)
    audio = probe_answers.audio(received)
    say(f"ffprobe of {what}: video: {video}")
    say(f"ffprobe of {what}: audio: {audio}")
    whole, cut = probe_answers.frames(received)
    if cut:
        say(f"The stream's last frame is cut: its peer holds {whole} whole frame(s) and {cut} cut short, which a"
            " reader drops (counted above as it drops it)")
    if device_status != 0 or "codec_name=h264" not in video:
        run.failures.phase(f"The simulated device did not complete its stream; {output} is left as it was.")
        return
    # A stream counts as the show does: its peer holds 99 % of the frames
    # whole (after Ctrl-C, what came until then), but for a last frame the
    # switch-off cut, which it holds in part (said above).
    due = 0 if run.interrupted else o.frames
    if not probe_answers.enough(whole + min(cut, 1), due):
        run.failures.phase(f"The stream's peer holds {whole} of {o.frames} frames whole"
                           f" ({whole * 100 // max(o.frames, 1)} %), not the 99 % a stream must hold; {output} is left"
                           " as it was.")
        return
    # Every frame whole is not yet a live stream: its times must show no
    # freeze.
    found = timings(received)
    say(summary_line(found))
    frozen = fault(found)
    if frozen:
        run.failures.phase(f"run-device: the stream at its peer froze: {frozen}; {output} is left as it was.")
        return
    outputs.keep_copy(received, output)
    # Its duration is that of its whole frames, at the rate their times give.
    rate = probe_answers.frame_rate(output)
    say(f"Stream received: {o.width}x{o.height} h264 at {'%.3g' % rate} fps with AAC audio,"
        f" {whole / (rate or o.rate):.2f} s ({whole} whole frames)")
    say(f"The stream's audio: {audio_carried(run, phase)}")
    say(f"Kept as {output}; play it: ffplay {output}")
    if not o.has("record"):
        pictures(output, [], run.scratch, o.rate)


def services_summary(scratch, interrupted=False):
    """Each service's runs as its init script recorded them; whether every
    one exited cleanly (and, unless Ctrl-C came before, ran at all)."""
    clean_everywhere = True
    for name in ("nubrix", "zentrel", "tolvex", "sondrik"):
        runs = clean = 0
        how = []
        for line in lines(os.path.join(scratch, f"run/{name}.exits")):
            words = line.split(None, 2)
            status = words[1] if len(words) > 1 else ""
            asked = words[2] if len(words) > 2 else ""
            runs += 1
            clean += status == "0"
            how.append(f"exit {status} ({'switched off' if asked == 'asked' else 'by itself'})")
        said = f": {', '.join(how)}" if how else ""
        if runs > 0 and runs == clean:
            say(f"{name}: {runs} run(s), every one exited cleanly{said}")
        elif runs == 0 and interrupted:
            say(f"{name}: not started before Ctrl-C")
        else:
            say(f"{name}: {runs} run(s), {clean} clean{said}")
            clean_everywhere = False
    return clean_everywhere
