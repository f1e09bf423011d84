#!/usr/bin/python3
"""The real sondrik in the test sandbox with the co-processor simulator
(copro-sim) on "/dev/copro_comms_app5": 10 s of a 1 kHz sine fed as the
co-processor feeds it, in 6144-byte blocks on message 9, comes back as AAC or
AC-3 frames on message 10, which ffprobe and an FFT read back; the encoder
settings of message 12 and the defaults file; lying sizes.

usage: sondrik_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: aac | aac-64k | ac3 | configuration | lying-sizes | no-releases | command-line
"""
import contextlib
import os
import subprocess
import sys
import time

import cases
from simdevice import copro, dumps, gst, paths, probe, programs
from cases import check
from simdevice.processes import interrupt, open_descriptors, wait_exit
from simdevice.waits import TIMEOUT, eventually
import audio_testing as audio

BLOCK = 6144
# What sondrik logs at error priority for each block it takes.
PER_BLOCK_LINES = ("msg_input_audio_buffer:", "push, stats:")


def start_sondrik(build, work, *arguments):
    return programs.start(build, "sondrik", "--verbose", *arguments, cwd=work, stdin=subprocess.DEVNULL,
                          env=gst.audio_plugin_env(build))


def config_request(simulator, codec, bit_rate, tag=0):
    """Message 12 and the reply's result byte (word 0's low byte)."""
    simulator.command(f"send 12 {codec | tag << 8:#x} {bit_rate} 0x5a5a")
    line = simulator.expect(lambda ln: ln.startswith("sent ") and " id=12 " in ln and "flags=0x80" in ln, "reply 12")
    words = [int(w, 16) for w in line.split("words=")[1].split()[:3]]
    check(words[0] >> 8 == tag and words[1] == bit_rate and words[2] == 0x5A5A,
          f"the reply returns the request's other bytes: {line}")
    return words[0] & 0xFF


def wait_configured(simulator, codec, bit_rate, out):
    """The handler answers with the current codec once the pipeline is
    configured and its client attached (0 before, nothing before the
    handler exists)."""
    simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
    out.expect(lambda ln: ln.startswith("configuration: "), "the configuration line", timeout=TIMEOUT)
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        if config_request(simulator, codec, bit_rate) == codec:
            return True
        time.sleep(0.2)
    return False


def feed(simulator, scratch, pcm, block=BLOCK):
    """The PCM in blocks on message 9: address 0, size, bytes written,
    frame id; the last block as long as what is left."""
    path = os.path.join(scratch, "block.pcm")
    count = 0
    for at in range(0, len(pcm), block):
        chunk = pcm[at:at + block]
        with open(path, "wb") as f:
            f.write(chunk)
        simulator.command(f"buffer-raw 9 {path} 0 {len(chunk)} 0 0 {len(chunk)} {count}")
        count += 1
    return count


def end_of_stream(simulator, sondrik, out):
    """Message 11, and sondrik's exit status and output once it has ended."""
    simulator.command("send 11")
    out.expect(lambda ln: "End-Of-Stream reached" in ln, "end of stream", timeout=TIMEOUT)
    status = wait_exit(sondrik)
    return status, out.drain()


def encode_case(build, source, scratch, codec_name, codec, bit_rate, extension, seconds=10):
    dump = os.path.join(scratch, "dump")
    work = os.path.join(scratch, "work")
    os.makedirs(dump)
    os.makedirs(work)
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5", "--dump-dir", dump, "--release",
                                                         "10"))
        arguments = ["--debug", f"--aud-codec-type={codec_name}", f"--aud-enc-br={bit_rate}"]
        sondrik, out = pieces.enter_context(start_sondrik(build, work, *arguments))
        check(wait_configured(simulator, codec, bit_rate, out), f"{codec_name}: configured and answering message 12")
        pcm = audio.sine_s24le_stereo(1000, seconds)
        started = time.monotonic()
        blocks = feed(simulator, scratch, pcm)
        check(blocks == -(-len(pcm) // BLOCK), f"{seconds} s in {blocks} blocks of at most {BLOCK} bytes")
        status, log = end_of_stream(simulator, sondrik, out)
        check(status == 0, f"sondrik ends after end of stream with status 0 ({status})")
        check("refused" not in log, "no block refused")
        # The lines of every block keep their text but come once, then at
        # most once in 10 s.
        took = time.monotonic() - started
        for text in PER_BLOCK_LINES:
            lines = [ln for ln in log.split("\n") if text in ln]
            check(1 <= len(lines) <= 1 + took // 10,
                  f"{len(lines)} {text!r} lines for {blocks} blocks in {took:.0f} s: {lines[:3]}")
        stats = [ln for ln in log.split("\n") if "AudioSink buffer stats:" in ln]
        fields = dict(w.split("=") for w in stats[-1].split() if "=" in w) if stats else {}
        # sondrik may end before the simulator has taken its last frames off
        # the channel: each is dumped as it is taken, before it is printed.
        eventually(lambda: len(simulator.sent(10)) >= int(fields.get("sent", "0")))

        frames = dumps.dumped(dump, 10)
        encoded = os.path.join(scratch, f"out.{extension}")
        with open(encoded, "wb") as f:
            for path in frames:
                with open(path, "rb") as frame:
                    data = frame.read()
                f.write(dumps.adts_header(len(data)) + data if codec == 2 else data)
        total = sum(os.path.getsize(p) for p in frames)
        info = probe.fields(encoded, "stream=codec_name,profile,sample_rate,channels:format=duration")
        duration = float(info.get("duration", "0"))
        expected_codec = "aac" if codec == 2 else "ac3"
        check(info.get("codec_name") == expected_codec and info.get("sample_rate") == "48000"
              and info.get("channels") == "2", f"{len(frames)} frames probe as {expected_codec} 48 kHz stereo: {info}")
        if codec == 2:
            check(info.get("profile") == "LC", f"AAC-LC: {info.get('profile')}")
        check(seconds - 0.2 <= duration <= seconds + 0.3, f"{seconds} s long: {duration}")
        rate = total * 8 / seconds
        check(abs(rate - bit_rate) <= bit_rate * 0.1, f"{rate:.0f} b/s is {bit_rate} +-10 %")
        samples = audio.decode_left_channel(encoded)
        frequency = audio.dominant_frequency(samples)
        check(abs(frequency - 1000) <= 10, f"dominant frequency {frequency:.1f} Hz")

        held = simulator.held()
        check(not held, f"every PCM buffer is back with the simulator: {held[:3]}")
        # The releases of the last frames may cross the end of the run: the
        # sink drops what it still holds when it goes.
        check(fields.get("sent") == str(len(frames)) and fields.get("drop") == "0"
              and 0 < int(fields.get("returned", "0")) <= len(frames), f"every frame sent, none dropped: {stats}")


def case_aac(build, source, scratch):
    encode_case(build, source, scratch, "AAC", 2, 128000, "aac")


def case_aac_64k(build, source, scratch):
    """Another rate than the encoder's default, so the configured rate is
    seen to reach the encoder."""
    encode_case(build, source, scratch, "AAC", 2, 64000, "aac", seconds=4)


def case_ac3(build, source, scratch):
    encode_case(build, source, scratch, "AC3", 5, 192000, "ac3")


def case_configuration(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        # Root writes through file modes: a mount of its own lets the test make
        # the working directory read-only under the running program.
        subprocess.run(["mount", "--bind", work, work], check=True)
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5"))
        sondrik, out = pieces.enter_context(start_sondrik(build, work))
        check(wait_configured(simulator, 2, 128000, out), "started without options: AAC at 128000 is current")
        conf = os.path.join(work, "sondrik.conf")
        check(not os.path.exists(conf), "the current settings write no file")
        check(config_request(simulator, 5, 128000, tag=0x34) == 255, "AC-3 at 128000: stored, restart needed (255)")
        with open(conf) as f:
            text = f.read()
        check(text == 'MODE=enc\nSERVICE_OPTIONS=" --aud-codec-type=AC3 --aud-enc-br=128000"\n',
              f"the defaults file: {text!r}")
        mtime = os.stat(conf).st_mtime_ns
        time.sleep(0.05)
        check(config_request(simulator, 5, 128000) == 5, "the same again is current: codec byte returned")
        check(os.stat(conf).st_mtime_ns == mtime, "and the file is not rewritten")
        for label, codec, rate in (("OPUS", 3, 128000), ("none", 0, 128000), ("bit rate above 2^31-1", 2, 2 ** 31),
                                   ("bit rate 2^32-1", 5, 2 ** 32 - 1),
                                   ("AAC above its encoder's 320000", 2, 400000),
                                   ("AC-3 above its highest rate", 5, 1000000),
                                   ("AC-3 between two of its rates", 5, 100000)):
            check(config_request(simulator, codec, rate) == 0, f"{label}: refused (0)")
        with open(conf) as f:
            check(f.read() == text, "refused requests leave the file as it was")
        # A failed write keeps the old configuration: the working directory
        # (a mount of its own) turns read-only, so nothing can replace the file.
        subprocess.run(["mount", "-o", "remount,bind,ro", work], check=True)
        try:
            check(config_request(simulator, 2, 96000) == 0, "an unwritable defaults file: refused (0)")
        finally:
            subprocess.run(["mount", "-o", "remount,bind,rw", work], check=True)
        with open(conf) as f:
            check(f.read() == text, "the file keeps the stored settings")
        check(config_request(simulator, 5, 128000) == 5, "and AC-3 at 128000 is still current")
        check(config_request(simulator, 2, 96000) == 255, "once writable, the change is stored")
        with open(conf) as f:
            check(f.read() == 'MODE=enc\nSERVICE_OPTIONS=" --aud-codec-type=AAC --aud-enc-br=96000"\n',
                  "with the new settings")
        check(interrupt(sondrik) == 0, "Ctrl-C ends the run with status 0")
        log = out.drain()
        check("Ctrl-C pressed" in log, "and is logged")
        simulator.stop()


def case_lying_sizes(build, source, scratch):
    """Message 9 that names more than its buffer holds, bytes written beyond
    the buffer's size or in part frames: refused, the stream goes on."""
    with contextlib.ExitStack() as pieces:
        work = os.path.join(scratch, "work")
        dump = os.path.join(scratch, "dump")
        os.makedirs(work)
        os.makedirs(dump)
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5", "--dump-dir", dump, "--release",
                                                         "10"))
        sondrik, out = pieces.enter_context(start_sondrik(build, work))
        check(wait_configured(simulator, 2, 128000, out), "configured")
        path = os.path.join(scratch, "block.pcm")
        with open(path, "wb") as f:
            f.write(audio.sine_s24le_stereo(1000, 1024 / 48000))
        rows = [
            ("bytes written beyond the buffer's real size", f"0 {2 * BLOCK} 0 0 {2 * BLOCK} 1"),
            ("bytes written beyond word 1", f"0 {BLOCK - 6} 0 0 {BLOCK} 2"),
            ("part of a sample frame", f"0 {BLOCK} 0 0 {BLOCK - 1} 3"),
            ("an address whose page offset pushes the data past the end", f"0x10 {BLOCK} 0 0 {BLOCK} 4"),
        ]
        for label, words in rows:
            simulator.command(f"buffer-raw 9 {path} {words}")
        # The first refusal is told; the others, a liar's every block, are
        # held back by the line's rate limit.
        out.expect(lambda ln: "msg_input_audio_buffer refused" in ln and "frame_id" not in ln, rows[0][0])
        feed(simulator, scratch, audio.sine_s24le_stereo(1000, 1))
        # The first block taken tells the counts: every row was dropped.
        stats = out.expect(lambda ln: "push, stats:" in ln, "the statistics of the first valid block")
        check(" rx=5 " in stats and " drop=4 " in stats, f"the {len(rows)} rows were refused: {stats}")
        simulator.command("send 11")
        out.expect(lambda ln: "End-Of-Stream reached" in ln, "end of stream", timeout=TIMEOUT)
        check(sondrik.wait(TIMEOUT) == 0, "the stream went on after the refusals and ended normally")
        check(len(dumps.dumped(dump, 10)) >= 40, f"{len(dumps.dumped(dump, 10))} frames of the valid second")
        simulator.stop()


def case_no_releases(build, source, scratch):
    """A co-processor that never releases an encoded frame: 5,000 blocks at
    descriptor limits of 256 and 64. sondrik holds at most a quarter of its
    descriptors' worth of frames (128 at most) and drops the rest with a
    counted, rate-limited line; its descriptors stay flat, no PCM block is
    lost, and it ends cleanly at the end of stream, however few descriptors
    it may open (a sanitizer that finds none to check memory with reports
    a fault of its own)."""
    with contextlib.ExitStack() as pieces:
        blocks = 5000
        pcm = audio.sine_s24le_stereo(1000, 1)
        ring = [os.path.join(scratch, f"ring{slot}.pcm") for slot in range(8)]

        def block_files():
            for i in range(blocks):
                with open(ring[i % 8], "wb") as f:
                    f.write(pcm[(i % (len(pcm) // BLOCK)) * BLOCK:][:BLOCK])
                yield ring[i % 8]
        for limit, held in ((256, 64), (64, 16)):
            label = f"ulimit -n {limit}"
            work = os.path.join(scratch, f"work{limit}")
            os.makedirs(work)
            simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5"))
            # --debug: the statistics line at the end.
            sondrik, out = pieces.enter_context(programs.start(build, "sondrik", "--debug", cwd=work,
                                                               stdin=subprocess.DEVNULL,
                                                               env=gst.audio_plugin_env(build),
                                                               command_prefix=["prlimit", f"--nofile={limit}:{limit}",
                                                                               "--"]))
            check(wait_configured(simulator, 2, 128000, out), f"{label}: configured")
            counts = {}
            started = time.monotonic()
            for i in copro.send_ring(simulator, 9, block_files(), lambda i: f"0 {BLOCK} 0 0 {BLOCK} {i}"):
                if i + 1 in (1000, blocks):
                    counts[i + 1] = open_descriptors(sondrik.pid)
            seconds = time.monotonic() - started
            # Past the bound only the encoded buffers in flight to the sink vary
            # (with scheduling: 7 more were seen on a loaded 2-core run); a leak
            # adds one for each of the thousands of blocks past the bound.
            check(counts[blocks] - counts[1000] <= 16 and counts[blocks] < limit,
                  f"{label}: descriptors flat: {counts[1000]} after 1,000 blocks, {counts[blocks]} after {blocks}")
            status, log = end_of_stream(simulator, sondrik, out)
            check(status == 0 and "runtime error" not in log and "ERROR: " not in log,
                  f"{label}: sondrik ends with status 0 and a clean report ({status}):\n"
                  + "\n".join(log.split("\n")[-30:]))
            lost = [ln for ln in log.split("\n") if "Cannot map input buffer" in ln or "dropped a record" in ln
                    or "refused" in ln]
            check(not lost, f"{label}: no PCM block lost {lost[:2]}")
            full = [ln for ln in log.split(
                "\n") if f"holds {held} buffers without releasing them, frame dropped (" in ln]
            check(full and len(full) <= 1 + seconds // 10,
                  f"{label}: drops past {held} held frames are logged with their count, at most once in 10 s: "
                  f"{len(full)} lines in {seconds:.0f} s, {full[-1:]}")
            stats = [ln for ln in log.split("\n") if "AudioSink buffer stats:" in ln]
            fields = dict(w.split("=") for w in stats[-1].split() if "=" in w) if stats else {}
            check(fields.get("sent") == str(held) and int(fields.get("drop", 0)) >= blocks - held - 2,
                  f"{label}: {held} frames held for the co-processor, the others dropped: {stats[-1:]}")
            simulator.stop()


def run(build, arguments):
    return subprocess.run([paths.program(build, "sondrik")] + arguments, capture_output=True,
                          text=True, timeout=30, env=gst.audio_plugin_env(build))


def case_command_line(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        help_text = run(build, ["--help"])
        check(help_text.returncode == 0 and help_text.stdout.startswith("Usage: ")
              and "Pipeline types are: enc, unknown, \n\nUsage Examples:\n" in help_text.stdout
              and "default: 128000" in help_text.stdout and "default: AAC" in help_text.stdout,
              f"--help: usage, types in name order, exit 0: {help_text.stdout[-200:]!r}")
        for label, arguments, expected in (
                ("type foo", ["--type=foo"], "Invalid pipeline type 'foo'\nPipeline types are: enc, unknown, \n"),
                ("codec in lower case", ["--aud-codec-type=ac3"], "Invalid audio codec option 'ac3'\n"),
                ("option n", ["-n"], "Unexpected option 110 n\n"),
                ("bit rate above 2^31-1", ["--aud-enc-br=2147483648"], "Invalid audio encoder bit rate"),
                ("two arguments", ["a", "b"], "")):
            result = run(build, arguments)
            check(result.returncode == 1 and expected in result.stdout, f"{label}: status 1 ({result.stdout!r})")
        # Without the simulator the channel cannot be opened.
        result = run(build, ["--verbose"])
        check(result.returncode == 255 and "IPI Interface init failed! Exiting!" in result.stdout + result.stderr,
              f"no mailbox device: status 255 ({result.returncode})")
        # A rate the encoder does not take is an option error once GStreamer
        # can say what the encoder takes, before anything is encoded.
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5"))
        for label, arguments, expected in (
                ("AAC at 400000", ["--aud-enc-br=400000"],
                 "Invalid audio encoder bit rate '400000' (AAC takes 0 to 320000)\n"),
                ("AC-3 at 1000000", ["--aud-codec-type=AC3", "--aud-enc-br=1000000"],
                 "Invalid audio encoder bit rate '1000000' (AC3 takes 32000, 40000, "),
                ("AC-3 at 100000", ["--aud-enc-br=100000", "--aud-codec-type=AC3"],
                 "Invalid audio encoder bit rate '100000' (AC3 takes ")):
            sondrik, out = pieces.enter_context(start_sondrik(build, scratch, *arguments))
            status = wait_exit(sondrik)
            log = out.drain()
            check(status == 1 and expected in log and "configuration: " not in log,
                  f"{label}: refused with status 1 before the pipeline is configured ({status}, {log[-300:]!r})")
        simulator.stop()


CASES = {"aac": case_aac, "aac-64k": case_aac_64k, "ac3": case_ac3, "configuration": case_configuration,
         "lying-sizes": case_lying_sizes,
         "no-releases": case_no_releases, "command-line": case_command_line}

if __name__ == "__main__":
    if "--scratch" in sys.argv:
        os.environ["AUDIO_TEST_SCRATCH"] = sys.argv[sys.argv.index("--scratch") + 1]
    cases.main(CASES, __file__, prefix="sondrik-")
