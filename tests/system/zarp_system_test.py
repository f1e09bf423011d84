#!/usr/bin/python3
"""zentrel's ZARP path end to end in the test sandbox: the real zentrel with
the co-processor simulator on "/dev/copro_comms_data" and the stand-in
nubrix (platform/nubrix) on "nubrix_socket"; what nubrix receives is read
back by ffprobe.

usage: zarp_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: send | send-without-nubrix | receive | receive-flood | receive-rewritten | receive-shrunk | ipc-sink
"""
import contextlib
import os
import subprocess
import time

import cases
from simdevice import copro, gst, probe, programs
from cases import check, step
from simdevice.dumps import dumped
from simdevice.processes import interrupt, quit as stop, resident_kb, wait_exit
from simdevice.programs import standin as start_nubrix, standin_command as nubrix_command
from simdevice.waits import TIMEOUT, eventually, while_progressing
import zentrel_system_test as base


def start_zentrel(build, work, *arguments):
    return programs.start(build, "zentrel", "--verbose", *arguments, cwd=work, env=gst.plugin_env(build))


def read_video_configuration(simulator):
    """zentrel's video configuration as read through message 65. zentrel
    answers codec 0 until its pipeline's configuration is in place, which
    on a busy machine can come after the pipeline's first status; the read
    is made again, backing off, until it is."""
    for attempt in range(1, 30):
        current = base.answer_fields(simulator.command(
            "zentrel-get 65", answer=lambda text: text.startswith("answer ")))
        if current.get("codec") != "0":
            break
        time.sleep(0.1 * attempt)
    return current


def case_send(build, source, scratch):
    """Test sources for 300 frames at 30 fps (10 s) to the stand-in."""
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        video, audio = os.path.join(work, "video.h264"), os.path.join(work, "audio")
        nubrix, events = pieces.enter_context(start_nubrix(build, "--video-out", video, "--audio-out", audio,
                                                           "--fail-type", "3"))
        zentrel, out = pieces.enter_context(start_zentrel(build, work, "--type=stream_tx_zarp", "--fakesrc", "--h264",
                                                          "--count=300"))
        simulator.expect_sent(121, [0, 0, 0, 0, 0])
        step("the pipeline reports status 0 once it is made")

        # 1920x1080 progressive NV16 10-bit: the word of the default format.
        line = events.expect(lambda text: text.startswith("configure-video "), "the video configuration")
        fmt, codec, rate = map(int, line.split()[1:])
        check((fmt >> 8) & 0x3FF == 240 and (fmt >> 18) & 0x1FF == 135 and codec == 1 and rate == 2,
              f"ConfigureVideo names 1920x1080, H.264, 30 fps: {line}")
        events.expect(lambda text: text == "configure-audio 0 0 2", "ConfigureAudio 48 kHz AAC 2 channels")
        events.expect(lambda text: text == "expected-channels 0", "the multi-mono layout")
        layouts = [text for text in events.seen if text.startswith("expected-channels ")]
        check(layouts == ["expected-channels 0"],
              f"ConfigureAudio 48 kHz AAC with 2 channels, then the multi-mono layout, announced once: {layouts}")

        nubrix_command(nubrix, events, "status 3 4 2")
        simulator.expect_sent(121, [9, 2000, 0, 2, 4])
        nubrix_command(nubrix, events, "status 5 7 1")
        simulator.expect_sent(121, [12, 0, 0, 1, 7])
        step("streaming states relayed as message 121 (3 as 9 with 2000, 5 as 12)")

        # The refusal (fail type 3) is held until the configuration is
        # confirmed: the same video configuration again confirms it.
        current = read_video_configuration(simulator)
        fields = " ".join(f"{k}={v}" for k, v in current.items() if k != "result")
        # The first set stores the settings as the co-processor gives them; the
        # second is the same again.
        for _ in range(2):
            answer = base.answer_fields(simulator.command(f"zentrel-set 64 {fields}",
                                                          answer=lambda text: text.startswith("answer ")))
        check(answer["result"] == "1", f"the same video configuration is confirmed: {current} -> {answer}")
        line = simulator.expect(lambda text: text.startswith("sent ") and " id=122 " in text, "message 122")
        words = [int(w, 16) for w in line.split("words=")[1].split()[:4]]
        check(words[0] == 3 and words[2] >> 16 == 1920 and (words[2] >> 8) & 0xFF == 2 and words[3] & 0xFFFF == 1080
              and (words[3] >> 16) & 0xFF == 2, f"then message 122 names the wanted 1080p H.264 4:2:0: {line}")

        # 300 frames of 1080p take 10 s on a quiet machine and minutes on a busy
        # one: zentrel is waited for as long as its frames keep coming.
        def frames_sent():
            events.drain()
            return sum(1 for text in events.seen if text.startswith("video "))
        ended = while_progressing(frames_sent, lambda _: zentrel.poll() is not None)
        status = zentrel.returncode if ended else interrupt(zentrel)
        check(ended and status == 0, "zentrel ends by itself after its 300 frames, status 0 "
              f"({f'status {status}' if ended else f'no frame for {TIMEOUT} s after {frames_sent()}, stopped'})")
        stop(nubrix)
        events.drain()
        videos = [text.split() for text in events.seen if text.startswith("video ")]
        whole = len(videos) == 300 and all(v[1] == "1" for v in videos)
        if not whole:
            # Where the frames went, for the one who reads the failure: the
            # stand-in's connections and refusals, zentrel's drops and errors.
            print("\n".join(text for text in events.seen if text.startswith(
                ("connected", "closed", "refused", "status-sent"))))
            notable = [text for text in out.drain().splitlines()
                       if any(w in text.lower() for w in ("drop", "fail", "error", "sendmsg", "config", "state"))]
            print("\n".join(notable[-80:]))
        check(whole, f"300 video datagrams, each with exactly one descriptor ({len(videos)})")
        info = probe.fields(video, "stream=codec_name,width,height,nb_read_frames", count_frames=True)
        check(info.get("codec_name") == "h264" and info.get("width") == "1920" and info.get("height") == "1080"
              and info.get("nb_read_frames") == "300",
              f"the dumped video probes as H.264 1920x1080, 300 frames: {info}")
        for channel in (0, 1):
            info = probe.fields(f"{audio}{channel}.aac", "stream=codec_name,channels,sample_rate,nb_read_frames",
                                count_frames=True)
            check(info.get("codec_name") == "aac" and info.get("channels") == "1" and info.get("sample_rate") == "48000"
                  and int(info.get("nb_read_frames", "0")) > 400,
                  f"audio channel {channel} probes as AAC mono 48 kHz, about 10 s: {info}")
        check(not os.path.exists(f"{audio}2.aac"), "and there are only two channels")
        simulator.stop()


def case_send_without_nubrix(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        zentrel, out = pieces.enter_context(start_zentrel(build, work, "--type=stream_tx_zarp", "--fakesrc", "--h264",
                                                          "--count=30"))
        simulator.expect_sent(121, [0, 0, 0, 0, 0])
        out.expect(lambda text: "Unable to configure ZARP - probably not connected" in text, "the warning")
        out.expect(lambda text: "Waiting 15s for reconfiguration" in text, "waiting for a configuration")
        step("without nubrix the configuration is refused and zentrel waits for a new one")
        check(zentrel.poll() is None, "still running")
        interrupt(zentrel)
        simulator.stop()


def make_monitor_media(directory):
    """1080p50 H.264 (GOP 25, access unit delimiters) and two ADTS tones."""
    video = os.path.join(directory, "monitor.h264")
    tones = [os.path.join(directory, f"tone{i}.aac") for i in (0, 1)]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=50",
                    "-frames:v", "150", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
                    "-bf", "0", "-x264-params", "aud=1", "-f", "h264", video], check=True)
    for path, frequency in zip(tones, (440, 1000)):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"sine=frequency={frequency}:sample_rate=48000",
                        "-t", "3", "-c:a", "aac", "-ac", "1", "-f", "adts", path], check=True)
    return video, tones


def tone_frequency(samples):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / 48000)


def reference_frame(video, index):
    """Frame `index` of the H.264 file as ffmpeg decodes it, NV12 bytes."""
    reference = os.path.join(os.path.dirname(video), f"frame{index}.nv12")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-vf", f"select=eq(n\\,{index})", "-vsync", "0",
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", reference], check=True)
    with open(reference, "rb") as frame:
        return frame.read()


def decoded_frames(dump, expected):
    """The decoded frames dumped on 7 once they stop coming: on a busy
    machine decoding lags the stream, so the wait ends after ten seconds
    without one (longer than any stall of a loaded machine), or at once when
    `expected` are there."""
    deadline = time.monotonic() + 300
    count = -1
    while time.monotonic() < deadline and count < expected:
        count = len(dumped(dump, 7))
        if not eventually(lambda: len(dumped(dump, 7)) != count, timeout=10):
            break
    return dumped(dump, 7)


def start_receiving(pieces, build, scratch):
    """zentrel's receive pipeline without audio (the source then never
    reconfigures for want of it), configured."""
    zentrel, out = pieces.enter_context(start_zentrel(build, os.path.join(scratch, "work"),
                                                      "--type=stream_rx_zarp", "--h264", "--framerate=50",
                                                      "--buffer-format=NV12", "--audio-count=0", "--audio-mask=0"))
    out.expect(lambda text: "ZarpSrc::configure" in text, "configured")
    return zentrel, out


def receive_setup(pieces, build, scratch):
    """The monitor media, the dump directory, copro-sim on zentrel's channel
    releasing every frame and block, the stand-in nubrix (the two in the
    case's pieces) and zentrel's work directory."""
    media = os.path.join(scratch, "media")
    dump = os.path.join(scratch, "dump")
    os.makedirs(media)
    os.makedirs(dump)
    os.makedirs(os.path.join(scratch, "work"))
    video, tones = make_monitor_media(media)
    simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data", "--dump-dir", dump, "--release", "7",
                                                     "--release", "8"))
    nubrix, events = pieces.enter_context(start_nubrix(build))
    return video, tones, dump, simulator, nubrix, events


def case_receive(build, source, scratch):
    """The stand-in replays 1080p50 starting mid-GOP with two ADTS channels."""
    with contextlib.ExitStack() as pieces:
        import struct
        video, tones, dump, simulator, nubrix, events = receive_setup(pieces, build, scratch)
        zentrel, out = pieces.enter_context(start_zentrel(build, os.path.join(scratch, "work"),
                                                          "--type=stream_rx_zarp", "--h264",
                                                          "--framerate=50", "--buffer-format=NV12", "--audio-count=2"))
        simulator.expect_sent(121, [0, 0, 0, 0, 0])
        # Before the stream the defaults: 1080p50, H.265, NV12; two channels.
        simulator.expect_sent(27, [1920 | 1080 << 16, 50000 | 1000 << 16, 0x010000 * 2 | 1 << 8])
        simulator.expect_sent(28, [48000, 2 | 1 << 16])
        step("27 and 28 announce 1080p50 NV12 and two 48 kHz channels")
        out.expect(lambda text: "ZarpSrc::configure" in text, "configured")
        nubrix_command(nubrix, events, f"replay {video} 50 10 {tones[0]} {tones[1]}")
        simulator.expect_sent(27, [1920 | 1080 << 16, 50000 | 1000 << 16, 0x010000 * 2 | 2 << 8])
        step("the received stream's format is announced on 27: H.264")
        events.expect(lambda text: text.startswith("replayed "), "the replay's end", timeout=TIMEOUT)
        frames = decoded_frames(dump, 125)
        # 140 frames sent: the first is taken for the format, 14 more come before
        # the first IDR (frame 25 of the stream).
        check(len(frames) == 125, f"125 decoded frames on 7, from the first IDR on ({len(frames)})")
        with open(frames[0], "rb") as first:
            check(first.read() == reference_frame(video, 25),
                  "the first is the IDR as ffmpeg decodes it, NV12 byte for byte")
        data = b"".join(open(path, "rb").read() for path in dumped(dump, 8))
        samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
        left, right = samples[0::2], samples[1::2]
        check(len(left) > 48000 * 2, f"about 3 s of two-channel audio on 8 ({len(left)} samples)")
        check(abs(tone_frequency(left) - 440) < 15 and abs(tone_frequency(right) - 1000) < 15,
              f"channel 0 carries 440 Hz, channel 1 1000 Hz ({tone_frequency(left):.0f}, {tone_frequency(right):.0f})")
        status = interrupt(zentrel)
        log = out.drain()
        check(status == 0, f"SIGINT ends the receive pipeline, status 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(log.split("\n")[-60:])))
        stop(nubrix)
        simulator.stop()


def case_ipc_sink(build, source, scratch):
    """The test-pattern encode with --ipc-sink, with nubrix and without."""
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        upload = os.path.join(work, "upload.h264")
        nubrix, events = pieces.enter_context(start_nubrix(build, "--upload-out", upload))
        zentrel, out = pieces.enter_context(start_zentrel(build, work, "--type=cp_tpg", "--h264", "--count=40",
                                                          "--ipc-sink",
                                                          "--outfile=" + os.path.join(work, "tpg.mov")))
        check(wait_exit(zentrel, 180) == 0, "the test-pattern encode with the IPC sink ends after its frames")
        stop(nubrix)
        events.drain()
        uploads = [text.split() for text in events.seen if text.startswith("upload ")]
        check(len(uploads) == 40 and all(u[1] == "1" for u in uploads),
              f"40 interface-15 datagrams, each with its buffer ({len(uploads)})")
        # The test pattern's frames carry no frame metadata: id 0xFFFF, sent as
        # its low 15 bits.
        check(all(u[3] == str(0x7FFF) for u in uploads), "frame id 0xFFFF sent as its low 15 bits, 32767")
        sizes = [int(u[2]) for u in uploads]
        check(all(size > 0 for size in sizes) and os.path.getsize(upload) == sum(sizes),
              f"nubrix mapped every frame's buffer, {sum(sizes)} bytes in all")
        log = out.drain()
        check("IPCVideoSink buffer stats: rx=40 drop=0" in log and "sent=40" in log, "the sink's statistics line")

        # Without nubrix every frame is lost, the pipeline runs to its limit.
        zentrel, out = pieces.enter_context(start_zentrel(build, work, "--type=cp_tpg", "--h264", "--count=20",
                                                          "--ipc-sink",
                                                          "--outfile=" + os.path.join(work, "tpg2.mov")))
        check(wait_exit(zentrel, 180) == 0, "without nubrix the encode still runs to its frame limit")
        log = out.drain()
        check("IPCVideoSink: Not ready to send video buffer but not terminating pipeline." in log,
              "each frame is logged as not sent")
        check("IPCVideoSink buffer stats: rx=20 drop=20" in log and "sent=0" in log,
              "and counted as dropped, not as sent")
        info = probe.fields(os.path.join(work, "tpg2.mov"), "stream=codec_name,nb_read_frames", count_frames=True)
        check(info.get("nb_read_frames") == "20", f"the file branch has every frame: {info}")
        simulator.stop()


def held_kb(pid):
    """What a process holds: its resident memory and the buffers of its
    peers' memfds it keeps open (their pages stay for as long as it does,
    mapped or not)."""
    held = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("/memfd:monitor"):
                held += os.stat(f"/proc/{pid}/fd/{name}").st_blocks * 512
        except OSError:
            continue
    return resident_kb(pid) + held // 1024


def held_growth_kb(process, until):
    """How far what the process holds rose above what it held at the call,
    by the time `until()` holds (waited for as long as TIMEOUT * 5)."""
    before = most = held_kb(process.pid)
    deadline = time.monotonic() + TIMEOUT * 5
    while not until() and time.monotonic() < deadline:
        most = max(most, held_kb(process.pid))
        time.sleep(0.01)
    check(until(), "the peer has sent all it was told to")
    return most - before


def case_receive_flood(build, source, scratch):
    """A nubrix that sends 50 frames at the size bound (32 MiB: the stream's
    first key frame, zero-padded) back to back, each as soon as zentrel
    takes the last, then, once zentrel is through them, the stream. zentrel
    queues a few of them, drops the rest, and decodes the stream after
    them."""
    with contextlib.ExitStack() as pieces:
        video, _, dump, simulator, nubrix, events = receive_setup(pieces, build, scratch)
        zentrel, out = start_receiving(pieces, build, scratch)
        nubrix_command(nubrix, events, f"monitor-flood {video} {32 << 20} 50")

        def flooded():
            events.drain()
            return "monitor-flooded 50" in events.seen
        growth = held_growth_kb(zentrel, flooded)
        # The decoding stages after the source hold about a dozen frames of
        # this size themselves (the decoder stand-in decodes with a frame
        # thread a core); the source's own queue adds three at most, where
        # it took every one (1.7 GiB).
        check(growth < 600 << 10, f"zentrel's memory and the buffers it keeps grew by less than 600 MiB "
              f"({growth >> 10} MiB)")
        check(zentrel.poll() is None, f"zentrel lives after the flood ({zentrel.poll()})")
        flood = len(decoded_frames(dump, 50))
        nubrix_command(nubrix, events, f"replay {video} 50 0")
        events.expect(lambda text: text.startswith("replayed "), "the replay's end", timeout=TIMEOUT)
        frames = decoded_frames(dump, flood + 150)
        check(len(frames) > flood, f"frames of the stream decoded after the flood's {flood} ({len(frames) - flood})")
        last = open(frames[-1], "rb").read() if frames else b""
        check(last == reference_frame(video, 149),
              "the last decoded frame is the stream's last as ffmpeg decodes it, NV12 byte for byte")
        status = interrupt(zentrel)
        log = out.drain()
        check("ZarpSrc: video queue full" in log, "the frames past the source's bound are dropped and told")
        check(status == 0, f"SIGINT ends the receive pipeline, status 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(log.split("\n")[-60:])))
        stop(nubrix)
        simulator.stop()


def case_receive_rewritten(build, source, scratch):
    """A nubrix that writes over 20 frames after it sent them, in memfds
    sealed at their size (their bytes still writable): the key frame of a
    640x360 stream and the frame's own bytes in turn, for 100 ms each.
    zentrel drops what it cannot decode, goes on, and decodes the stream to
    its end."""
    with contextlib.ExitStack() as pieces:
        video, _, dump, simulator, nubrix, events = receive_setup(pieces, build, scratch)
        other = os.path.join(scratch, "media", "other.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=50",
                        "-frames:v", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                        "-x264-params", "aud=1", "-f", "h264", other], check=True)
        zentrel, out = start_receiving(pieces, build, scratch)
        nubrix_command(nubrix, events, f"monitor-rewrite {video} {other} 20")
        events.expect(lambda text: text.startswith("monitor-rewritten 20 "), "20 frames rewritten", timeout=TIMEOUT)
        frames = decoded_frames(dump, 125)
        check(zentrel.poll() is None, f"zentrel lives after its frames were rewritten ({zentrel.poll()})")
        # The frames rewritten are at most the 100th; the stream's last
        # key frame is the 125th.
        last = open(frames[-1], "rb").read() if frames else b""
        check(last == reference_frame(video, 149),
              f"the last of {len(frames)} decoded frames is the stream's last as ffmpeg decodes it, NV12 byte for byte")
        status = interrupt(zentrel)
        log = out.drain()
        check("not-negotiated" not in log, "no frame stopped the pipeline")
        check(status == 0, f"SIGINT ends the receive pipeline, status 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(log.split("\n")[-60:])))
        stop(nubrix)
        simulator.stop()


def case_receive_shrunk(build, source, scratch):
    """A nubrix that takes its monitor buffers back: 100 non-IDR frames at
    the start of 32 MiB memfds (the largest video frame taken), which the
    source parses while it waits for a key frame, then 100 frames of a real
    stream; every memfd is truncated
    0 to 80 ms after it was sent. zentrel lives, says which frames it
    dropped, decodes the stream from its first IDR and ends on Ctrl-C."""
    with contextlib.ExitStack() as pieces:
        video, _, dump, simulator, nubrix, events = receive_setup(pieces, build, scratch)
        zentrel, out = start_receiving(pieces, build, scratch)
        nubrix_command(nubrix, events, f"monitor-shrink {video} {32 << 20} 100")
        events.expect(lambda text: text.startswith("monitor-shrunk "),
                      "every frame sent and shrunk", timeout=TIMEOUT * 5)
        if zentrel.poll() is not None:
            print("zentrel's last lines:\n" + "\n".join(out.drain().split("\n")[-400:]))
        check(zentrel.poll() is None, f"zentrel lives after its monitor buffers shrank ({zentrel.poll()})")
        check(zentrel.poll() is None and eventually(lambda: len(dumped(dump, 7)) > 0, TIMEOUT),
              f"and decodes the stream from its first IDR ({len(dumped(dump, 7))} frames on 7)")
        status = interrupt(zentrel)
        log = out.drain()
        # The lines of each frame dropped are rate-limited: the source's
        # statistics at the end count them all (shrunk, or read whole and
        # found no key frame).
        stats = [text for text in log.split("\n") if "V ZarpSrc buffer stats:" in text]
        dropped = int(stats[-1].split(" drop=")[1].split()[0]) if stats else 0
        check(dropped >= 99, f"each large non-IDR frame is dropped, shrunk or read whole and found no key frame: "
              f"{stats[-1:]}")
        check(status == 0, f"SIGINT ends the receive pipeline, status 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(log.split("\n")[-60:])))
        stop(nubrix)
        simulator.stop()


CASES = {
    "ipc-sink": case_ipc_sink,
    "receive": case_receive,
    "receive-flood": case_receive_flood,
    "receive-rewritten": case_receive_rewritten,
    "receive-shrunk": case_receive_shrunk,
    "send": case_send,
    "send-without-nubrix": case_send_without_nubrix,
}


if __name__ == "__main__":
    cases.main(CASES, __file__, "zarp-system-")
