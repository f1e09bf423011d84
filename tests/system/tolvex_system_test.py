#!/usr/bin/python3
"""The real tolvex in the test sandbox with the co-processor simulator
(copro-sim) on "/dev/copro_comms_app5" and the stand-in nubrix on
"nubrix_socket": talkback ADTS frames forwarded by the stand-in come out as
PCM blocks on message 8, byte for byte what gst-launch-1.0 makes of the same
file; re-send requests pace the stream; the start order of tolvex and nubrix
does not matter; the file-fed simulation.

usage: tolvex_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: decode | resend | start-order | shrunk-buffers | simulation | command-line
"""
import contextlib
import os
import shlex
import subprocess
import sys
import time

import cases
from simdevice import copro, dumps, gst, paths, programs
from cases import check, step
from simdevice.processes import interrupt, quit, wait_exit
from simdevice.programs import standin as start_nubrix, standin_command as nubrix_command
from simdevice.waits import TIMEOUT, eventually, while_progressing
import audio_testing as audio


# tolvex where the simulation case's private /tmp binds the build.
PRIVATE_TOLVEX = paths.program("/run/tolvex-build", "tolvex")


def start_tolvex(build, work, *arguments, private_tmp=None):
    """tolvex --verbose with these arguments; with `private_tmp` (a shell
    command that lays out a private /tmp), tolvex with these arguments
    alone in a mount namespace of its own that runs that command first."""
    if private_tmp is None:
        arguments = ("--verbose",) + arguments
        command_prefix, path = (), None
    else:
        command_prefix = ["/usr/bin/unshare", "--mount", "sh", "-c", f'{private_tmp} && exec "$0" "$@"']
        path = PRIVATE_TOLVEX
    return programs.start(build, "tolvex", *arguments, cwd=work, stdin=subprocess.DEVNULL,
                          env=gst.audio_plugin_env(build), command_prefix=command_prefix, path=path)


def make_adts(directory, seconds=3, frequency=1000, rate=48000):
    path = os.path.join(directory, "talkback.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency={frequency}:sample_rate={rate}", "-t", str(seconds), "-ac", "2",
                    "-c:a", "aac", "-f", "adts", path], check=True)
    return path


def reference_pcm(path, width, scratch):
    """What gst-launch-1.0 makes of the file with the same elements."""
    out = os.path.join(scratch, f"reference{width}.pcm")
    fmt = "S16LE" if width == 16 else "S24LE"
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "aacparse", "!", "faad", "!",
                    "audioconvert", "!", "audioresample", "!",
                    f"audio/x-raw,format={fmt},rate=48000,channels=2,layout=interleaved", "!",
                    "filesink", f"location={out}"], check=True)
    with open(out, "rb") as f:
        return f.read()


def collected(dump):
    data = b""
    for path in dumps.dumped(dump, 8):
        with open(path, "rb") as f:
            data += f.read()
    return data


def decode_setup(pieces, build, source, scratch, seconds):
    """The dump and working directories, a tone of `seconds` as ADTS, and the
    simulator dumping and releasing every PCM block, in the case's pieces."""
    dump = os.path.join(scratch, "dump")
    work = os.path.join(scratch, "work")
    os.makedirs(dump)
    os.makedirs(work)
    adts = make_adts(scratch, seconds=seconds)
    simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5", "--dump-dir", dump, "--release", "8"))
    return dump, work, adts, simulator


def case_decode(build, source, scratch):
    """24-bit output through the stand-in, compared with gst-launch-1.0."""
    with contextlib.ExitStack() as pieces:
        dump, work, adts, simulator = decode_setup(pieces, build, source, scratch, 3)
        reference = reference_pcm(adts, 24, scratch)
        nubrix, events = pieces.enter_context(start_nubrix(build))
        tolvex, out = pieces.enter_context(start_tolvex(build, work, "--debug", "--out-bitwidth=24"))
        events.expect(lambda ln: ln == "talkback 1", "the talkback request", timeout=TIMEOUT)
        events.expect(lambda ln: ln.startswith("status-sent ") and ln.endswith(" 14 0"), "the handler's status")
        step("tolvex asks nubrix for talkback and nubrix's handler announces itself")
        nubrix_command(nubrix, events, f"talkback {adts}")
        events.expect(lambda ln: ln.startswith("talkback-sent "), "all frames sent", timeout=TIMEOUT)
        # A live stream never ends, and the parser holds the newest frame until
        # the next one shows where it ends: all but the last 1024 samples.
        frame = 1024 * 6
        check(eventually(lambda: len(collected(dump)) >= len(reference) - frame, TIMEOUT),
              f"the PCM blocks add up to the reference's {len(reference)} bytes but one frame ({len(collected(dump))})")
        pcm = collected(dump)
        check(len(pcm) == len(reference) - frame and pcm == reference[:len(pcm)],
              f"byte-identical to gst-launch-1.0's S24LE ({len(pcm)} of {len(reference)} bytes)")
        samples = [int.from_bytes(pcm[i:i + 3], "little", signed=True) for i in range(0, min(len(pcm), 6 * 40000), 6)]
        frequency = audio.dominant_frequency(samples)
        check(abs(frequency - 1000) <= 10, f"a 1 kHz tone: {frequency:.1f} Hz")
        check(interrupt(tolvex) == 0, "Ctrl-C ends the run with status 0")
        log = out.drain()
        stats = [ln for ln in log.split("\n") if "AudioSink buffer stats:" in ln]
        fields = dict(w.split("=") for w in stats[-1].split() if "=" in w) if stats else {}
        check(fields.get("sent") == fields.get("returned") and fields.get("drop") == "0" and fields.get("sent") != "0",
              f"every block released, none dropped: {stats[-1:]}")
        check(not simulator.held(), "no buffer outstanding")
        quit(nubrix)
        simulator.stop()


def sent_blocks(simulator):
    """Every block message not yet claimed, with what has arrived so far."""
    return [ln for ln in simulator.pending() if ln.startswith("sent ") and " id=8 " in ln]


def words_of(line):
    return [int(w, 16) for w in line.split("words=")[1].split()[:7]]


def case_resend(build, source, scratch):
    """The simulator releases nothing by itself: a re-send request holds new
    blocks back until the next release, which sends the request's block
    again."""
    with contextlib.ExitStack() as pieces:
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        adts = make_adts(scratch, seconds=2)
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5"))
        nubrix, events = pieces.enter_context(start_nubrix(build))
        tolvex, out = pieces.enter_context(start_tolvex(build, work, "--debug"))
        events.expect(lambda ln: ln == "talkback 1", "the talkback request", timeout=TIMEOUT)
        nubrix_command(nubrix, events, f"talkback {adts}")
        first = simulator.expect(lambda ln: ln.startswith("sent ") and " id=8 " in ln, "a first block")
        words = words_of(first)
        check(words[1] > 0 and words[4] == 0xFFFFFFFF, f"block 1: size {words[1]}, no frame id")
        # Re-send request for the first block.
        simulator.command("send 8 " + " ".join(f"{w:#x}" for w in words[:3] + [1] + words[4:]))
        time.sleep(1.0)
        before = len(sent_blocks(simulator))
        time.sleep(0.5)
        check(len(sent_blocks(simulator)) == before, f"new blocks wait while a re-send is queued ({before})")
        # A release of another block lets the queued request go out again.
        second = sent_blocks(simulator)[0] if sent_blocks(simulator) else first
        simulator.command("send 8 " + " ".join(f"{w:#x}" for w in words_of(second)))
        again = simulator.expect(lambda ln: ln.startswith("sent ") and " id=8 " in ln and words_of(ln)[0] == words[0]
                                 and words_of(ln)[3] == 1, "the block sent again")
        check(words_of(again)[:3] == words[:3], f"the queued words go out again as received: {again}")
        check(eventually(lambda: len(sent_blocks(simulator)) > before + 2, TIMEOUT), "and new blocks follow")
        # Nothing is released any more: the wait at the end gives up.
        tolvex.send_signal(2)
        check(tolvex.wait(TIMEOUT) == 0, "Ctrl-C ends the run: the release wait is bounded")
        log = out.drain()
        check("resent=1" in log, "the statistics count one re-send")
        quit(nubrix)
        simulator.stop()


def case_start_order(build, source, scratch):
    """tolvex before nubrix, then nubrix restarted: talkback is asked for on
    every connection and decoded after each."""
    with contextlib.ExitStack() as pieces:
        dump, work, adts, simulator = decode_setup(pieces, build, source, scratch, 1)
        tolvex, out = pieces.enter_context(start_tolvex(build, work))
        out.expect(lambda ln: "making ZarpSourceElement sourced from Cloud Service." in ln, "configured")
        time.sleep(1.5)
        check(tolvex.poll() is None, "without nubrix tolvex runs and waits")
        for round_ in ("started after tolvex", "restarted"):
            nubrix, events = pieces.enter_context(start_nubrix(build))
            events.expect(lambda ln: ln == "talkback 1",
                          f"the talkback request when nubrix is {round_}", timeout=TIMEOUT)
            before = len(collected(dump))
            nubrix_command(nubrix, events, f"talkback {adts}")
            events.expect(lambda ln: ln.startswith("talkback-sent "), "frames sent", timeout=TIMEOUT)
            check(eventually(lambda: len(collected(dump)) > before + 100000, TIMEOUT),
                  f"nubrix {round_}: talkback decoded ({len(collected(dump)) - before} bytes)")
            quit(nubrix)
        check(interrupt(tolvex) == 0, "Ctrl-C ends the run with status 0")
        simulator.stop()


def case_shrunk_buffers(build, source, scratch):
    """A nubrix that takes its buffers back: 80 frames in memfds of exactly
    their size, then every memfd truncated to 0 while the frames may still
    wait in the pipeline. tolvex lives, and an honest stream after it is
    decoded."""
    with contextlib.ExitStack() as pieces:
        dump, work, adts, simulator = decode_setup(pieces, build, source, scratch, 2)
        nubrix, events = pieces.enter_context(start_nubrix(build))
        tolvex, out = pieces.enter_context(start_tolvex(build, work))
        events.expect(lambda ln: ln == "talkback 1", "the talkback request", timeout=TIMEOUT)
        for round_ in range(3):
            nubrix_command(nubrix, events, f"talkback-shrink {adts} 80")
            events.expect(lambda ln: ln == "talkback-shrunk 80", "80 frames sent and shrunk", timeout=TIMEOUT)
            # The frames that were still queued reach the parser within this.
            time.sleep(1.0)
            check(tolvex.poll() is None, f"round {round_ + 1}: tolvex lives after its buffers shrank ({tolvex.poll()})")
            if tolvex.poll() is not None:
                break
        before = len(collected(dump))
        nubrix_command(nubrix, events, f"talkback {adts}")
        events.expect(lambda ln: ln.startswith("talkback-sent "), "the honest frames sent", timeout=TIMEOUT)
        check(eventually(lambda: len(collected(dump)) > before + 200000, TIMEOUT),
              f"and goes on decoding: {len(collected(dump)) - before} bytes of PCM from the honest stream")
        check(tolvex.poll() is None and interrupt(tolvex) == 0, "Ctrl-C ends the run with status 0")
        quit(nubrix)
        simulator.stop()


def case_simulation(build, source, scratch):
    """The file-fed type reads "/tmp/sample1.aac" (a private /tmp here); a
    block limit sends that many blocks and decodes the rest."""
    with contextlib.ExitStack() as pieces:
        dump = os.path.join(scratch, "dump")
        work = os.path.join(scratch, "work")
        os.makedirs(dump)
        adts = make_adts(scratch, seconds=3)
        reference = reference_pcm(adts, 16, scratch)
        os.makedirs("/run/sim", exist_ok=True)
        subprocess.run(["cp", adts, "/run/sim/sample1.aac"], check=True)
        # The private /tmp would hide a build tree that lies under /tmp (a fresh
        # clone in a temporary directory): the tree is bound elsewhere first, and
        # the sanitizers' suppression files (the sanitizer build names them in
        # the environment) are bound back at their own path, for tolvex to read.
        suppressions = shlex.quote(os.path.join(source, "cmake"))
        private_tmp = (f"mkdir -p /run/tolvex-build /run/tolvex-cmake && mount --bind {build} /run/tolvex-build && "
                       f"mount --bind {suppressions} /run/tolvex-cmake && mount -t tmpfs tmpfs /tmp && "
                       f"mkdir -p {suppressions} && mount --bind /run/tolvex-cmake {suppressions}")
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5", "--dump-dir", dump, "--release",
                                                         "8"))
        os.makedirs(work)
        mount = f"{private_tmp} && cp /run/sim/sample1.aac /tmp/ && cd /"
        for label, extra in (("whole file", ""), ("block limit 20", " --count=20")):
            before = len(dumps.dumped(dump, 8))
            tolvex, out = pieces.enter_context(start_tolvex(build, work, "--debug",
                                                            "--type=zarp_talkback_rx_simulation", *extra.split(),
                                                            private_tmp=mount))
            status = wait_exit(tolvex)
            check(status == 0, f"{label}: ends at the file's end with status 0 ({status})")
            # tolvex waits for every release but the last block's: the simulator
            # may dump that block after tolvex has ended, and on a busy machine it
            # does. It is waited for as long as blocks keep coming.
            wanted = (lambda sizes: len(sizes) >= 20) if extra else (lambda sizes: sum(sizes) >= len(reference))
            while_progressing(lambda: [os.path.getsize(p) for p in dumps.dumped(dump, 8)[before:]], wanted)
            blocks = dumps.dumped(dump, 8)[before:]
            data = b"".join(open(p, "rb").read() for p in blocks)
            if extra:
                check(len(blocks) == 20, f"{label}: 20 blocks sent ({len(blocks)})")
                check(data == reference[:len(data)], f"{label}: the first blocks of the reference")
                log = out.drain()
                check("sent=20" in log and "drop=0" not in log, "the rest decoded and dropped")
            else:
                check(data == reference, f"{label}: byte-identical to gst-launch-1.0 ({len(data)}/{len(reference)})")
        # Without the file: status 2 after the 15 s wait.
        tolvex, out = pieces.enter_context(start_tolvex(build, work, "--verbose", "--type=zarp_talkback_rx_simulation",
                                                        private_tmp=f"{private_tmp} && cd /"))
        out.expect(lambda ln: 'Cannot find "/tmp/sample1.aac". Shutting down.' in ln,
                   "the missing file", timeout=TIMEOUT)
        check(tolvex.wait(TIMEOUT + 20) == 2, "a missing file: status 2 after the wait")
        simulator.stop()


def run(build, arguments):
    return subprocess.run([paths.program(build, "tolvex")] + arguments,
                          capture_output=True, text=True, timeout=60, env=gst.audio_plugin_env(build))


def case_command_line(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        help_text = run(build, ["--help"])
        check(help_text.returncode == 0 and help_text.stdout.startswith("Usage: ")
              and "Pipeline types are: unknown, zarp_talkback_rx, zarp_talkback_rx_simulation, \n\n" in help_text.stdout
              and "tolvex --debug --count=100 --type=zarp_talkback_rx_simulation" in help_text.stdout,
              "--help: usage, types in name order, examples, exit 0")
        for label, arguments, expected, status in (
                ("type foo", ["--type=foo"],
                 "Invalid pipeline type 'foo'\n"
                 "Pipeline types are: unknown, zarp_talkback_rx, zarp_talkback_rx_simulation, \n",
                 1),
                ("option n", ["-n"], "Unexpected option 110 n\n", 1),
                ("two arguments", ["a", "b"], "", 1)):
            result = run(build, arguments)
            check(result.returncode == status and expected in result.stdout,
                  f"{label}: status {status} ({result.stdout!r})")
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5"))
        for label, arguments, expected, status in (
                ("rate 32000", ["--out-samplerate=32000"], "Unavailable configuration: zarp_talkback_rx (1):", 22),
                ("unknown type idles", ["--type=unknown"], "configuration: unknown (0):", None)):
            tolvex, out = pieces.enter_context(start_tolvex(build, scratch, "--verbose", *arguments))
            line = out.expect(lambda ln: expected in ln, label, timeout=TIMEOUT)
            if status is None:
                time.sleep(0.5)
                check(tolvex.poll() is None and interrupt(tolvex) == 0, f"{label}: until Ctrl-C, then status 0")
            else:
                check(tolvex.wait(TIMEOUT) == status and "sample-rate=" not in line,
                      f"{label}: status {status}, no rate printed: {line}")
        tolvex, out = pieces.enter_context(start_tolvex(build, scratch, "--verbose", "--out-samplerate=48k",
                                                        "--count=0x10",
                                                        "--out-count=258"))
        line = out.expect(lambda ln: ln.startswith("configuration: "), "the configuration")
        check(" channel-count=2 " in line and " sample-rate=48000 " in line and " format=S16LE " in line
              and " layout=interleaved " in line,
              f"48k ignored, 258 channels cut to 2, S16LE interleaved by default: {line}")
        interrupt(tolvex)
        simulator.stop()


CASES = {"decode": case_decode, "resend": case_resend, "start-order": case_start_order,
         "shrunk-buffers": case_shrunk_buffers,
         "simulation": case_simulation, "command-line": case_command_line}

if __name__ == "__main__":
    if "--scratch" in sys.argv:
        os.environ["AUDIO_TEST_SCRATCH"] = sys.argv[sys.argv.index("--scratch") + 1]
    cases.main(CASES, __file__, prefix="tolvex-")
