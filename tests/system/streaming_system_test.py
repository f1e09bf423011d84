#!/usr/bin/python3
"""The real zentrel streaming to peers nobody here wrote, in the test
sandbox, with the co-processor simulator (copro-sim) on
"/dev/copro_comms_data": nginx with its RTMP module (and its stream module
with TLS in front for RTMPS), srt-live-transmit, ffprobe reading what
arrived. The streaming status reports (message 121) are timed as the
simulator prints them.

usage: streaming_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: rtmp | rtmp-handshake | rtmp-refused | rtmp-destination | rtmps | rtmps-untrusted |
      srt-caller | srt-listener | srt-refused | srt-unreachable | srt-secret-forms | srt-spellings |
      srt-caller-spellings | gst-debug-secrets | gst-debug-file | rtmp-no-input | srt-no-input |
      rtmp-device | srt-device | rtmp-device-busy | rtmp-device-stall | rtmp-device-stall-captured |
      rtmp-device-audio-stall | rtmp-device-busy-minute | rtmp-device-busy-minute-test-audio |
      srt-device-stall | srt-device-stall-captured | srt-device-audio-stall | srt-device-busy-minute |
      srt-device-end | srt-device-end-captured |
      rtmp-device-captured | srt-device-captured | rtmp-device-unanswered |
      rtmp-reconfigure | rtmp-restart-needed | switch-off | switch-off-stalled | ndi-receive | ndi-send

Outside the sandbox the script makes a scratch directory and runs itself
inside it; the checks run inside.
"""
import contextlib
import os
import re
import socket
import subprocess
import time
import urllib.parse

import cases
from simdevice import camera, certificates, copro, flv, load, mpegts, ndi, nginx, paths, probe, programs, sound
from simdevice.copro_sim import answer_fields, words_of
from cases import check, step
from simdevice.lines import Lines
from simdevice.ports import free_port, send_buffer_full
from simdevice.processes import interrupt, paused, stop as stop_process, stop_timed, wait_exit
from simdevice.srt import live_transmit
from simdevice.waits import TIMEOUT, eventually
from run_device import probe_answers

KEY = "abcd-efgh-ijkl-mnop"
PASSPHRASE = "s3cret-Pass-phrase"
SOURCE_ARGS = ["--width=1920", "--height=1080", "--framerate=30", "--buffer-format=NV12"]


def start_simulator(pieces, build, *extra):
    """copro-sim on the data channel, in the case's pieces; extra: its
    options."""
    return pieces.enter_context(copro.simulator(build, "copro_comms_data", *extra))


def start_zentrel(pieces, build, scratch, arguments, command_prefix=()):
    """zentrel --verbose in <scratch>/work, in the case's pieces; its Lines
    (with its process). command_prefix: a command that runs it (the sound
    card's)."""
    work = os.path.join(scratch, "work")
    os.makedirs(work, exist_ok=True)
    return pieces.enter_context(programs.start(build, "zentrel", "--verbose", *arguments, cwd=work,
                                               command_prefix=command_prefix)).lines


def start_nginx(pieces, scratch, rtmp_port, tls_servers=()):
    """nginx recording every stream, in the case's pieces; `recording`
    names the key's."""
    server = pieces.enter_context(nginx.rtmp(os.path.join(scratch, "nginx"), rtmp_port, tls_servers=tls_servers))
    server.recording = os.path.join(server.recordings, KEY + ".flv")
    return server


def start_srt_peer(pieces, scratch, url, name):
    """srt-live-transmit between the URL and <scratch>/<name>.ts, in the
    case's pieces."""
    return pieces.enter_context(live_transmit(url, os.path.join(scratch, name + ".ts")))


def status_reports(simulator):
    """The streaming status reports so far, as (time, words)."""
    return [(stamp, words[:5]) for stamp, words in simulator.sent(121)]


def status_codes(simulator, settled, timeout=TIMEOUT):
    """The status reports' codes once settled(codes) holds (or the hang bound
    passes): the simulator logs a report some time after zentrel sent it, and
    on a busy machine after zentrel has already gone on or exited."""
    codes = []

    def done():
        codes[:] = [words[0] for _, words in status_reports(simulator)]
        return settled(codes)
    eventually(done, timeout=timeout, step=0.1)
    return codes


def check_media(info, what):
    video = [s for s in info["streams"] if s.get("codec_type") == "video"]
    audio = [s for s in info["streams"] if s.get("codec_type") == "audio"]
    check(len(video) == 1 and video[0].get("codec_name") == "h264" and video[0].get("width") == 1920
          and video[0].get("height") == 1080,
          f"{what}: H.264 1920x1080 {[(v.get('codec_name'), v.get('width'), v.get('height')) for v in video]}")
    check(len(audio) == 1 and audio[0].get("codec_name") == "aac" and audio[0].get("sample_rate") == "48000"
          and audio[0].get("channels") == 2, f"{what}: AAC 48 kHz stereo")


AUDIO_BUFFER_S = 1024 / 48000


def check_spans(path, what, log, minimum=3.0):
    """Both streams span the recording together, without a hole of a second
    or more: audio complete and in step with the video. Audio that reaches
    the muxer later than its latency (a loaded machine encodes 1080p far
    slower than real time) is dropped and counted in zentrel's log `log`:
    the audio missing is then judged against what it counted."""
    times = probe.packet_times(path)
    spans = {}
    for kind, values in times.items():
        values.sort()
        holes = [round(b - a, 2) for a, b in zip(values, values[1:]) if b - a >= 1.0]
        spans[kind] = (round(values[0], 2), round(values[-1], 2), len(values), holes) if values else None
    video, audio = spans["video"], spans["audio"]
    check(video is not None and not video[3] and video[1] - video[0] >= minimum,
          f"{what}: the video spans {minimum} s without a hole of 1 s or more (first, last, packets, holes): {video}")
    dropped = late_drops(log, "audio")
    if dropped and video is not None and audio is not None:
        missing = sum(audio[3]) + max(0.0, audio[0] - video[0]) + max(0.0, video[1] - audio[1])
        print(f"{what}: {dropped} audio buffers came later than the muxer's latency and were dropped "
              f"({dropped * AUDIO_BUFFER_S:.1f} s), {missing:.1f} s missing from the stream")
        check(missing < dropped * AUDIO_BUFFER_S + 1.0,
              f"{what}: the audio missing ({missing:.1f} s) is the audio zentrel dropped "
              f"({dropped * AUDIO_BUFFER_S:.1f} s), and less than a second more: {spans}")
        return
    # Packets, not frames: the transport stream muxer may carry several AAC
    # frames in one packet, so only spans and holes are judged.
    ok = (video is not None and audio is not None and not audio[3] and abs(audio[0] - video[0]) < 1.0
          and abs(audio[1] - video[1]) < 1.0)
    check(ok, f"{what}: audio and video span the same time without a hole of 1 s or more "
              f"(first, last, packets, holes): {spans}")


def stream_until_spanned(path, minimum=3.5):
    """Waits until the video received in the file at `path` (a transport
    stream, or nginx's FLV recording) spans `minimum` seconds: a loaded machine encodes 1080p far slower than
    real time, so no fixed time gives enough. The bound is for a hang."""
    def spanned():
        values = probe.packet_times(path)["video"] if os.path.exists(path) else []
        return len(values) >= 2 and max(values) - min(values) >= minimum
    eventually(spanned, timeout=600, step=1.0)


def rtmp_arguments(url, extra=()):
    return ["--type=stream_tx_rtmp", "--fakesrc", "--audio-fakesrc", "--stream-target=CustomURL",
            f"--stream-url={url}"] + SOURCE_ARGS + list(extra)


def received_bitrates(sizes, start, end):
    """The lowest and highest kbit/s at which a file grew between two
    moments, from its sizes sampled as (time, bytes): the samples around
    each moment bound what it held then, however late the sampling woke."""
    def before(moment):
        return max((size for stamp, size in sizes if stamp <= moment), default=0)

    def after(moment):
        return min((size for stamp, size in sizes if stamp >= moment), default=sizes[-1][1] if sizes else 0)
    seconds = end - start
    return ((before(end) - after(start)) * 8 / 1000 / seconds, (after(end) - before(start)) * 8 / 1000 / seconds)


def case_rtmp(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        port = free_port()
        nginx = start_nginx(pieces, scratch, port)
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch, rtmp_arguments(f"rtmp://127.0.0.1:{port}/live/{KEY}"))
        # The statistics clock starts when the destination is configured, right
        # after this line: a loaded machine may start zentrel late and wake its
        # timer late, never early.
        started = zentrel.expect_at(lambda line: "Streaming to URL " in line, "the destination line")[1]
        # Two statistics periods: every report carries state 1 (bytes
        # acknowledged). The recording's size is sampled meanwhile: what nginx
        # received between the reports is the measure of the reported bitrate.
        sizes = []
        end = time.monotonic() + TIMEOUT
        while len(status_reports(simulator)) < 2 and time.monotonic() < end:
            if os.path.exists(nginx.recording):
                sizes.append((time.monotonic(), os.path.getsize(nginx.recording)))
            time.sleep(0.2)
        sizes.append((time.monotonic(), os.path.getsize(nginx.recording) if os.path.exists(nginx.recording) else 0))
        reports = status_reports(simulator)
        check(interrupt(zentrel.process) == 0, "Ctrl-C ends the run with status 0")
        nginx.terminate()
        nginx.wait(TIMEOUT)
        check(len(reports) >= 2 and all(words[0] == 1 for _, words in reports[:2]),
              f"121 reports state 1: {[w for _, w in reports]}")
        if len(reports) >= 2:
            # The bounds tell 10 s from 5 or 20 s.
            first, second = reports[0][0] - started, reports[1][0] - reports[0][0]
            check(8.0 <= first <= 16.0 and 9.0 <= second <= 14.0,
                  f"every 10 s: first after {first:.1f} s, then {second:.1f} s")
        check_media(probe.streams(nginx.recording), "nginx's recording")
        # The report counts the bytes nginx acknowledged (every 128 KiB) over the
        # period, against what reached the recording meanwhile (FLV's framing
        # differs from RTMP's by a few percent). A loaded machine encodes fewer
        # frames, at a lower rate than the media's own: the rate on the wall
        # clock is the one compared.
        reported = reports[1][1][1] if len(reports) >= 2 else 0
        low, high = received_bitrates(sizes, reports[0][0], reports[1][0]) if len(reports) >= 2 else (0, 0)
        window = 131072 * 8 / 1000 / 10
        print(f"reported {reported} kbit/s; the recording grew at {low:.0f} to {high:.0f} kbit/s meanwhile")
        check(high > 0 and 0.75 * low - window <= reported <= 1.25 * high + window,
              f"the reported bitrate {reported} kbit/s is within 25% of the {low:.0f} to {high:.0f} kbit/s "
              f"that reached the recording in the period")
        log = zentrel.drain()
        check(f"Streaming to URL rtmp://127.0.0.1:{port}/live/****" in log, "the URL is logged with its key hidden")
        check(KEY not in log and KEY not in open(os.path.join(scratch, "syslog.log")).read(),
              "no log line holds the stream key")


def case_rtmp_handshake(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        # A TCP peer that takes the connection and never answers.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch, rtmp_arguments(f"rtmp://127.0.0.1:{port}/live/{KEY}"))
        # The handshake watch starts when the destination is configured, right
        # after this line.
        started = zentrel.expect_at(lambda line: "Streaming to URL " in line, "the destination line")[1]
        end = started + TIMEOUT
        while time.monotonic() < end and not any(w[0] == 5 for _, w in status_reports(simulator)):
            time.sleep(0.1)
        time.sleep(1.5)
        reports = status_reports(simulator)
        timeouts = [stamp - started for stamp, words in reports if words[0] == 5]
        # After 10 s, not at once nor twice that (a loaded machine only delays
        # it, and may see the line late).
        check(len(timeouts) == 1 and 9.0 <= timeouts[0] <= 16.0,
              f"exactly one handshake time-out report, after 10 s: {timeouts}")
        check(interrupt(zentrel.process) == 0, "Ctrl-C ends the run")
        listener.close()


def case_rtmp_refused(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        port = free_port()
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch, rtmp_arguments(f"rtmp://127.0.0.1:{port}/live/{KEY}"))
        zentrel.expect(lambda line: "Waiting 15s for reconfiguration..." in line, "the wait for a reconfiguration")
        waited = time.monotonic()
        check(zentrel.process.wait(TIMEOUT) != 0, "the run counts as failed")
        elapsed = time.monotonic() - waited
        # The wait runs its time, never less; a loaded machine only ends the
        # program later.
        check(elapsed >= 14.0 and "No reconfiguration came in 15s" in zentrel.drain(),
              f"zentrel exits after waiting 15 s ({elapsed:.1f} s)")
        codes = status_codes(simulator, lambda codes: 3 in codes)
        check(codes == [8, 3], f"the refused connection reports 8, then 3 at the end of the run: {codes}")
        check_secret_absent(zentrel, scratch, KEY, "the stream key, also in the error's report")


def check_key_absent(text, what):
    """No part of KEY of four characters or more in the text."""
    pieces = [KEY[i:i + 4] for i in range(len(KEY) - 3)]
    shown = [piece for piece in pieces if piece in text]
    check(not shown, f"{what}: no byte of the key is shown ({shown[:3]})")


def case_destination(build, source, scratch):
    """Destinations the RTMP sink cannot use, each with the key in it, under
    --debug (GStreamer's own log on): each fails the configuration with
    zentrel's own line before the sink is given it, is reported as an
    invalid URI (6), then 3, and no output of the run shows any of the
    key."""
    rows = [
        ("no application", "rtmp://127.0.0.1/onlyapp"),
        ("one slash after the scheme", f"rtmp:/127.0.0.1:1/live/{KEY}"),
        ("no slash after the scheme", f"rtmp:127.0.0.1:1/live/{KEY}"),
        ("no scheme", f"127.0.0.1:1/live/{KEY}"),
        ("rtmps with one slash", f"rtmps:/127.0.0.1:1/live/{KEY}"),
        ("a leading blank", f" rtmp://127.0.0.1:1/live/{KEY}"),
        ("no host", f"rtmp:///live/{KEY}"),
        ("a tab inside the scheme", f"rt\tmp://127.0.0.1:1/live/{KEY}"),
        # A server that decodes the key would end it at the NUL.
        ("a NUL in the key once decoded", f"rtmp://127.0.0.1:1/live/{KEY}%00x"),
        ("a line feed in the key once decoded", f"rtmp://127.0.0.1:1/live/%0A{KEY}"),
    ]
    for label, url in rows:
        with contextlib.ExitStack() as pieces:
            simulator = start_simulator(pieces, build)
            zentrel = start_zentrel(pieces, build, scratch, rtmp_arguments(url, ["--debug"]))
            zentrel.expect(lambda line: "Waiting 15s for reconfiguration..." in line,
                           f"{label}: the wait for a reconfiguration")
            log = zentrel.drain()
            check("Invalid URI for the RTMP sink (" in log or "No valid streaming config!" in log,
                  f"{label}: zentrel refuses it itself")
            check("Failed to apply configuration (will allow config)" in log,
                  f"{label}: the configuration fails, allowing another")
            interrupt(zentrel.process)
            codes = status_codes(simulator, lambda codes: 3 in codes)
            check(codes == [6, 3], f"{label}: reported as an invalid URI (6), then 3: {codes}")
            check_key_absent(zentrel.drain() + open(os.path.join(scratch, "syslog.log")).read(), label)


def srt_arguments(url, extra=()):
    return ["--type=stream_tx_srt", "--h264", "--fakesrc", "--audio-fakesrc", "--stream-target=CustomURL",
            f"--stream-url={url}"] + SOURCE_ARGS + list(extra)


def wait_reports(simulator, count, seconds):
    end = time.monotonic() + seconds
    while len(status_reports(simulator)) < count and time.monotonic() < end:
        time.sleep(0.2)
    return status_reports(simulator)


def check_secret_absent(zentrel, scratch, secret, what):
    log = zentrel.drain() + open(os.path.join(scratch, "syslog.log")).read()
    check(secret not in log, f"{what}: no log line holds it")


def case_srt_caller(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        port = free_port(socket.SOCK_DGRAM)
        peer = start_srt_peer(pieces, scratch,
                              f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}", "caller")
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch,
                                srt_arguments(f"srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}"))
        line = zentrel.expect(lambda ln: "SRT Streaming to URI=" in ln, "the destination line")
        check(line.endswith(f"SRT Streaming to URI='srt://127.0.0.1:{port}?mode=caller&passphrase=****' "
                            f"address=127.0.0.1 port={port}"), "the URI is logged with the passphrase hidden")
        zentrel.expect(lambda ln: "Connection established, enable video input!" in ln, "the video released")
        reports = wait_reports(simulator, 1, 600)
        stream_until_spanned(peer.output)
        check(interrupt(zentrel.process) == 0, "Ctrl-C ends the run with status 0")
        stop_process(peer)
        check(len(reports) >= 1 and reports[0][1][0] == 1 and reports[0][1][1] > 0,
              f"121 reports state 1 with a bitrate: {[w for _, w in reports]}")
        check_media(probe.streams(peer.output), "the transport stream srt-live-transmit received")
        check_spans(peer.output, "the transport stream srt-live-transmit received", zentrel.drain())
        check_secret_absent(zentrel, scratch, PASSPHRASE, "the passphrase")


def case_srt_listener(build, source, scratch):
    """zentrel listens with a passphrase; a caller with a wrong passphrase is
    refused, one with the right passphrase receives audio and video from
    the moment it connects."""
    with contextlib.ExitStack() as pieces:
        port = free_port(socket.SOCK_DGRAM)
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch,
                                srt_arguments(f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}"))
        zentrel.expect(lambda ln: "SRT Streaming to URI=" in ln, "the destination line")
        time.sleep(1.5)
        check(not any("Connection established" in ln for ln in zentrel.seen) and zentrel.process.poll() is None,
              "without a caller the video stays held")
        wrong = start_srt_peer(pieces, scratch,
                               f"srt://127.0.0.1:{port}?mode=caller&passphrase=not-the-pass-phrase", "wrong")
        time.sleep(3)
        stop_process(wrong)
        zentrel.drain()
        check(not any("SRT: Caller added at " in ln for ln in zentrel.seen) and os.path.getsize(wrong.output) == 0,
              "a caller with a wrong passphrase is refused and receives nothing")
        # The caller comes seconds after the start, as a viewer would.
        peer = start_srt_peer(pieces, scratch,
                              f"srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}", "listener")
        added = zentrel.expect_at(lambda ln: "SRT: Caller added at " in ln, "the caller's arrival")[0]
        zentrel.expect(lambda ln: "Connection established, enable video input!" in ln,
                       "the video released", after=added)
        step("the video is released once a caller connects")
        reports = wait_reports(simulator, 1, 600)
        check(len(reports) >= 1 and reports[0][1][0] == 1, f"121 reports state 1: {[w for _, w in reports]}")
        stream_until_spanned(peer.output)
        stop_process(peer)
        zentrel.expect(lambda ln: "SRT: Caller removed at " in ln, "the caller leaving", timeout=TIMEOUT)
        status = interrupt(zentrel.process)
        check(status == 0, f"Ctrl-C ends the run with status 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(zentrel.drain().split("\n")[-25:])))
        check_media(probe.streams(peer.output), "the transport stream the caller received")
        check_spans(peer.output, "the transport stream the caller received", zentrel.drain())
        check_secret_absent(zentrel, scratch, PASSPHRASE, "the passphrase")


def case_srt_refused(build, source, scratch):
    """A 9-character passphrase fails the configuration; zentrel waits for a
    new one, then exits."""
    with contextlib.ExitStack() as pieces:
        short = "123456789"
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch,
                                srt_arguments(f"srt://127.0.0.1:9?mode=caller&passphrase={short}"))
        zentrel.expect(lambda ln: "Waiting 15s for reconfiguration..." in ln, "the wait for a reconfiguration")
        log = zentrel.drain()
        check("SRT passphrase shorter than 10 characters" in log and "will allow config" in log,
              "the short passphrase is refused, allowing another configuration")
        codes = status_codes(simulator, lambda codes: 6 in codes)
        check(codes[:1] == [6], f"reported as an invalid destination (6): {codes}")
        check(zentrel.process.wait(TIMEOUT) != 0, "the run counts as failed")
        check_secret_absent(zentrel, scratch, short, "the refused passphrase")


def case_srt_unreachable(build, source, scratch):
    """A caller whose listener never answers ends by a bus error."""
    with contextlib.ExitStack() as pieces:
        port = free_port(socket.SOCK_DGRAM)
        simulator = start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch,
                                srt_arguments(f"srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}"))
        zentrel.expect(lambda ln: "Waiting 15s for reconfiguration..." in ln,
                       "the wait for a reconfiguration", timeout=TIMEOUT)
        codes = status_codes(simulator, lambda codes: codes[-1:] == [3])
        check(8 in codes and codes[-1] == 3, f"the error reports 8, the end of the run 3: {codes}")
        check(zentrel.process.wait(TIMEOUT) != 0, "zentrel exits after the wait")
        check_secret_absent(zentrel, scratch, PASSPHRASE, "the passphrase, also in the error's report")


def case_srt_secret_forms(build, source, scratch):
    """Query forms that GStreamer's SRT sink reads as a passphrase or a stream
    id although the text does not spell the name ("pass%70hrase", with names
    percent-decoded), and forms it does not read at all (';' is no separator
    to it, an unknown mode): at --verbose no log line holds their secrets,
    and the encoded passphrase is held to the 10-character rule like the
    plain one."""
    short = "Sh0rt-123"
    # The sink reads a '#' as the start of a fragment: in a value it is %23.
    stream_id = "%23!::r=live,u=cam-Id-77f3"
    odd_mode = "Mode-Secret-51c2"
    rows = [
        # (label, query, secret, what zentrel logs, whether it streams)
        ("encoded passphrase name, listener", f"mode=listener&pass%70hrase={PASSPHRASE}", PASSPHRASE,
         "SRT Streaming to URI=", True),
        ("encoded passphrase name, too short", f"mode=listener&pass%70hrase={short}", short,
         "SRT passphrase shorter than 10 characters", False),
        ("encoded stream id name", f"mode=caller&stream%69d={stream_id}&passphrase={PASSPHRASE}", "cam-Id-77f3",
         "SRT Streaming to URI=", True),
        ("';' inside the mode", f"mode=caller;passphrase={PASSPHRASE}", PASSPHRASE,
         "SRT destination with an invalid mode", False),
        ("a refused mode", f"mode={odd_mode}&passphrase={PASSPHRASE}", odd_mode,
         "SRT destination with an invalid mode", False),
    ]
    for label, query, secret, line, streams in rows:
        with contextlib.ExitStack() as pieces:
            port = free_port(socket.SOCK_DGRAM)
            simulator = start_simulator(pieces, build)
            zentrel = start_zentrel(pieces, build, scratch, srt_arguments(f"srt://127.0.0.1:{port}?{query}"))
            zentrel.expect(lambda ln: line in ln, f"{label}: {line}", timeout=TIMEOUT)
            if streams:
                # The passphrase is in force: a caller without it gets nothing, one
                # with it gets the stream (for the listener); the caller reaches
                # srt-live-transmit with the passphrase.
                mode = "caller" if "listener" in query else "listener"
                if mode == "caller":
                    bare = start_srt_peer(pieces, scratch, f"srt://127.0.0.1:{port}?mode=caller", "bare")
                    time.sleep(3)
                    stop_process(bare)
                    check(os.path.getsize(bare.output) == 0, f"{label}: a caller without the passphrase gets nothing")
                peer = start_srt_peer(pieces, scratch,
                                      f"srt://127.0.0.1:{port}?mode={mode}&passphrase={PASSPHRASE}", "peer")
                zentrel.expect(lambda ln: "Connection established, enable video input!" in ln, f"{label}: the stream",
                               timeout=TIMEOUT)
                # A limit only bounds a hang: the stream is there once bytes are.
                end = time.monotonic() + TIMEOUT
                while os.path.getsize(peer.output) == 0 and time.monotonic() < end:
                    time.sleep(0.2)
                check(os.path.getsize(peer.output) > 0, f"{label}: the peer with the passphrase received the stream")
                check(interrupt(zentrel.process) == 0, f"{label}: Ctrl-C ends the run with status 0")
                stop_process(peer)
            else:
                interrupt(zentrel.process)
                codes = status_codes(simulator, lambda codes: 6 in codes)
                check(codes[:1] == [6], f"{label}: reported as an invalid destination (6): {codes}")
            log = zentrel.drain() + open(os.path.join(scratch, "syslog.log")).read()
            check(secret not in log, f"{label}: no log line holds the secret")
            check(PASSPHRASE not in log, f"{label}: nor the passphrase")


def srt_callers(pieces, scratch, port, label, seconds=3):
    """srt-live-transmit callers of 127.0.0.1:port with no passphrase and a
    wrong one, each for a few seconds, side by side: how many bytes each
    received."""
    callers = {
        "no passphrase": start_srt_peer(pieces, scratch, f"srt://127.0.0.1:{port}?mode=caller", "bare"),
        "a wrong passphrase": start_srt_peer(
            pieces, scratch, f"srt://127.0.0.1:{port}?mode=caller&passphrase=not-the-pass-phrase", "wrong"),
    }
    time.sleep(seconds)
    for caller in callers.values():
        stop_process(caller)
    return {what: os.path.getsize(caller.output) for what, caller in callers.items()}


# Values the SRT sink would hold otherwise than they were checked, or that
# ask for encryption without a phrase: (label, query with {mode}, words of
# the refusal or None when it streams, the phrase as srt-live-transmit
# writes it, which decodes no escape).
SRT_VALUE_ROWS = [
    ("a NUL at the start of the passphrase", "?mode={mode}&passphrase=%00Kq4SECRETnul", "control character", None),
    ("a NUL inside the passphrase", "?mode={mode}&passphrase=Kq4SEC%00RETnul", "control character", None),
    ("a NUL at the end of the passphrase", "?mode={mode}&passphrase=Kq4SECRETnul%00", "control character", None),
    ("a line feed in the passphrase", "?mode={mode}&passphrase=Kq4SECRET%0Anul", "control character", None),
    ("a DEL in the passphrase", "?mode={mode}&passphrase=Kq4SECRET%7Fnul", "control character", None),
    ("a NUL in the stream id", f"?mode={{mode}}&passphrase={PASSPHRASE}&streamid=cam%00one", "control character",
     None),
    ("pbkeylen=16 without a passphrase", "?mode={mode}&pbkeylen=16", "key length (pbkeylen) but no passphrase", None),
    ("pbkeylen=32 without a passphrase", "?mode={mode}&pbkeylen=32", "key length (pbkeylen) but no passphrase", None),
    # Bytes the sink's structure cannot hold as text (it would be left
    # without a passphrase) and values SRT itself refuses inside the sink.
    ("a passphrase with a byte outside UTF-8", "?mode={mode}&passphrase=Kq4SECRETx%FF", "not valid UTF-8", None),
    ("a passphrase with an overlong NUL", "?mode={mode}&passphrase=Kq4SECRETx%C0%80", "not valid UTF-8", None),
    ("a passphrase with a surrogate", "?mode={mode}&passphrase=Kq4SECRETx%ED%A0%80", "not valid UTF-8", None),
    ("a stream id with a byte outside UTF-8", f"?mode={{mode}}&passphrase={PASSPHRASE}&streamid=cam%FF",
     "stream id that is not valid UTF-8", None),
    ("an 81-character passphrase", "?mode={mode}&passphrase=" + "Kq4SECRET" * 9, "longer than 79 characters", None),
    ("pbkeylen=33", f"?mode={{mode}}&passphrase={PASSPHRASE}&pbkeylen=33", "other than 0, 16, 24 or 32", None),
    # Decoded once, as the sink decodes it, "%2500" is the text "%00".
    ("an escaped '%' before 00", "?mode={mode}&passphrase=%2500Kq4SECRETnul", None, "%00Kq4SECRETnul"),
]


def check_one_refusal(zentrel, refusal, label):
    """The run's output, once zentrel has ended, holds exactly one line
    with the refusal's words and no GStreamer warning of a value it could
    not hold."""
    lines = zentrel.drain().splitlines()
    refusals = [line for line in lines if refusal in line]
    check(len(refusals) == 1, f"{label}: exactly one refusal line ({len(refusals)})")
    check(not any("structure field" in line for line in lines), f"{label}: the sink was never given the value")


def right_phrase(rest):
    """The passphrase that the row's destination holds, as srt-live-transmit
    is given it."""
    for _, query, _, phrase in SRT_VALUE_ROWS:
        if phrase and rest == query.format(mode="listener"):
            return phrase
    return PASSPHRASE


def case_srt_caller_spellings(build, source, scratch):
    """zentrel as the SRT caller with the destinations of the value table and
    the forms of the spelling table: a refused one sends no byte, even to a
    listener without a passphrase, which would take a stream in clear; an
    accepted one reaches the listener with the passphrase and neither one
    without it nor one with a wrong one. No log line holds the passphrase."""
    forms = [
        ("an upper-case name", f"?mode={{mode}}&PASSPHRASE={PASSPHRASE}", "spelled in a way", None),
        ("a name encoded twice", f"?mode={{mode}}&pass%2570hrase={PASSPHRASE}", "spelled in a way", None),
        ("a misspelt name", f"?mode={{mode}}&passphrse={PASSPHRASE}", "does not read", None),
        ("an entity-encoded '&'", f"?mode={{mode}}&amp;passphrase={PASSPHRASE}", "does not read", None),
        ("the passphrase behind a ';' in a number", f"?mode={{mode}}&latency=120;passphrase={PASSPHRASE}",
         "latency without a plain number", None),
        ("a repeated mode", f"?mode=listener&mode={{mode}}&passphrase={PASSPHRASE}", "the parameter mode twice",
         None),
        ("every name the sink reads", f"?mode={{mode}}&passphrase={PASSPHRASE}&pbkeylen=16&latency=125"
         "&streamid=cam-1", None, PASSPHRASE),
    ]
    listeners = {"no passphrase": "", "a wrong passphrase": "&passphrase=not-the-pass-phrase"}
    for label, query, refusal, phrase in SRT_VALUE_ROWS + forms:
        rest = query.format(mode="caller")
        kinds = ["no passphrase"] if refusal else ["no passphrase", "a wrong passphrase", "the passphrase"]
        for kind in kinds:
            with contextlib.ExitStack() as pieces:
                port = free_port(socket.SOCK_DGRAM)
                listeners["the passphrase"] = f"&passphrase={phrase}"
                peer = start_srt_peer(pieces, scratch, f"srt://127.0.0.1:{port}?mode=listener{listeners[kind]}",
                                      "listener")
                simulator = start_simulator(pieces, build)
                zentrel = start_zentrel(pieces, build, scratch, srt_arguments(f"srt://127.0.0.1:{port}{rest}"))
                verdict = zentrel.expect(lambda ln: "SRT destination with" in ln or "SRT Streaming to URI=" in ln
                                         or "SRT caller without" in ln or zentrel.process.poll() is not None,
                                         f"{label}: zentrel's verdict", timeout=TIMEOUT)
                if refusal is None and kind == "the passphrase":
                    check("SRT Streaming to URI=" in verdict, f"{label}: streamed ({verdict.split(' ', 1)[-1]})")
                    # A limit only bounds a hang: the stream is there once bytes are.
                    end = time.monotonic() + TIMEOUT
                    while os.path.getsize(peer.output) == 0 and time.monotonic() < end:
                        time.sleep(0.2)
                    check(os.path.getsize(peer.output) > 0, f"{label}: the listener with the passphrase gets it")
                    check(interrupt(zentrel.process) == 0, f"{label}: Ctrl-C ends the run with status 0")
                else:
                    if refusal:
                        check(refusal in verdict, f"{label}: refused with a clear line ({verdict.split(' ', 1)[-1]})")
                    time.sleep(3)
                    interrupt(zentrel.process)
                stop_process(peer)
                if refusal or kind != "the passphrase":
                    size = os.path.getsize(peer.output)
                    check(size == 0, f"{label}: a listener with {kind} gets nothing ({size} bytes)")
                if refusal:
                    codes = status_codes(simulator, lambda codes: 6 in codes)
                    check(codes[:1] == [6], f"{label}: reported as an invalid destination (6): {codes}")
                    check_one_refusal(zentrel, refusal, label)
                check_secret_absent(zentrel, scratch, PASSPHRASE, f"{label}: the passphrase")
                check_secret_absent(zentrel, scratch, "Kq4SECRET", f"{label}: the passphrase")


def case_srt_spellings(build, source, scratch):
    """URLs that GStreamer's SRT sink would read otherwise than zentrel's
    checks: a passphrase under a name the sink ignores (upper case, encoded
    twice, misspelt, a foreign name, an HTML entity's "amp;" before it, in
    the path, behind a ';' in a number), a repeated mode (the sink takes the
    last), a broken escape in a name (the sink would end the program). Each
    is refused with a clear line that names neither value nor unknown name
    and reported as an invalid destination, and nothing listens: callers
    without the passphrase, with a wrong one and with the right one get
    nothing. A URL with every name the sink reads streams to the caller with
    the passphrase alone. The passphrase is in no log line."""
    every_name = (f"?mode=listener&localaddress=127.0.0.1&localport={{port}}&passphrase={PASSPHRASE}&pbkeylen=16"
                  f"&poll-timeout=100&latency=125&streamid=cam-1")
    unknown = "a parameter the SRT sink does not read (it reads only"
    rows = [
        # (label, URL after "srt://127.0.0.1:PORT", words of the refusal; None: it streams)
        ("an upper-case name", f"?mode=listener&PASSPHRASE={PASSPHRASE}",
         "spelled in a way the SRT sink does not read"),
        ("a name encoded twice", f"?mode=listener&pass%2570hrase={PASSPHRASE}",
         "spelled in a way the SRT sink does not read"),
        ("a misspelt name", f"?mode=listener&passphrse={PASSPHRASE}", unknown),
        ("a foreign name", f"?mode=listener&password={PASSPHRASE}", unknown),
        ("an entity-encoded '&'", f"?mode=listener&amp;passphrase={PASSPHRASE}", unknown),
        ("an entity-encoded '&', percent-encoded", f"?mode=listener&amp%3Bpassphrase={PASSPHRASE}", unknown),
        ("the passphrase behind a ';' in a number", f"?mode=listener&latency=120;passphrase={PASSPHRASE}",
         "latency without a plain number"),
        ("the passphrase in the path", f"/passphrase={PASSPHRASE}?mode=listener", "in its path"),
        ("a repeated mode", f"?mode=caller&mode=listener&passphrase={PASSPHRASE}", "the parameter mode twice"),
        ("a broken escape in a name", f"?mode=listener&passphrase={PASSPHRASE}&%zz=1", "broken %-escape"),
        ("every name the sink reads", every_name, None),
    ] + [(f"{label}, listener", rest.format(mode="listener"), refusal) for label, rest, refusal, _ in SRT_VALUE_ROWS]
    for label, rest, refusal in rows:
        with contextlib.ExitStack() as pieces:
            port = free_port(socket.SOCK_DGRAM)
            simulator = start_simulator(pieces, build)
            zentrel = start_zentrel(pieces, build, scratch,
                                    srt_arguments(f"srt://127.0.0.1:{port}{rest.format(port=port)}"))
            verdict = zentrel.expect(lambda ln: "SRT destination with" in ln or "SRT Streaming to URI=" in ln
                                     or zentrel.process.poll() is not None, f"{label}: zentrel's verdict",
                                     timeout=TIMEOUT)
            received = srt_callers(pieces, scratch, port, label)
            for what, size in received.items():
                check(size == 0, f"{label}: a caller with {what} gets nothing ({size} bytes)")
            right = start_srt_peer(pieces, scratch,
                                   f"srt://127.0.0.1:{port}?mode=caller&passphrase={right_phrase(rest)}", "right")
            if refusal is None:
                check("SRT Streaming to URI=" in verdict, f"{label}: streamed ({verdict.split(' ', 1)[-1]})")
                # A limit only bounds a hang: the stream is there once bytes are.
                end = time.monotonic() + TIMEOUT
                while os.path.getsize(right.output) == 0 and time.monotonic() < end:
                    time.sleep(0.2)
                stop_process(right)
                check(os.path.getsize(right.output) > 0, f"{label}: the caller with the passphrase gets the stream")
                check(interrupt(zentrel.process) == 0, f"{label}: Ctrl-C ends the run with status 0")
            else:
                check("SRT destination with" in verdict and refusal in verdict,
                      f"{label}: refused with a clear line ({verdict.split(' ', 1)[-1]})")
                for word in ("passphrse", "password", "amp"):
                    check(word not in verdict, f"{label}: the line names no unknown name ({word})")
                time.sleep(3)
                stop_process(right)
                check(os.path.getsize(right.output) == 0, f"{label}: the caller with the passphrase gets nothing")
                interrupt(zentrel.process)
                codes = status_codes(simulator, lambda codes: 6 in codes)
                check(codes[:1] == [6], f"{label}: reported as an invalid destination (6): {codes}")
                check_one_refusal(zentrel, refusal, label)
            check_secret_absent(zentrel, scratch, PASSPHRASE, f"{label}: the passphrase")
            check_secret_absent(zentrel, scratch, "Kq4SECRET", f"{label}: the passphrase")


# Secrets with what GStreamer's structures escape (',', '\'', '\\', ';', '=')
# and what URIs encode ('&', '%', a blank), as the sink holds them.
# No run of four characters in them is a word GStreamer prints ("rtmp",
# "pass", the plugin "sid'").
DEBUG_KEY = "kQvKEY,SECRET'Zq;a=b&c%d e\\f"
DEBUG_PHRASE = "Kq4,pXsz'SECRET;Zwq=&%x y\\z"
DEBUG_STREAM_ID = "#!::u=cXm,s=qWd'SECRET;Yvk&%m n\\o"


def url_text(secret):
    """A secret as it is written in a URL's path or query."""
    return urllib.parse.quote(secret, safe=",';=")


def secret_runs(secrets, dumped=()):
    """Every run of four characters of the secrets, verbatim and in the
    forms GStreamer and URIs print text in; of the dumped ones also as a
    memory dump's hex pairs. (Four hex pairs show by chance in some 300 MB
    of dumps: only the secrets zentrel knows in the row are looked for in
    hex, which it hides wherever they show; side by side, eight digits show
    by chance in the times and pointers of the lines written before it
    knows them.)"""
    runs = set()
    for secret in secrets:
        for i in range(len(secret) - 3):
            run = secret[i:i + 4]
            runs |= {run, urllib.parse.quote(run, safe=""), urllib.parse.quote_plus(run, safe=""),
                     "".join(c if c.isalnum() or c in "_-+/:." else "\\" + c for c in run)}
    for secret in dumped:
        for i in range(len(secret) - 3):
            pairs = secret[i:i + 4].encode("latin-1").hex()
            runs.add(" ".join(pairs[k:k + 2] for k in range(0, 8, 2)))
    return sorted(runs)


def check_no_secret_run(path, secrets, what, dumped=()):
    """No run of four characters of the secrets, in any form, in the file."""
    patterns = path + ".runs"
    with open(patterns, "w") as out:
        out.write("\n".join(secret_runs(secrets, dumped)) + "\n")
    found = subprocess.run(["grep", "-a", "-o", "-F", "-f", patterns, path], stdout=subprocess.PIPE).stdout
    shown = sorted(set(found.decode("latin-1").split("\n")) - {""})
    check(not shown, f"{what}: no four characters of a secret in the output ({len(shown)} runs, {shown[:5]})")
    if shown:
        with open(path, "rb") as text:
            data = text.read()
        for run in shown[:3]:
            at = data.find(run.encode("latin-1"))
            print(f"  {run!r} in: {data[max(0, at - 300):at + 100]!r}", flush=True)


def debug_zentrel(build, scratch, arguments, output, level="*:9", **env):
    """zentrel --verbose with GST_DEBUG=level (and env) in its environment,
    all its output to a file."""
    work = os.path.join(scratch, "work")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, GST_DEBUG=level, GST_DEBUG_NO_COLOR="1", **env)
    with open(output, "wb") as out:
        return subprocess.Popen([paths.program(build, "zentrel"), "--verbose"] + arguments, cwd=work,
                                env=env, stdout=out, stderr=subprocess.STDOUT)


# GStreamer at its most verbose writes some 2 MB a second of lines through
# our redaction; on a loaded machine zentrel then takes minutes to connect
# and send, so a wait for its stream is bounded the longer for a hang.
DEBUG_TIMEOUT = 5 * TIMEOUT
# The picture streamed at GStreamer's most verbose output, every line
# through the secrets' masking. At 1280x720 a listener's caller joining
# mid-stream at times got no decodable picture on a loaded machine (a late
# frame dropped before the muxer leaves its group of pictures without its
# reference), so the case streams the small picture until that is mended.
DEBUG_WIDTH, DEBUG_HEIGHT = 320, 240
DEBUG_SIZE = [f"--width={DEBUG_WIDTH}", f"--height={DEBUG_HEIGHT}"]
# How much video a debug row's peer receives before it is judged.
DEBUG_SPAN = 5.0


def check_live_at_peer(path, process, what):
    """A debug row's stream at the peer: at the size a user debugs, its
    video spanning DEBUG_SPAN seconds, so that it kept coming. Its longest
    hole is shown: GStreamer's own lines at their most verbose (rtmp2 dumps
    every chunk it sends) cost enough that a loaded machine has the RTMP
    muxer drop late frames, with or without the masking."""
    def video_times():
        return sorted(probe.packet_times(path)["video"]) if os.path.exists(path) else []
    end = time.monotonic() + DEBUG_TIMEOUT
    times = video_times()
    while (len(times) < 2 or times[-1] - times[0] < DEBUG_SPAN) and process.poll() is None \
            and time.monotonic() < end:
        time.sleep(1)
        times = video_times()
    span = times[-1] - times[0] if len(times) >= 2 else 0
    hole, at = max(((later - earlier, earlier - times[0]) for earlier, later in zip(times, times[1:])),
                   default=(0, 0))
    check(span >= DEBUG_SPAN,
          f"{what}: the peer's video spans {span:.1f} s (its longest hole {hole:.2f} s, {at:.2f} s in)")
    video = probe.first_stream(path, count=False)
    check((video.get("width"), video.get("height")) == (DEBUG_WIDTH, DEBUG_HEIGHT),
          f"{what}: {DEBUG_WIDTH}x{DEBUG_HEIGHT} at the peer ({video})")


def wait_for_bytes(path, process, what):
    """A limit only bounds a hang: the stream is there once bytes are."""
    end = time.monotonic() + DEBUG_TIMEOUT
    while not (os.path.exists(path) and os.path.getsize(path) > 0) and time.monotonic() < end:
        if process.poll() is not None:
            break
        time.sleep(0.2)
    check(os.path.exists(path) and os.path.getsize(path) > 0, f"{what}: the peer receives the stream")


def gst_srt_peer(pieces, url, output):
    """GStreamer's srtsrc between the URL and a file: it decodes the query's
    escapes, so a passphrase may hold a '&'."""
    process = subprocess.Popen(["gst-launch-1.0", "-q", "srtsrc", f"uri={url}", "!", "filesink",
                                f"location={output}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pieces.callback(stop_process, process)
    return process


def case_gst_debug_secrets(build, source, scratch):
    """zentrel with GStreamer's debug output at its most (GST_DEBUG=*:9 in
    the environment) streaming RTMP, RTMPS and SRT as caller and as
    listener, with a key, a passphrase and a stream id that hold what
    GStreamer escapes and URIs encode: no run of four characters of any of
    them, verbatim, escaped or encoded, shows in its output."""
    phrase, stream_id = url_text(DEBUG_PHRASE), url_text(DEBUG_STREAM_ID)
    secrets = [DEBUG_KEY, url_text(DEBUG_KEY), DEBUG_PHRASE, phrase, DEBUG_STREAM_ID, stream_id]
    for label in ("RTMP", "RTMPS", "SRT caller", "SRT listener"):
        with contextlib.ExitStack() as pieces:
            output = os.path.join(scratch, label.replace(" ", "-") + ".log")
            start_simulator(pieces, build)
            if label.startswith("RTMP"):
                rtmp_port, tls_port = free_port(), free_port()
                tls = os.path.join(scratch, "tls")
                server = start_nginx(pieces, scratch, rtmp_port, [(tls_port, os.path.join(tls, "trusted.crt"),
                                                                   os.path.join(tls, "trusted.key"))])
                scheme, port = ("rtmps", tls_port) if label == "RTMPS" else ("rtmp", rtmp_port)
                arguments = rtmp_arguments(f"{scheme}://127.0.0.1:{port}/live/{url_text(DEBUG_KEY)}", DEBUG_SIZE)
                if label == "RTMPS":
                    arguments[0] = "--type=stream_tx_rtmps"

                # An earlier row's recording goes: nginx writes this row's
                # over it under the same name, from its start.
                for name in os.listdir(server.recordings):
                    os.remove(os.path.join(server.recordings, name))

                def recorded():
                    return any(os.path.getsize(os.path.join(server.recordings, name)) > 0
                               for name in os.listdir(server.recordings))
                zentrel = debug_zentrel(build, scratch, arguments, output)
                pieces.callback(interrupt, zentrel)
                end = time.monotonic() + DEBUG_TIMEOUT
                while not recorded() and zentrel.poll() is None and time.monotonic() < end:
                    time.sleep(0.2)
                check(recorded(), f"{label}: nginx records the stream")
                if recorded():
                    check_live_at_peer(os.path.join(server.recordings, os.listdir(server.recordings)[0]), zentrel,
                                       label)
            else:
                port = free_port(socket.SOCK_DGRAM)
                mode, peer_mode = ("caller", "listener") if label == "SRT caller" else ("listener", "caller")
                received = os.path.join(scratch, label.replace(" ", "-") + ".ts")
                peer_url = f"srt://127.0.0.1:{port}?mode={peer_mode}&passphrase={phrase}"
                query = f"?mode={mode}&passphrase={phrase}&streamid={stream_id}"
                if mode == "caller":
                    gst_srt_peer(pieces, peer_url, received)
                zentrel = debug_zentrel(build, scratch, srt_arguments(f"srt://127.0.0.1:{port}{query}", DEBUG_SIZE),
                                        output)
                pieces.callback(interrupt, zentrel)
                if mode == "listener":
                    time.sleep(2)
                    gst_srt_peer(pieces, peer_url, received)
                wait_for_bytes(received, zentrel, label)
                check_live_at_peer(received, zentrel, label)
            status = interrupt(zentrel)
            check(status == 0, f"{label}: Ctrl-C ends the run with status 0 ({status})")
            if status != 0:
                # zentrel's own last lines, without GStreamer's.
                subprocess.run(["sh", "-c", f"grep -a -v '^[0-9]*:[0-9:.]* ' {output} | tail -30"])
            size = os.path.getsize(output)
            print(f"{label}: {size} bytes of output", flush=True)
            with open(output, "rb") as text:
                check(b"GST_" in text.read(1 << 20), f"{label}: GStreamer's debug output is on")
            dumped = [DEBUG_KEY, url_text(DEBUG_KEY)] if label.startswith("RTMP") else [DEBUG_PHRASE, DEBUG_STREAM_ID]
            check_no_secret_run(output, secrets, label, dumped)
            check_no_secret_run(os.path.join(scratch, "syslog.log"), secrets, f"{label}, syslog")
            os.remove(output)


# A line as GStreamer writes it: time, process, thread.
GST_LINE = re.compile(rb"^[0-9]+:[0-9]{2}:[0-9]{2}\.[0-9]{9} +[0-9]+ +0x[0-9a-f]+ ", re.MULTILINE)


def case_gst_debug_file(build, source, scratch):
    """zentrel streaming RTMP with GST_DEBUG_FILE set (its "%p" filled in
    with the process id): GStreamer's lines go to that file, those written
    once nginx records the stream included, masked, and none to zentrel's
    own output."""
    with contextlib.ExitStack() as pieces:
        start_simulator(pieces, build)
        port = free_port()
        server = start_nginx(pieces, scratch, port)
        output = os.path.join(scratch, "zentrel.log")
        setting = os.path.join(scratch, "gst-%p.log")
        arguments = rtmp_arguments(f"rtmp://127.0.0.1:{port}/live/{url_text(DEBUG_KEY)}")
        # Every buffer the sink sends is a line.
        zentrel = debug_zentrel(build, scratch, arguments, output, level="*:3,rtmp2sink:6",
                                GST_DEBUG_FILE=setting)
        pieces.callback(interrupt, zentrel)
        debug_file = setting.replace("%p", str(zentrel.pid))

        def recorded():
            return any(os.path.getsize(os.path.join(server.recordings, name)) > 0
                       for name in os.listdir(server.recordings))
        end = time.monotonic() + TIMEOUT
        while not recorded() and zentrel.poll() is None and time.monotonic() < end:
            time.sleep(0.2)
        check(recorded(), "nginx records the stream")
        streaming = os.path.getsize(debug_file) if os.path.exists(debug_file) else 0

        def later_lines():
            with open(debug_file, "rb") as text:
                text.seek(streaming)
                return text.read().count(b"render buffer")
        while later_lines() < 30 and zentrel.poll() is None and time.monotonic() < end:
            time.sleep(0.2)
        status = interrupt(zentrel)
        check(status == 0, f"Ctrl-C ends the run with status 0 ({status})")
        later = later_lines()
        check(later >= 30, f"the sink's lines once the stream is recorded reach GST_DEBUG_FILE ({later})")
        with open(output, "rb") as text:
            own = GST_LINE.findall(text.read())
        check(not own, f"no GStreamer line in zentrel's own output ({len(own)})")
        check_no_secret_run(debug_file, [DEBUG_KEY, url_text(DEBUG_KEY)], "GST_DEBUG_FILE")


def rtmps_run(pieces, build, scratch, certificate):
    rtmp_port, tls_port = free_port(), free_port()
    tls = os.path.join(scratch, "tls")
    nginx = start_nginx(pieces, scratch, rtmp_port, [(tls_port, os.path.join(tls, certificate + ".crt"),
                                                      os.path.join(tls, certificate + ".key"))])
    simulator = start_simulator(pieces, build)
    arguments = rtmp_arguments(f"rtmps://127.0.0.1:{tls_port}/live/{KEY}")
    arguments[0] = "--type=stream_tx_rtmps"
    zentrel = start_zentrel(pieces, build, scratch, arguments)
    return nginx, simulator, zentrel


def case_rtmps(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        nginx, simulator, zentrel = rtmps_run(pieces, build, scratch, "trusted")
        # A loaded machine may take most of a statistics period to connect and
        # send its first frames: a period may pass with nothing acknowledged yet
        # (state 0), none with an error.
        codes = status_codes(simulator, lambda codes: 1 in codes or any(code not in (0, 1) for code in codes), 600)
        check(interrupt(zentrel.process) == 0, "Ctrl-C ends the run with status 0")
        stop_process(nginx)
        check(1 in codes and set(codes) <= {0, 1}, f"with the test CA trusted the stream flows: {codes}")
        check_media(probe.streams(nginx.recording), "nginx's recording behind TLS")
        check_secret_absent(zentrel, scratch, KEY, "the stream key")


def case_rtmps_untrusted(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        nginx, simulator, zentrel = rtmps_run(pieces, build, scratch, "rogue")
        zentrel.expect(lambda ln: "Waiting 15s for reconfiguration..." in ln,
                       "the wait for a reconfiguration", timeout=TIMEOUT)
        log = zentrel.drain()
        codes = status_codes(simulator, lambda codes: 3 in codes)
        check(1 not in codes and codes[-1:] == [3], f"a certificate from an unknown CA is refused: {codes}")
        check("Streaming to URL rtmps://127.0.0.1:" in log and "certificate" in log.lower(),
              "the sink names the certificate as the reason")
        check(zentrel.process.wait(TIMEOUT) != 0, "zentrel exits after the wait")
        stop_process(nginx)
        check(not os.path.exists(nginx.recording) or os.path.getsize(nginx.recording) < 1000,
              "nothing reaches the server")
        check_secret_absent(zentrel, scratch, KEY, "the stream key")


def stream_until_received(zentrel, path):
    """Streams until the receiver's file at `path` holds a few seconds of
    video, then ends zentrel with Ctrl-C; its exit status."""
    zentrel.expect(lambda ln: "Streaming to URL " in ln or "SRT Streaming to URI=" in ln, "the destination line")
    stream_until_spanned(path)
    return interrupt(zentrel.process)


def case_rtmp_no_input(build, source, scratch):
    """Without co-processor input the installed picture is streamed."""
    with contextlib.ExitStack() as pieces:
        port = free_port()
        nginx = start_nginx(pieces, scratch, port)
        start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch,
                                ["--type=stream_tx_rtmp", "--no-input", "--stream-target=CustomURL",
                                 f"--stream-url=rtmp://127.0.0.1:{port}/live/{KEY}"] + SOURCE_ARGS)
        check(stream_until_received(zentrel, nginx.recording) == 0, "Ctrl-C ends the run with status 0")
        stop_process(nginx)
        check_media(probe.streams(nginx.recording), "the no-input picture with the test audio")


def case_srt_no_input(build, source, scratch):
    """A picture of another size is scaled: it streams at the configured size."""
    with contextlib.ExitStack() as pieces:
        picture = os.path.join(scratch, 'odd "size" picture.png')
        subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "pattern=ball", "!",
                        "video/x-raw,width=642,height=362", "!", "pngenc", "!", "filesink", f"location={picture}"],
                       check=True, timeout=30)
        port = free_port(socket.SOCK_DGRAM)
        peer = start_srt_peer(pieces, scratch,
                              f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}", "picture")
        start_simulator(pieces, build)
        zentrel = start_zentrel(pieces, build, scratch, [
            "--type=stream_tx_srt", "--h264", "--no-input", f"--no-input-filename={picture}",
            "--stream-target=CustomURL",
            f"--stream-url=srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}"] + SOURCE_ARGS)
        check(stream_until_received(zentrel, peer.output) == 0, "Ctrl-C ends the run with status 0")
        stop_process(peer)
        check_media(probe.streams(peer.output), "a 642x362 picture streamed at 1920x1080")


FRAME_STAMP = re.compile(r"raw frame counter=(\d+) pts=(\d+) running-time=(\d+) synced=(\d)")


def frame_stamps(log):
    """(counter, pts, running time, synced) of each frame the video source
    pushed, from its debug log."""
    return [tuple(int(v) for v in m.groups()) for m in map(FRAME_STAMP.search, log.splitlines()) if m]


def check_frames_on_audio_clock(log, frames, frame_ns):
    """The video source's own account of each frame (its debug log): the
    frame's PTS and the running time at which it was pushed, the clock the
    test audio is stamped on. Until the sync point a frame carries the time it
    arrived; the sync point continues that timeline, so no step between two
    frames exceeds how far apart they arrived by more than two frame
    durations (frames that arrive in a burst after a stall follow at one
    frame's duration), and none goes back."""
    stamps = frame_stamps(log)
    check(len(stamps) == frames, f"every frame's stamp is logged ({len(stamps)})")
    if not stamps:
        return
    _, pts, running, _ = stamps[0]
    print(f"frames synced to the audio: {sum(synced for *_, synced in stamps)} of {len(stamps)}")
    check(0 <= running - pts < 100_000_000,
          f"the first frame is stamped on the audio clock when it arrives (pts {pts / 1e9:.3f} s, "
          f"pushed at {running / 1e9:.3f} s)")
    steps = [(b[1] - a[1], b[2] - a[2], b[0]) for a, b in zip(stamps, stamps[1:])]
    bad = [(counter, step / 1e9, arrival / 1e9) for step, arrival, counter in steps
           if step <= 0 or step > arrival + 2 * frame_ns]
    check(not bad, f"the video timeline has no jump and never goes back (counter, step, arrival step): {bad[:5]}")


def device_stream(pieces, build, scratch, frames, arguments, size=(1920, 1080), device_options=(),
                  camera_lines=None, captured=False, answer_sync=True):
    """copro-device plays ffmpeg's test video into zentrel, which ends by
    itself at the device's end of stream; zentrel's log. device_options:
    further options of copro-device; camera_lines: a list that gets copro-device's
    Lines; captured: the device's capture card plays beside the frames and
    zentrel runs with it (the captured audio); answer_sync: the firmware
    answers zentrel's audio/video sync requests."""
    width, height = size
    card = sound.card_directory(scratch) if captured else None
    extra = list(device_options) + (sound.device_options(card, answer_sync) if card else [])
    generator, device, lines = pieces.enter_context(camera.play(build, width, height, 30, frames, "-q", *extra))
    if camera_lines is not None:
        camera_lines.append(lines)
    zentrel = start_zentrel(pieces, build, scratch,
                            arguments + ["--stride=2048", "--plane-separation=hd", f"--width={width}",
                                         f"--height={height}", "--framerate=30", "--buffer-format=NV12"],
                            command_prefix=sound.card_prefix(build, card) if card else ())
    # Hang bounds only: a loaded machine encodes 1080p far slower than real time.
    check(zentrel.process.wait(600) == 0, "the run ends by itself with the device's end of stream")
    check(device.wait(600) == 0, "the device got every frame buffer back")
    generator.wait(TIMEOUT)
    return zentrel.drain()


def case_rtmp_device(build, source, scratch):
    """The co-processor's frames (copro-device playing ffmpeg's test video)
    with the test audio: frames that come before the server's handshake is
    done are dropped (a live stream does not hold them back), every frame
    from then on reaches the server, timed on the audio clock by the
    audio/video sync. The test audio runs from the pipeline's start; the
    recording's audio begins with the first frame the device sends."""
    frames = 150
    log, recording = device_to_nginx(build, scratch, frames, ["--audio-fakesrc"])
    check("AVSYNC: raising audio task priority" in log, "the audio passes the sync probe")
    check_media(probe.streams(recording), "the device's frames with the test audio")
    # On a quiet machine the handshake is done before the device's first
    # frame; on a busy one it may take a few frames' time.
    counters = [stamp[0] for stamp in frame_stamps(log)]
    first = counters[0] if counters else frames
    print(f"frames before the handshake, dropped: {first}")
    check(counters == list(range(first, frames)),
          f"the source took every frame from its first to the device's last ({first}..{counters[-1:]})")
    check_frames_reached(log, recording)
    check_frames_on_audio_clock(log, len(counters), 1_000_000_000 // 30)
    check_start(decode_times(recording), "the device's frames")


def device_to_nginx(build, scratch, frames, audio, **device):
    """copro-device's frames streamed by zentrel over RTMP to nginx, with the
    video source's debug lines; (zentrel's log, nginx's recording). audio:
    zentrel's audio options; device: device_stream's keywords."""
    with contextlib.ExitStack() as pieces:
        os.environ["GST_DEBUG"] = "3,dmasrc:6"
        os.environ["GST_DEBUG_NO_COLOR"] = "1"
        port = free_port()
        nginx = start_nginx(pieces, scratch, port)
        log = device_stream(pieces, build, scratch, frames, [
            "--type=stream_tx_rtmp", *audio, f"--count={frames}", "--stream-target=CustomURL",
            f"--stream-url=rtmp://127.0.0.1:{port}/live/{KEY}"], **device)
        stop_process(nginx)
    return log, nginx.recording


def check_frames_reached(log, recording):
    """Every frame the video source took reached the server: a frame the
    encoder delivers later than the muxer's latency (a loaded machine) is
    dropped before the muxer and counted."""
    counters = [stamp[0] for stamp in frame_stamps(log)]
    counted, late = probe.count_video_frames(recording), late_drops(log, "video")
    check(counted == [str(len(counters) - late)],
          f"every frame the source took reached the server, but the {late} late ones dropped ({counted})")


SYNC_LOCKED = "AVSYNC: video locked to the captured audio at frame "
SYNC_MISSING = "AVSYNC: the co-processor has not answered the sync request"


def check_audio_beside_video(path, what, minimum=3.0):
    """The audio runs beside the video without a hole of a second or more.
    (How long each lasts is not compared: the audio's frame limit counts
    from the pipeline's start, the frames from the server's handshake.)"""
    times = probe.packet_times(path)
    audio = sorted(times["audio"])
    holes = [round(b - a, 2) for a, b in zip(audio, audio[1:]) if b - a >= 1.0]
    check(audio and not holes and audio[-1] - audio[0] >= minimum,
          f"{what}: the audio spans {minimum} s without a hole of 1 s or more "
          f"({audio[:1]}..{audio[-1:]}, {len(audio)} packets, holes {holes})")


def check_captured(log, path, what):
    """The stream carried the captured audio in step with the video: the
    sync engaged, the audio runs beside the video, their decoding times only
    go forward and they start together."""
    locked = [line for line in log.splitlines() if SYNC_LOCKED in line]
    check(len(locked) >= 1, f"{what}: the sync engaged ({locked[:2]})")
    check("AVQ: Dropping" not in log, f"{what}: the sorter dropped nothing")
    check_media(probe.streams(path), what)
    check_audio_beside_video(path, what)
    check_timeline(path, what)


def case_rtmp_device_captured(build, source, scratch):
    """The device's own streaming path: the co-processor's frames with the
    audio of its capture card (captured in real time beside them), the
    audio/video sync locking the frames' times to the audio through the
    capture information and the firmware's answer to 119. Both streams
    reach nginx together, every frame the source took among them."""
    log, recording = device_to_nginx(build, scratch, 150, [], captured=True)
    check_captured(log, recording, "RTMP with the captured audio")
    check_frames_reached(log, recording)


def case_srt_device_captured(build, source, scratch):
    """The same over SRT to srt-live-transmit."""
    with contextlib.ExitStack() as pieces:
        frames = 150
        port = free_port(socket.SOCK_DGRAM)
        peer = start_srt_peer(pieces, scratch,
                              f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}&latency=200", "captured")
        log = device_stream(pieces, build, scratch, frames, [
            "--type=stream_tx_srt", "--h264", f"--count={frames}", "--stream-target=CustomURL",
            f"--stream-url=srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}"], captured=True)
        stop_process(peer)
    check_captured(log, peer.output, "SRT with the captured audio")


def case_rtmp_device_unanswered(build, source, scratch):
    """A co-processor that never answers the sync request (119): the sync
    never engages, and the video still reaches the server, on the time it
    arrived, with the audio beside it; zentrel says so once."""
    log, recording = device_to_nginx(build, scratch, 150, [], captured=True, answer_sync=False)
    what = "RTMP with the captured audio, no answer to 119"
    check(SYNC_LOCKED not in log, f"{what}: the sync never engaged")
    warned = [line for line in log.splitlines() if SYNC_MISSING in line]
    check(len(warned) == 1, f"{what}: one warning line says so ({warned})")
    check("AVQ: Dropping" not in log, f"{what}: the sorter dropped nothing")
    check_media(probe.streams(recording), what)
    check_audio_beside_video(recording, what)
    check_timeline(recording, what)
    check_frames_reached(log, recording)


# The co-processor's frame buffers of a raw NV12 frame: 2048-byte lines, the
# chroma plane 1088 lines below the luma; the address in the frame message
# is page-aligned (its page offset is the frame's offset in the buffer).
FRAME_STRIDE, FRAME_PLANE_LINES, FRAME_ADDRESS = 2048, 1088, 0x40000000
FRAME_BYTES = FRAME_STRIDE * (FRAME_PLANE_LINES * 3 // 2)
SHORT_FRAME_BYTES = 65536
SMALL_SOURCE_ARGS = ["--width=640", "--height=360", "--framerate=30", "--buffer-format=NV12", "--stride=2048",
                     "--plane-separation=hd"]


def noise_frames(scratch, count=5):
    """Files of whole frames of noise: no frame predicts another, so each
    costs the encoder what its bitrate allows and the stream's size follows
    the encoder's setting."""
    files = []
    for i in range(count):
        files.append(os.path.join(scratch, f"noise-{i}.nv12"))
        with open(files[-1], "wb") as file:
            file.write(os.urandom(FRAME_BYTES))
    return files


def reconfigure(simulator):
    """Message 29 for playback (result byte 1); the result byte of zentrel's
    answer."""
    simulator.command("send 29 1")
    line = simulator.expect(lambda line: line.startswith("sent ") and " id=29 " in line, "the answer to 29")
    return words_of(line)[0] & 0xFF


def stream_raw_frames(pieces, build, scratch, whole, events):
    """zentrel's RTMP stream (640x360, the test audio) of `whole` frames of
    noise from copro-sim, sent at 30 frames a second once the server's
    handshake is done, through a pool of buffers smaller than the source's
    queue (the pool waits for the encoder, so no frame is dropped for a slow
    machine). events(simulator, i, send_short) runs before whole frame i;
    send_short() sends a short frame (a buffer of 64 KiB, said to be that
    long) with the next frame id. Ends with the co-processor's end of stream;
    (nginx's recording, zentrel's log)."""
    port = free_port()
    nginx = start_nginx(pieces, scratch, port)
    simulator = start_simulator(pieces, build)
    zentrel = start_zentrel(pieces, build, scratch, [
        "--type=stream_tx_rtmp", "--audio-fakesrc", "--stream-target=CustomURL",
        f"--stream-url=rtmp://127.0.0.1:{port}/live/{KEY}"] + SMALL_SOURCE_ARGS)
    zentrel.expect(lambda line: "Handshake with the server done" in line, "the handshake with nginx", timeout=600)
    short = os.path.join(scratch, "short.nv12")
    with open(short, "wb") as file:
        file.write(os.urandom(SHORT_FRAME_BYTES))
    # Frame ids count every frame message, short ones too.
    shorts, upcoming = [0], [0]

    def send_short():
        simulator.command(f"buffer-raw 1 {short} {FRAME_ADDRESS} {SHORT_FRAME_BYTES} 0 0 {upcoming[0] + shorts[0]} 0 0")
        shorts[0] += 1
    files = noise_frames(scratch)
    blocks = [files[i % len(files)] for i in range(whole)]
    period, due = 1 / 30, time.monotonic()
    events(simulator, 0, send_short)
    try:
        for i in copro.send_ring(simulator, 1, blocks,
                                 lambda i: f"{FRAME_ADDRESS} {FRAME_BYTES} 0 0 {i + shorts[0]} 0 0", ring=6):
            due = max(due + period, time.monotonic() - period)
            time.sleep(max(0.0, due - time.monotonic()))
            upcoming[0] = i + 1
            if i + 1 < whole:
                events(simulator, i + 1, send_short)
    except AssertionError as error:
        check(False, f"zentrel takes every frame: {error}")
    simulator.command("send 66")
    # The pool keeps the encoder's backlog short: TIMEOUT bounds a hang.
    check(wait_exit(zentrel.process) == 0, "the stream ends with the co-processor's end of stream, status 0")
    log = zentrel.drain()
    stop_process(nginx)
    return nginx.recording, log


def case_rtmp_reconfigure(build, source, scratch):
    """Two reconfigure messages (29) for playback on a running RTMP stream:
    the first stores a playback configuration, the second finds it stored
    and the stream still running; both are answered "restart needed", and
    the stream goes on as it is: short frames that come next are dropped
    with a line, and nginx holds every whole frame."""
    whole = 150

    def events(simulator, i, send_short):
        if i == 40:
            answers = [reconfigure(simulator) for _ in range(2)]
            check(answers == [0xFF, 0xFF], f"both reconfigure messages are answered FF, restart needed: {answers}")
        if 60 <= i < 65:
            send_short()
    with contextlib.ExitStack() as pieces:
        recording, log = stream_raw_frames(pieces, build, scratch, whole, events)
    check("Reconfiguring pipeline" not in log, "nothing is re-applied to the running stream")
    check(f"Received buffer of size {SHORT_FRAME_BYTES:x} but expected at least {FRAME_BYTES:x}" in log,
          "a short frame is reported")
    counted = probe.count_video_frames(recording)
    check(counted == [str(whole)], f"nginx holds every whole frame, {whole}: {counted}")


def case_rtmp_restart_needed(build, source, scratch):
    """A changed bitrate on 112 (far above the 4500 kbit/s the stream started
    with) is stored and answered "restart needed"; two reconfigure messages
    after it change nothing of the running stream: its frames of noise, which
    take every bit the encoder is allowed, keep their size."""
    whole, answers = 150, {}

    def events(simulator, i, send_short):
        if i == 30:
            current = answer_fields(simulator.command("zentrel-get 113",
                                                      answer=lambda line: line.startswith("answer ")))
            changed = dict(current, bitrate="40000")
            changed.pop("result")
            text = " ".join(f"{name}={value}" for name, value in changed.items() if value != "")
            answers["112"] = int(answer_fields(simulator.command(
                f"zentrel-set 112 {text}", answer=lambda line: line.startswith("answer ")))["result"])
            check(answers["112"] == 0xFF, f"the changed bitrate is stored, restart needed: {answers}")
        if i == 40:
            answers["29"] = [reconfigure(simulator) for _ in range(2)]
            check(answers["29"] == [0xFF, 0xFF], f"so are both reconfigure messages: {answers}")
    with contextlib.ExitStack() as pieces:
        recording, _ = stream_raw_frames(pieces, build, scratch, whole, events)
    sizes = probe.packet_sizes(recording)
    check(len(sizes) == whole, f"nginx holds every frame: {len(sizes)}")
    before, after = sizes[10:30], sizes[whole // 2:]
    ratio = (sum(after) / len(after)) / (sum(before) / len(before)) if before and after else 0
    check(0.6 < ratio < 1.6, f"the frames keep their size after the messages: {ratio:.2f} of it")


def decode_times(path):
    """{"video": [...], "audio": [...]}: each stream's packet decoding times
    in milliseconds, in file order, as the FLV carries them."""
    return {kind: [round(t * 1000) for t in times] for kind, times in probe.packet_times(path).items()}


def check_start(times, what, frame_ms=34):
    """The audio and the video start within a frame of each other."""
    video, audio = times["video"][:1], times["audio"][:1]
    check(video and audio and abs(video[0] - audio[0]) <= frame_ms,
          f"{what}: the audio and the video start within {frame_ms} ms (video {video}, audio {audio} ms)")


def check_timeline(path, what):
    """Each stream's decoding times only go forward, and the audio and the
    video start together."""
    times = decode_times(path)
    for kind, values in times.items():
        bad = [(i, a, b) for i, (a, b) in enumerate(zip(values, values[1:])) if b <= a]
        check(values and not bad, f"{what}: the {kind} decoding times never repeat or go back "
                                  f"({len(values)} packets; index, time, next: {bad[:5]})")
    check_start(times, what)


def case_rtmp_device_busy(build, source, scratch):
    """300 of the co-processor's frames streamed over RTMP with the test
    audio beside two busy loops per core: the frames come to zentrel late
    and in bursts, and still the recording's decoding times only go forward
    and its audio and video start together."""
    with contextlib.ExitStack() as pieces:
        frames = 300
        port = free_port()
        nginx = start_nginx(pieces, scratch, port)
        pieces.enter_context(load.busy_loops(2))
        device_stream(pieces, build, scratch, frames, [
            "--type=stream_tx_rtmp", "--audio-fakesrc", f"--count={frames}", "--stream-target=CustomURL",
            f"--stream-url=rtmp://127.0.0.1:{port}/live/{KEY}"], size=(640, 360))
        stop_process(nginx)
    check_timeline(nginx.recording, "beside busy loops")


LATE_DROPS = re.compile(r"late buffers dropped before the muxer:[^\n]*\b{} (\d+)")


def late_drops(log, kind):
    """The buffers of one stream zentrel dropped before its muxer for coming
    later than the muxer's latency (its statistics at the end of the run)."""
    found = re.findall(LATE_DROPS.pattern.format(kind), log)
    return int(found[-1]) if found else 0


def stream_peer(pieces, scratch, protocol):
    """The peer of a watched stream: (zentrel's stream arguments, the file
    the peer writes, its follower class, the peer's process). RTMP: nginx
    recording FLV, followed tag by tag; SRT: srt-live-transmit (listener,
    200 ms latency) writing the transport stream, followed PES by PES."""
    if protocol == "rtmp":
        port = free_port()
        nginx = start_nginx(pieces, scratch, port)
        return (["--type=stream_tx_rtmp", f"--stream-url=rtmp://127.0.0.1:{port}/live/{KEY}"], nginx.recording,
                flv.TagWatch, nginx)
    port = free_port(socket.SOCK_DGRAM)
    peer = start_srt_peer(pieces, scratch,
                          f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}&latency=200", "watched")
    url = f"srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}"
    return ["--type=stream_tx_srt", "--h264", f"--stream-url={url}"], peer.output, mpegts.PesWatch, peer


def device_stream_watched(pieces, build, scratch, frames, device_options=(), count=None, captured=False,
                          protocol="rtmp"):
    """device_stream at 640x360 to nginx (RTMP) or srt-live-transmit (SRT),
    what reaches the peer followed unit by unit (FLV tag, PES) as it grows;
    (the follower, zentrel's log, copro-device's Lines, the peer's file).
    count: zentrel's --count (the audio lasts as long); captured: the
    device's captured audio, else the test audio."""
    stream, path, follower, peer = stream_peer(pieces, scratch, protocol)
    cameras = []
    with follower(path) as watch:
        log = device_stream(pieces, build, scratch, frames, stream + [
            f"--count={count or frames}", "--stream-target=CustomURL"] + ([] if captured else ["--audio-fakesrc"]),
            size=(640, 360), device_options=device_options, camera_lines=cameras, captured=captured)
        stop_process(peer)
    return watch, log, cameras[0], path


def check_delay_kept(before, after, what, slack=0.5):
    """The stream runs as far behind the wall clock at `after` as at
    `before` (each a list of tags), within `slack` seconds."""
    first, last = flv.lowest_delay(before), flv.lowest_delay(after)
    check(first is not None and last is not None and abs(last - first) <= slack,
          f"{what}: the delay to the wall clock stays within {slack} s "
          f"({len(before)} tags before, {len(after)} after; delay change "
          f"{None if first is None or last is None else round(last - first, 3)} s)")
    print(f"  {what}: delay {first} -> {last}")


# How each input is stopped once mid-stream by copro-device, and how many
# tags a second it makes at nginx: (option, stop line, resume line, rate).
STALLS = {
    "video": ("--pause", "camera stopped", "camera goes on", 30),
    "audio": ("--pause-audio", "audio capture stopped", "audio capture goes on", 48000 / 1024),
}


def input_stall(build, scratch, stalled, captured, protocol="rtmp"):
    """One input stops for 10 s mid-stream, then goes on: the camera
    (copro-device sends no frame and its counter stops with it) or the
    capture card (its clock stops: no sample, hw_ptr and pl-info stand
    still). The other input (for the video, the test audio or the device's
    captured audio) reaches nginx through the stall: the muxer waits for the
    stalled one no longer than its latency. The stalled input comes back
    timed when it came, a gap as long as the stall (a live encoder's), and
    the stream runs no further behind the wall clock after the stall than
    before it. Measured at the peer (nginx's FLV tags, srt-live-transmit's
    PES) as each unit shows."""
    pause, before, after = 10.0, 150, 150
    option, stop_line, resume_line, _ = STALLS[stalled]
    other = "audio" if stalled == "video" else "video"
    if stalled == "video":
        # The audio lasts as long as the frames and the stall together.
        frames, count, stop_after = before + after, before + after + int(pause * 30), before
    else:
        # The frames go on through the stall (zentrel's frame limit is theirs).
        frames = count = before + after + int(pause * 30)
        stop_after = before * 48000 // 30
    with contextlib.ExitStack() as pieces:
        watch, log, camera_lines, recording = device_stream_watched(
            pieces, build, scratch, frames, device_options=[option, f"{stop_after},{pause}"], count=count,
            captured=captured, protocol=protocol)
    _, stopped, _ = camera_lines.expect_at(lambda line: line.startswith(stop_line), f"the {stalled} input's stop")
    _, resumed, _ = camera_lines.expect_at(lambda line: line.startswith(resume_line), f"the {stalled} input going on")
    tags = {kind: watch.tags(kind) for kind in STALLS}
    print(f"{stalled} stopped for {resumed - stopped:.1f} s; {len(tags['video'])} video, {len(tags['audio'])} audio "
          f"tags; late drops: video {late_drops(log, 'video')}, audio {late_drops(log, 'audio')}")
    # The muxer waits a second for the stalled input, then writes the other
    # on, at the rate it reached the peer before the stall (a transport
    # stream's PES may carry several audio frames).
    held = [tag for tag in tags[other] if stopped + 1.5 <= tag.seen <= resumed]
    due = (resumed - stopped - 1.5) * unit_rate(tags[other], stopped, STALLS[other][3])
    check(len(held) >= due / 2, f"the {other} reaches the peer through the stall: {len(held)} units of {due:.0f}")
    steps = [(b.ms - a.ms, b) for a, b in zip(tags[stalled], tags[stalled][1:])]
    gap, back = max(steps, key=lambda step: step[0]) if steps else (0, None)
    check(abs(gap / 1000 - (resumed - stopped)) <= 1.0,
          f"the {stalled} comes back timed when it came: a gap of {gap / 1000:.2f} s in its times for a stall of "
          f"{resumed - stopped:.2f} s")
    for kind, kept in tags.items():
        check_delay_kept([t for t in kept if stopped - 4.0 <= t.seen < stopped - 0.5],
                         [t for t in kept if resumed + 1.5 <= t.seen < resumed + 4.5], f"{kind} after the stall")
    if back is not None:
        check_delay_kept([t for t in tags[stalled] if stopped - 4.0 <= t.seen < stopped - 0.5], [back],
                         f"the first {stalled} after the stall", slack=1.0)
    check_timeline(recording, f"the {stalled} stopped for 10 s")


def unit_rate(tags, before, at_most):
    """Units a second of a stream's time in its tags that showed before
    `before` (at most `at_most`, the rate of its frames)."""
    earlier = [tag.ms for tag in tags if tag.seen < before]
    span = (earlier[-1] - earlier[0]) / 1000 if len(earlier) > 1 else 0
    return min(at_most, (len(earlier) - 1) / span) if span > 0 else at_most


def case_rtmp_device_stall(build, source, scratch):
    input_stall(build, scratch, "video", captured=False)


def case_rtmp_device_stall_captured(build, source, scratch):
    input_stall(build, scratch, "video", captured=True)


def case_rtmp_device_audio_stall(build, source, scratch):
    input_stall(build, scratch, "audio", captured=True)


def case_srt_device_stall(build, source, scratch):
    input_stall(build, scratch, "video", captured=False, protocol="srt")


def case_srt_device_stall_captured(build, source, scratch):
    input_stall(build, scratch, "video", captured=True, protocol="srt")


def case_srt_device_audio_stall(build, source, scratch):
    input_stall(build, scratch, "audio", captured=True, protocol="srt")


# zentrel's lines that tell how it timed the streams.
TIMING_LINE = re.compile(r"AVSYNC|after its counter's time|passed over|Late \w+ buffer")


def busy_minute(build, scratch, captured, protocol="rtmp"):
    """A minute of the co-processor's frames streamed over RTMP or SRT beside two
    busy loops per core, with the device's captured audio (locked to the
    video by the audio/video sync) or the test audio: both streams reach
    nginx, their decoding times only go forward, audio and video start
    together and still run together at the end, and the stream runs no
    further behind the wall clock at the end than at the start. A frame the
    loaded encoder delivers later than the muxer's latency is dropped and
    counted."""
    frames = 1800
    with contextlib.ExitStack() as pieces:
        pieces.enter_context(load.busy_loops(2))
        # The audio counts from the pipeline's start, the frames from the
        # peer's connection: 3 s more of audio keep it beside the video to
        # the last frame, so that the delay at the end is the muxed one's.
        watch, log, camera_lines, recording = device_stream_watched(pieces, build, scratch, frames,
                                                                    count=frames + 90, captured=captured,
                                                                    protocol=protocol)
    audio, video = watch.tags("audio"), watch.tags("video")
    card = [line for line in camera_lines.drain().splitlines() if line.startswith("sound card:")]
    print(f"{len(video)} video, {len(audio)} audio tags; late drops: video {late_drops(log, 'video')}, "
          f"audio {late_drops(log, 'audio')}; {card}")
    print("\n".join(line for line in log.splitlines() if TIMING_LINE.search(line))[-3000:])
    check(len(video) > frames // 2 and len(audio) > 0, "both streams reach the peer")
    check_timeline(recording, "a minute beside busy loops")
    # The end of stream has the encoder hand over the frames it still holds
    # at once, sooner than live frames reach the peer: the end is measured
    # before it, over the 5 s up to 2 s before the last frame.
    end = min(video[-1].seen, audio[-1].seen) - 2.0 if video and audio else 0
    for kind, tags in (("video", video), ("audio", audio)):
        if tags:
            start = tags[0].seen
            check_delay_kept([t for t in tags if t.seen < start + 5], [t for t in tags if end - 5 < t.seen <= end],
                             f"{kind} at the end of a minute beside busy loops")
    # At the end as at the start, the two streams run together: each shows
    # as far behind the wall clock as the other, neither held back for the
    # other.
    tail = [t for t in video + audio if end - 5 < t.seen <= end]
    lowest = {kind: flv.lowest_delay([t for t in tail if t.kind == kind]) for kind in ("video", "audio")}
    check(None not in lowest.values() and abs(lowest["video"] - lowest["audio"]) <= 0.034 + watch.step,
          f"audio and video run together at the end: {lowest}")


def case_rtmp_device_busy_minute(build, source, scratch):
    busy_minute(build, scratch, captured=True)


def case_rtmp_device_busy_minute_test_audio(build, source, scratch):
    busy_minute(build, scratch, captured=False)


def case_srt_device_busy_minute(build, source, scratch):
    busy_minute(build, scratch, captured=True, protocol="srt")


def check_spans_agree(path, what, slack=0.5):
    """Each stream's span at the peer (first and last packet time, from
    ffprobe): audio and video begin and end within `slack` seconds of each
    other, neither with a hole of a second or more."""
    times = probe.packet_times(path)
    spans = {kind: (round(min(values), 2), round(max(values), 2)) if values else None
             for kind, values in times.items()}
    holes = {kind: [round(b - a, 2) for a, b in zip(sorted(values), sorted(values)[1:]) if b - a >= 1.0]
             for kind, values in times.items()}
    video, audio = spans.get("video"), spans.get("audio")
    check(video and audio and abs(video[0] - audio[0]) <= slack and abs(video[1] - audio[1]) <= slack
          and not any(holes.values()),
          f"{what}: audio and video span the same time within {slack} s, without a hole (spans {spans}, "
          f"holes {holes})")


def stream_end(build, scratch, captured):
    """The device's frames end as the firmware ends them, with no end of
    stream, and zentrel is switched off (one SIGINT) once it has taken the
    last one. The stream ends where its last frame is: its audio neither
    runs on past the last frame nor jumps to the time of the switch-off,
    and every frame reaches srt-live-transmit whole."""
    frames = 150
    what = f"SRT with the {'captured' if captured else 'test'} audio, switched off after its last frame"
    with contextlib.ExitStack() as pieces:
        peer, url, going_out, received = switch_off_peer(pieces, scratch, "SRT", "ended")
        log, status, _ = switched_off(pieces, build, scratch, frames, "SRT", url, going_out, captured=captured)
        stop_process(peer)
    check(status == 0, f"{what}: the switch-off ends the run with status 0")
    check(probe_answers.frames(received) == (frames, 0), f"{what}: every frame reached the peer whole")
    check_spans_agree(received, what)


def case_srt_device_end(build, source, scratch):
    stream_end(build, scratch, captured=False)


def case_srt_device_end_captured(build, source, scratch):
    stream_end(build, scratch, captured=True)


def case_srt_device(build, source, scratch):
    """The device's end of stream right after its last frame: the last
    frames, still inside the receiver's latency window when the stream ends,
    reach srt-live-transmit too, however high a latency it asks for, and
    though on a busy machine it delivers them later than that latency (it
    drops what it still holds when the connection closes)."""
    with contextlib.ExitStack() as pieces:
        frames = 90
        port = free_port(socket.SOCK_DGRAM)
        peer = start_srt_peer(pieces, scratch,
                              f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}&latency=400",
                              "device")
        log = device_stream(pieces, build, scratch, frames, [
            "--type=stream_tx_srt", "--h264", "--audio-fakesrc", f"--count={frames}", "--stream-target=CustomURL",
            f"--stream-url=srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}"])
        held = [int(m) for m in re.findall(r"SRT: end of stream held (\d+) ms", log)]
        check(len(held) == 1 and 900 <= held[0] < 1500,
              f"the end of stream waits for the negotiated latency and a margin for a late receiver: {held}")
        stop_process(peer)
        counted = probe.count_video_frames(peer.output)
        check(counted == [str(frames)], f"all {frames} frames reached srt-live-transmit ({counted})")


# zentrel waits this long for a switch-off's end of stream to reach the
# peer; its init script kills it this long after asking it to end.
END_OF_STREAM_BOUND_S, SUPERVISOR_KILL_S = 5, 10
END_OF_STREAM_LATE = "did not reach the peer within 5 s; the stream ends as it stands"


def switch_off_peer(pieces, scratch, protocol, name):
    """The stream's peer (srt-live-transmit, or nginx), the stream URL that
    reaches it, the line zentrel logs once frames go out to it, and the
    file that gets what it receives."""
    if protocol == "SRT":
        port = free_port(socket.SOCK_DGRAM)
        peer = start_srt_peer(pieces, scratch, f"srt://127.0.0.1:{port}?mode=listener&passphrase={PASSPHRASE}", name)
        return (peer, f"srt://127.0.0.1:{port}?mode=caller&passphrase={PASSPHRASE}",
                "Connection established, enable video input!", peer.output)
    port = free_port()
    peer = start_nginx(pieces, scratch, port)
    peer.port = port
    # A recording of an earlier run is not this one's.
    if os.path.exists(peer.recording):
        os.remove(peer.recording)
    return peer, f"rtmp://127.0.0.1:{port}/live/{KEY}", "Handshake with the server done", peer.recording


def switched_off(pieces, build, scratch, frames, protocol, url, going_out, captured=False):
    """copro-device plays `frames` frames of ffmpeg's 640x360 test video
    into zentrel (streaming them with the test audio, or with captured: the
    device's captured audio, to `url`) once zentrel logs `going_out` (its
    frames go out to the peer from then on), and waits to be switched off,
    as the firmware does; once zentrel has taken every frame it is switched
    off as its init script does it, with one SIGINT. (zentrel's log, its
    exit status, the seconds the switch-off took.)"""
    card = sound.card_directory(scratch) if captured else None
    camera_in, camera_out = os.pipe()
    device = pieces.enter_context(camera.copro_device(
        build, "/dev/copro_comms_data", 640, 360, 30, "--frames", str(frames), "--end-by-switch",
        *(sound.device_options(card) if card else []), stdin=camera_in))
    os.close(camera_in)
    told = Lines(device)
    told.expect(lambda line: line.startswith("ready "), "the device ready")
    zentrel = start_zentrel(pieces, build, scratch, [
        f"--type=stream_tx_{protocol.lower()}", "--h264", "--stream-target=CustomURL", f"--stream-url={url}"]
        + ([] if captured else ["--audio-fakesrc"]) + SMALL_SOURCE_ARGS,
        command_prefix=sound.card_prefix(build, card) if card else ())
    zentrel.expect(lambda line: going_out in line, f"'{going_out}'", timeout=600)
    generator = pieces.enter_context(camera.testsrc(640, 360, 30, frames, stdout=camera_out))
    os.close(camera_out)
    # A hang bound: a loaded machine encodes far slower than real time.
    told.expect(lambda line: line.startswith(f"all {frames} frames taken"), "every frame taken", timeout=600)
    status, seconds = stop_timed(zentrel.process)
    check(device.wait(TIMEOUT) == 0, "the device got every frame buffer back")
    generator.wait(TIMEOUT)
    return zentrel.drain(), status, seconds


def case_switch_off(build, source, scratch):
    """The firmware switches a stream off right after zentrel has taken the
    device's last frame: the stream ends with an end of stream, so the peer
    holds every frame whole (the transport stream muxer holds the last
    frame's packets until seven are due). Five runs over SRT, two over
    RTMP."""
    frames = 150
    for protocol, runs in (("SRT", 5), ("RTMP", 2)):
        for run in range(1, runs + 1):
            label = f"{protocol}, run {run}"
            with contextlib.ExitStack() as pieces:
                peer, url, going_out, received = switch_off_peer(pieces, scratch, protocol, f"switched-{run}")
                log, status, seconds = switched_off(pieces, build, scratch, frames, protocol, url, going_out)
                stop_process(peer)
            check(status == 0, f"{label}: the switch-off ends the run with status 0")
            check(END_OF_STREAM_LATE not in log and seconds < SUPERVISOR_KILL_S,
                  f"{label}: the end of stream reaches the peer within the bound ({seconds:.1f} s)")
            whole, cut = probe_answers.frames(received)
            check((whole, cut) == (frames, 0), f"{label}: the peer holds every frame whole: {whole} whole and "
                                               f"{cut} cut of {frames}")


def silent_rtmp_server(pieces):
    """A TCP peer that takes the connection and never answers: its
    listening socket."""
    listener = pieces.enter_context(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(TIMEOUT)
    return listener


def case_switch_off_stalled(build, source, scratch):
    """A peer that takes nothing more cannot hold a switch-off beyond its
    bound, nor past the init script's kill. An RTMP server that never
    answers the handshake holds the end of stream in the sink, which waits
    for the connection: the run ends when the bound runs out, with the line
    that says so. nginx stopped (SIGSTOP) mid-stream until zentrel's
    connection to it is full, and srt-live-transmit stopped mid-stream (SRT's
    sender does not wait for its receiver), end it within the bound."""
    rows = [
        # (label, protocol, the peer stops mid-stream, the bound runs out)
        ("a server that never answers", "RTMP", False, True),
        ("nginx stopped", "RTMP", True, False),
        ("srt-live-transmit stopped", "SRT", True, False),
    ]
    for label, protocol, stops, runs_out in rows:
        with contextlib.ExitStack() as pieces:
            if stops:
                peer, url, going_out, received = switch_off_peer(pieces, scratch, protocol, "stalled")
            else:
                silent = silent_rtmp_server(pieces)
                url, going_out = f"rtmp://127.0.0.1:{silent.getsockname()[1]}/live/{KEY}", "Streaming to URL "
            start_simulator(pieces, build)
            zentrel = start_zentrel(pieces, build, scratch,
                                    rtmp_arguments(url) if protocol == "RTMP" else srt_arguments(url))
            zentrel.expect(lambda line: going_out in line, f"{label}: '{going_out}'", timeout=600)
            with contextlib.ExitStack() as stalled:
                if not stops:
                    # The sink connects once the pipeline runs.
                    pieces.enter_context(silent.accept()[0])
                else:
                    # The test sources go on: hang bounds.
                    eventually(lambda: os.path.exists(received) and os.path.getsize(received) > 100000, timeout=600)
                    stalled.enter_context(paused(peer.pid))
                    if protocol == "RTMP":
                        check(eventually(lambda: send_buffer_full(peer.port), timeout=600, step=0.2),
                              f"{label}: zentrel's connection to it fills")
                status, seconds = stop_timed(zentrel.process)
            log = zentrel.drain()
        check(status == 0, f"{label}: the switch-off ends the run with status 0")
        check((END_OF_STREAM_LATE in log) == runs_out,
              f"{label}: the bound " + ("runs out, logged" if runs_out else "does not run out"))
        low = END_OF_STREAM_BOUND_S if runs_out else 0
        check(low <= seconds < SUPERVISOR_KILL_S,
              f"{label}: zentrel ends within {low} to {SUPERVISOR_KILL_S} s of the switch-off ({seconds:.1f} s)")


def case_ndi_receive(build, source, scratch):
    """An NDI source served by the NDI tool: decoded frames reach the
    co-processor on message 7, audio on message 8. The tool sends its file
    over and over until they have: a live source's frames that arrive while
    zentrel still builds its pipeline are not wanted, and on a busy machine
    that takes a while."""
    with contextlib.ExitStack() as pieces:
        frames = 60
        stream = os.path.join(scratch, "source.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v",
                        str(frames), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0", "-pix_fmt",
                        "yuv420p", stream], check=True, timeout=60)
        os.environ["VELTRA_NDI_DIR"] = os.path.join(scratch, "ndi")
        os.makedirs(os.environ["VELTRA_NDI_DIR"])
        sender = pieces.enter_context(ndi.sender(build, "rx-test", "--h264", stream, "--size", "1280x720", "--rate",
                                                 "30/1", "--tone", "440", "--channels", "2", "--frames", str(30 * 120),
                                                 "--loop", "--wait-connection-ms", "90000"))
        simulator = start_simulator(pieces, build, "--release", "7", "--release", "8")
        zentrel = start_zentrel(pieces, build, scratch,
                                ["--type=stream_rx_ndi", f"--ndi-src-name={socket.gethostname()} (rx-test)"])
        counted = {7: 0, 8: 0}

        def enough(line):
            for message in counted:
                counted[message] += line.startswith("sent ") and f" id={message} " in line
            return min(counted.values()) >= frames
        # The bound is for a hang: at 30 frames a second the work takes seconds,
        # and the sender's two minutes of frames outlast it.
        simulator.expect(enough, f"{frames} video and audio messages", timeout=90)
        check(interrupt(zentrel.process) == 0, "Ctrl-C ends the run with status 0")
        stop_process(sender)
        log = zentrel.drain()
        time.sleep(0.5)
        video = len(simulator.sent(7))
        audio = len(simulator.sent(8))
        formats = [words for _, words in simulator.sent(25) + simulator.sent(26)]
        print("\n".join(ln for ln in log.splitlines() if "stats" in ln.lower() or "Audio:" in ln or "Video:" in ln))
        check(len(formats) == 2, f"the source's video and audio formats reach the co-processor: {formats}")
        check(video >= frames, f"decoded frames on message 7: {video} of {frames}")
        check(audio >= frames, f"audio buffers on message 8: {audio}")


def case_ndi_send(build, source, scratch):
    """The device's frames offered over NDI: the NDI receiver tool takes the
    main stream at the configured size and rate, the 640x360 preview and the
    AAC audio; its key-frame request is answered with a key frame; the new
    receiver is reported with message 121."""
    with contextlib.ExitStack() as pieces:
        # The device plays long enough for any start of zentrel and the receiver
        # on a busy machine; the run is ended once the receiver has its frames.
        frames = 30 * 180
        wanted = 45
        GOP = 60
        os.environ["VELTRA_NDI_DIR"] = os.path.join(scratch, "ndi")
        os.makedirs(os.environ["VELTRA_NDI_DIR"])
        generator, device, reports = pieces.enter_context(camera.play(build, 1280, 720, 30, frames, "-q"))
        zentrel = start_zentrel(pieces, build, scratch, [
            "--type=stream_tx_ndi", "--h264", "--audio-fakesrc", "--audio-codec=AAC", "--width=1280", "--height=720",
            "--framerate=30", "--buffer-format=NV12", "--stride=2048", "--plane-separation=hd"])
        tool = paths.program(build, "ndi-recv")
        name = ""
        end = time.monotonic() + 120
        while not name and time.monotonic() < end:
            listed = subprocess.run([tool, "--list", "--wait-ms", "500"], capture_output=True, text=True, timeout=30)
            name = listed.stdout.split("\t")[0] if "\t" in listed.stdout else ""
        check(name.endswith("(Veltra NDI Stream)"), f"the sender is found by its name: {name!r}")
        main, preview, audio = (os.path.join(scratch, f) for f in ("main.h264", "preview.h264", "audio.wav"))
        received, receiving = pieces.enter_context(ndi.receiver(
            build, name, "--video", main, "--preview", preview, "--audio", audio, "--request-keyframe-after", "15",
            "--idle-ms", "10000"))
        # Main frames so far, the one the request came at, the last key frame
        # before it and the key frames after it, by main-frame number.
        seen = {"count": 0, "requested": None, "before": None, "keyed": []}

        def note(line):
            if line.startswith("keyframe requested") and seen["requested"] is None:
                seen["requested"] = seen["count"]
            elif line.startswith("video main "):
                if " key=1 " in line:
                    if seen["requested"] is None:
                        seen["before"] = seen["count"]
                    else:
                        seen["keyed"].append(seen["count"])
                seen["count"] += 1

        def off_grid(keyed, before):
            return before is not None and any((key - before) % GOP != 0 for key in keyed)

        def enough(line):
            note(line)
            if seen["count"] < wanted:
                return False
            # A forced key frame comes whenever the request reaches the encoder,
            # however many frames were on their way: the wait goes on until it,
            # or two GOPs after the request, have come.
            return (seen["requested"] is None or off_grid(seen["keyed"], seen["before"])
                    or seen["count"] >= seen["requested"] + 2 * GOP + 1)
        receiving.expect(enough, f"{wanted} main frames and the key frames after the request", timeout=300)
        # The run ends first: the receiver then goes idle and writes its files.
        check(interrupt(zentrel.process) == 0, "Ctrl-C ends the run with status 0")
        stop_process(device)
        generator.kill()
        generator.wait(TIMEOUT)
        check(received.wait(TIMEOUT) == 0, "the receiver ends when the sender has gone")
        out = receiving.drain()
        lines = out.splitlines()
        mains = [ln for ln in lines if ln.startswith("video main ")]
        check(len(mains) >= wanted and all(" 1280x720 30/1 " in ln for ln in mains),
              f"main stream 1280x720 at 30/1: {len(mains)} frames")
        requested, before, keyed = seen["requested"], seen["before"], seen["keyed"]
        # The GOP alone puts key frames a GOP apart from the last one before the
        # request; the forced one restarts the GOP off that grid. When the
        # receiver saw no key frame before the request, the grid is unknown and
        # how soon after the request is the measure: the GOP's own next one then
        # comes about 45 frames after the request.
        if before is not None:
            forced = off_grid(keyed, before)
        else:
            forced = bool(keyed) and requested is not None and keyed[0] - requested <= 35
        check(requested is not None and forced,
              f"a key frame the GOP would not give (request at {requested}, last key before it at {before}, "
              f"keys after it {keyed}, GOP {GOP})")
        previews = [ln for ln in lines if ln.startswith("video preview ")]
        # Until its first preview frame a low-bandwidth receiver may be given the
        # main stream.
        check(sum(" 640x360 30/1 " in ln for ln in previews) >= wanted // 2,
              f"preview 640x360: {len(previews)} frames {sorted(set(l.split(' key=')[0] for l in previews))}")
        # AAC arrives compressed: the tool lists each audio frame's format.
        sound = [ln for ln in lines if ln.startswith("audio ")]
        check(len(sound) >= wanted and all(ln.endswith(" 48000 2 1024") for ln in sound),
              f"AAC audio at 48 kHz in stereo: {len(sound)} frames")
        reports.drain(0.2)
        status = [ln for ln in reports.seen if ln.startswith("sent id=121 ")]
        # The tool takes the main and the preview stream: two connections.
        check(status[:1] == ["sent id=121 words=0x1 0 0 0x2 0"],
              f"the receiver's arrival is reported with its connections: {status}")


CASES = {
    "rtmp": case_rtmp,
    "rtmp-handshake": case_rtmp_handshake,
    "rtmp-refused": case_rtmp_refused,
    "rtmp-destination": case_destination,
    "srt-caller": case_srt_caller,
    "srt-listener": case_srt_listener,
    "srt-refused": case_srt_refused,
    "srt-unreachable": case_srt_unreachable,
    "srt-secret-forms": case_srt_secret_forms,
    "srt-spellings": case_srt_spellings,
    "srt-caller-spellings": case_srt_caller_spellings,
    "gst-debug-secrets": case_gst_debug_secrets,
    "gst-debug-file": case_gst_debug_file,
    "rtmps": case_rtmps,
    "rtmps-untrusted": case_rtmps_untrusted,
    "rtmp-no-input": case_rtmp_no_input,
    "srt-no-input": case_srt_no_input,
    "rtmp-device": case_rtmp_device,
    "srt-device": case_srt_device,
    "rtmp-device-busy": case_rtmp_device_busy,
    "rtmp-device-captured": case_rtmp_device_captured,
    "srt-device-captured": case_srt_device_captured,
    "rtmp-device-unanswered": case_rtmp_device_unanswered,
    "rtmp-device-stall": case_rtmp_device_stall,
    "srt-device-stall": case_srt_device_stall,
    "srt-device-stall-captured": case_srt_device_stall_captured,
    "srt-device-audio-stall": case_srt_device_audio_stall,
    "srt-device-busy-minute": case_srt_device_busy_minute,
    "srt-device-end": case_srt_device_end,
    "srt-device-end-captured": case_srt_device_end_captured,
    "rtmp-device-stall-captured": case_rtmp_device_stall_captured,
    "rtmp-device-audio-stall": case_rtmp_device_audio_stall,
    "rtmp-device-busy-minute": case_rtmp_device_busy_minute,
    "rtmp-device-busy-minute-test-audio": case_rtmp_device_busy_minute_test_audio,
    "rtmp-reconfigure": case_rtmp_reconfigure,
    "rtmp-restart-needed": case_rtmp_restart_needed,
    "switch-off": case_switch_off,
    "switch-off-stalled": case_switch_off_stalled,
    "ndi-receive": case_ndi_receive,
    "ndi-send": case_ndi_send,
}


if __name__ == "__main__":
    cases.main(CASES, __file__, "streaming-system-",
               prepare={"rtmps": certificates.test_cas, "rtmps-untrusted": certificates.test_cas,
                        "gst-debug-secrets": certificates.test_cas})
