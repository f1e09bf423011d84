#!/usr/bin/python3
"""The audio programs against their peers, in the test sandbox, interleaved.

Cost per block or frame: each side runs a short and a long feed in every
round (the sides alternate which goes first), and its processor time per
block is the difference of the two runs over the difference in blocks, so
neither side is charged its start-up (process start, dynamic loading,
pipeline construction). Processor time is user + system of the whole
process (wait4); medians of the rounds with their lowest and highest.

sondrik: a 1 kHz S24LE stereo sine, fed by copro-sim in 6144-byte blocks
from a ring of eight buffers that come round again (as the firmware's do),
one block every --block-ms (by default twice as fast as the audio's own
21.3 ms), encoded to AAC at 128 kb/s and handed back (message 10, released
at once); logging as on the device (syslog, the sandbox's sink). Against
gst-launch-1.0 encoding the same PCM with the same encoder ("faac", the
stand-in) into a file whose frames are counted, read by fdsrc from a pipe that the same feeder
writes one block at a time at the same pace: both sides wake once a block,
as they would on the device (a file read as fast as it goes would let the
peer's threads run without ever sleeping). Our own cost is sondrik's minus
its encoder thread's (the input queue's streaming thread, from /proc
schedstat, read once the last frame is out).

tolvex: the file-fed type ("zarp_talkback_rx_simulation") decoding ADTS AAC
and handing every PCM block to copro-sim (message 8, released at once),
against gst-launch-1.0 filesrc ! aacparse ! faad ! filesink on the same
file, per AAC frame. Our own cost is tolvex's minus gst-launch's: the same
parse and decode, which tolvex runs on the same streaming thread.

The share of the two error-priority log lines that sondrik writes for every
PCM block: the cost of one such record to syslog (framework_bench's
BM_LogErrorToSyslog) with a fast reader and with one that takes a record
every millisecond, times two, against sondrik's cost per block.

tolvex latency: talkback ADTS frames sent by a minimal nubrix (this script,
on "nubrix_socket") at the audio's own pace; latency from the datagram that
completes a block to the block's message 8 as copro-sim reports it, and from
the next datagram, which aacparse waits for before it passes a frame on.

Every run's output is counted: a side that handed out fewer frames or blocks
than it was given (less the couple an encoder or decoder keeps back) or
exited with an error ends the bench with the failure, and no row.

usage: audio_bench.py [--build DIR] [--runs N] [--short N] [--long N]
                      [--frames-short N] [--frames-long N] [--block-ms MS]
                      [--cpus 2,3 2-7]
                      [--programs BUILD] [--no-latency]
"""
import argparse
import array
import contextlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import audio_testing as audio
from simdevice import copro, gst, programs
from simdevice.exit_status import described
from simdevice.paths import program
from simdevice.started_process import Piece
from simdevice.scratch import sandboxed, scratch_directory

HERE = os.path.dirname(os.path.abspath(__file__))

BLOCK = 6144
RING = 8
ENCODER_THREAD = "aud-encmInQ:src"
TOLVEX_BUILD = "/run/tolvex-build"
SHARED = "/run/audio-bench"
# The build tree whose sondrik and tolvex run (--programs), for a before and
# after with everything else the same; the --build tree's when empty.
PROGRAMS = [None]
# Milliseconds between two PCM blocks fed to either encoding side (--block-ms).
PACE = [1024 / 48 / 2]


def paced(index, started):
    """Sleeps until block `index` of a feed that started at `started` is due."""
    delay = started + index * PACE[0] / 1000 - time.monotonic()
    if delay > 0:
        time.sleep(delay)


def gst_env(build):
    """The plugin path of the tests, and one registry for every run of both
    sides, written once by the warm-up (outside the private /tmp of tolvex)."""
    env = gst.audio_plugin_env(build)
    env["GST_REGISTRY"] = os.path.join(SHARED, "gst-registry.bin")
    return env


# The frames an encoder or decoder may keep back (faad keeps the first frame's
# output, aacparse passes the last on only at the end of the stream).
KEPT_BACK = 2


def counted(side, out, given):
    """A side's output must hold every unit it was given, less those kept
    back: else it skipped work, and its time would read as a fast one."""
    if out < given - KEPT_BACK:
        raise AssertionError(f"{side}: {out} out of {given} in")


def adts_frames(path):
    """The frames of an ADTS file."""
    with open(path, "rb") as f:
        data = f.read()
    frames, at = 0, 0
    while at + 7 <= len(data):
        at += ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames += 1
    return frames


def run_and_measure(start):
    """Wall seconds and processor seconds (user + system) of one run of the
    Piece that start() starts, and the Piece."""
    started = time.monotonic()
    with start() as process:
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - started, usage.ru_utime + usage.ru_stime, process


def thread_times(pid):
    """Processor seconds of each thread of a process, by thread name."""
    times = {}
    task = f"/proc/{pid}/task"
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except OSError:
            continue
        times[name] = times.get(name, 0) + ns / 1e9
    return times


def sondrik_ended(process, lines, when):
    """sondrik ended while the bench waited on it: the failure, with its
    status and its last lines."""
    status = described(process.wait())
    said = " | ".join(lines.drain().splitlines()[-3:])
    raise AssertionError(f"sondrik ended ({status}) {when}" + (f"; its last lines: {said}" if said else ""))


def connected(simulator, process, lines, within=60):
    """Waits for sondrik's connection to the simulator, in slices, so that
    its end is seen at once; its silence for `within` seconds fails."""
    end = time.monotonic() + within
    while simulator.ask("wait-connections 1 500", lambda line: line == "ok" or line.startswith("error")) != "ok":
        if process.poll() is not None:
            sondrik_ended(process, lines, "before it connected to the simulator")
        if time.monotonic() > end:
            raise AssertionError(f"sondrik did not connect to the simulator within {within} s (it still runs)")


def sondrik_run(build, source, scratch, pcm, blocks, tree):
    """One sondrik run of `blocks` blocks: wall, processor and encoder-thread seconds."""
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5", "--release", "10"))
        work = tempfile.mkdtemp(dir=scratch)
        started = time.monotonic()
        process, lines = pieces.enter_context(programs.start(tree, "sondrik", "--aud-codec-type=AAC",
                                                             "--aud-enc-br=128000", cwd=work, env=gst_env(build),
                                                             stdin=subprocess.DEVNULL))
        connected(simulator, process, lines)
        # The encoder settings are answered with the codec once the pipeline is
        # configured (and not at all before their handler is there).
        configured = False
        deadline = time.monotonic() + 60
        while not configured and time.monotonic() < deadline:
            if process.poll() is not None:
                sondrik_ended(process, lines, "before it answered its encoder settings")
            simulator.command("send 12 2 128000 0")
            line = simulator.take(lambda ln: " id=12 " in ln and "flags=0x80" in ln, 1)
            if line is not None:
                configured = int(line.split("words=")[1].split()[0], 16) & 0xFF == 2
            time.sleep(0.05)
        if not configured:
            raise AssertionError("sondrik never answered its encoder settings")
        paths = [os.path.join(work, f"block{slot}.pcm") for slot in range(RING)]
        lengths = []

        def paced_blocks():
            """Each block written into its ring slot's file at its time."""
            feed_started = time.monotonic()
            for i in range(blocks):
                paced(i, feed_started)
                chunk = pcm[(i % (len(pcm) // BLOCK)) * BLOCK:][:BLOCK]
                with open(paths[i % RING], "wb") as f:
                    f.write(chunk)
                lengths.append(len(chunk))
                yield paths[i % RING]

        # The ring's buffer comes back once sondrik is done with its block.
        for _ in copro.send_ring(simulator, 9, paced_blocks(), lambda i: f"0 {lengths[i]} 0 0 {lengths[i]} {i}",
                                 ring=RING):
            pass
        # Every frame out (the encoder keeps at most a couple back until the end).
        last, steady = -1, time.monotonic()
        while time.monotonic() - steady < 0.3:
            now = len(simulator.sent(10))
            if now != last:
                last, steady = now, time.monotonic()
            time.sleep(0.02)
        threads = thread_times(process.pid)
        counted("sondrik's AAC frames", len(simulator.sent(10)), blocks)
        simulator.command("send 11")
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - started
        simulator.stop()
        if os.waitstatus_to_exitcode(status) != 0:
            raise AssertionError(f"sondrik ended ({described(os.waitstatus_to_exitcode(status))}) when told to end")
        return wall, usage.ru_utime + usage.ru_stime, threads.get(ENCODER_THREAD, 0.0), threads


def gst_encode_run(build, pcm, blocks):
    """gst-launch-1.0 encoding `blocks` blocks of `pcm` written into its
    standard input at the feed's pace: wall and processor seconds. Its AAC
    goes into a file (ADTS, so that its frames can be counted)."""
    out = os.path.join(SHARED, "gst-encoded.aac")
    read, write = os.pipe()
    feeder_error = []

    def feed():
        try:
            feed_started = time.monotonic()
            for i in range(blocks):
                paced(i, feed_started)
                os.write(write, pcm[(i % (len(pcm) // BLOCK)) * BLOCK:][:BLOCK])
        except OSError as error:
            feeder_error.append(error)
        finally:
            os.close(write)
    feeder = threading.Thread(target=feed)
    feeder.start()
    wall, cpu, process = run_and_measure(lambda: Piece(
        ["gst-launch-1.0", "-q", "fdsrc", "fd=0", "blocksize=6144", "!", "rawaudioparse",
         "pcm-format=s24le", "sample-rate=48000", "num-channels=2", "!", "audioconvert", "!",
         "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved", "!", "queue", "!",
         "faac", "bitrate=128000", "midside=false", "!",
         "audio/mpeg,mpegversion=4,stream-format=adts", "!", "queue", "!", "filesink", f"location={out}"],
        env=gst_env(build), stdin=read, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    os.close(read)
    feeder.join()
    if process.returncode != 0 or feeder_error:
        raise AssertionError(f"gst-launch-1.0 encoding ended with {process.returncode} {feeder_error}")
    counted("gst-launch-1.0's AAC frames", adts_frames(out), blocks)
    return wall, cpu


def tolvex_run(build, source, adts, tree):
    """tolvex's file-fed type on the ADTS file, every block handed to copro-sim."""
    # A private /tmp holds the sample file; the build tree and the file are
    # put elsewhere first, since they may themselves lie under /tmp.
    subprocess.run(["cp", adts, os.path.join(SHARED, "sample1.aac")], check=True)
    setup = (f"mkdir -p {TOLVEX_BUILD} && mount --bind {tree} {TOLVEX_BUILD} && mount -t tmpfs tmpfs /tmp && "
             'cp /run/audio-bench/sample1.aac /tmp/sample1.aac && cd / && exec "$0" "$@"')
    with copro.simulator(build, "copro_comms_app5", "--release", "8") as simulator:
        wall, cpu, process = run_and_measure(lambda: programs.start(
            tree, "tolvex", "--type=zarp_talkback_rx_simulation", env=gst_env(build), stdin=subprocess.DEVNULL,
            command_prefix=["/usr/bin/unshare", "--mount", "sh", "-c", setup],
            path=program(TOLVEX_BUILD, "tolvex")))
        # Each block's line is read on the simulator's own thread.
        blocks = simulator.sent(8)
        if len(blocks) < adts_frames(adts) - KEPT_BACK:
            time.sleep(1)
            blocks = simulator.sent(8)
    if process.returncode != 0:
        raise AssertionError(f"tolvex ended with {process.returncode}")
    counted("tolvex's PCM blocks", len(blocks), adts_frames(adts))
    return wall, cpu


def gst_decode_run(build, adts):
    """gst-launch-1.0 decoding the ADTS file into a file of PCM (S16 stereo,
    1024 samples a frame, so that its frames can be counted)."""
    out = os.path.join(SHARED, "gst-decoded.pcm")
    wall, cpu, process = run_and_measure(lambda: Piece(
        ["gst-launch-1.0", "-q", "filesrc", f"location={adts}", "!", "aacparse", "!", "faad", "!",
         "audio/x-raw,format=S16LE,channels=2", "!", "filesink", f"location={out}"], env=gst_env(build),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if process.returncode != 0:
        raise AssertionError(f"gst-launch-1.0 decoding ended with {process.returncode}")
    counted("gst-launch-1.0's PCM frames", os.path.getsize(out) // (1024 * 4), adts_frames(adts))
    return wall, cpu


def adts_file(scratch, seconds, name):
    path = os.path.join(scratch, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                    "-t", str(seconds), "-ac", "2", "-c:a", "aac", "-f", "adts", path], check=True)
    return path, adts_frames(path)


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def tolvex_failed(tolvex, what):
    """tolvex ended or went quiet while the latency step waited on it: the
    step's failure, with its status."""
    try:
        status = tolvex.wait(5)
    except subprocess.TimeoutExpired:
        status = "none: it still runs"
    raise AssertionError(f"tolvex latency: {what} (tolvex's exit status {status})")


def talkback_request(listener, tolvex, ipc, within=60):
    """tolvex's connection to the nubrix socket once it has asked for the
    talkback; tolvex's end, or its silence for `within` seconds, fails."""
    end = time.monotonic() + within
    listener.settimeout(0.5)
    conn = None
    while conn is None:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            if tolvex.poll() is not None or time.monotonic() > end:
                tolvex_failed(tolvex, "tolvex did not connect to the nubrix socket")
    conn.settimeout(0.5)
    while True:
        try:
            datagram = conn.recv(4096)
        except socket.timeout:
            if tolvex.poll() is not None or time.monotonic() > end:
                tolvex_failed(tolvex, "tolvex did not ask for the talkback")
            continue
        if not datagram:
            tolvex_failed(tolvex, "tolvex closed the nubrix socket before it asked for the talkback")
        message = ipc.OrvikIPCMessages()
        message.ParseFromString(datagram[1:])
        if datagram[0] == 14 and message.WhichOneof("body") == "onTalkbackEnabled":
            conn.settimeout(20)
            return conn


def tolvex_latency(build, source, scratch, seconds=10):
    """Each block's latency from the datagram of the frame it is decoded
    from, and from the next datagram; the frames sent and blocks out. A
    block is paired with its frame by its place in the sequence, which
    holds only when no block was lost: tolvex must hand out exactly one
    block a frame but the two its decoder and parser keep back, exit
    cleanly when told, and not end before."""
    sys.path.insert(0, program(build, "nubrix-pb"))
    import orvik_ipc_interface_pb2 as ipc
    adts = os.path.join(scratch, "talkback.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                    "-t", str(seconds), "-ac", "2", "-c:a", "aac", "-f", "adts", adts], check=True)
    with open(adts, "rb") as f:
        data = f.read()
    frames, at = [], 0
    while at + 7 <= len(data):
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames.append(data[at:at + length])
        at += length

    os.makedirs("/var/run/veltra", exist_ok=True)
    path = "/var/run/veltra/nubrix_socket"
    with contextlib.ExitStack() as pieces:
        listener = pieces.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET))
        listener.bind(path)
        pieces.callback(os.unlink, path)
        listener.listen(1)
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app5", "--release", "8"))
        work = tempfile.mkdtemp(dir=scratch)
        tolvex, _ = pieces.enter_context(programs.start(PROGRAMS[0] or build, "tolvex", cwd=work,
                                                        stdin=subprocess.DEVNULL))
        conn = pieces.enter_context(talkback_request(listener, tolvex, ipc))
        sent = []
        start = time.monotonic()
        for index, frame in enumerate(frames):
            delay = start + index * 1024 / 48000 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            envelope = ipc.OrvikIPCMessagesToClient()
            body = envelope.onTalkbackReceive
            body.size, body.sampleRate, body.encodingFormat, body.seqId, body.isConnected = len(
                frame), 0, 0, index, True
            fd = os.memfd_create("talkback")
            os.write(fd, frame)
            sent.append(time.monotonic())
            try:
                conn.sendmsg([bytes([14]) + envelope.SerializeToString()],
                             [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
            except OSError as error:
                tolvex_failed(tolvex, f"frame {index} could not be sent ({error})")
            finally:
                os.close(fd)
        time.sleep(1)
        # Each block's arrival as the simulator's reader took its line.
        arrivals = [stamp for stamp, _ in simulator.sent(8)]
        if tolvex.poll() is not None:
            tolvex_failed(tolvex, "tolvex ended while the talkback came")
        tolvex.send_signal(2)
        try:
            status = tolvex.wait(30)
        except subprocess.TimeoutExpired:
            status = "none: it did not end within 30 s of Ctrl-C"
        if status != 0:
            raise AssertionError(f"tolvex latency: tolvex did not exit cleanly on Ctrl-C (exit status {status})")
        simulator.stop()
    if len(arrivals) != len(frames) - KEPT_BACK:
        raise AssertionError(f"tolvex latency: {len(arrivals)} blocks out for {len(frames)} frames in, not"
                             f" {len(frames) - KEPT_BACK}: with a block lost or one more, no block can be paired"
                             " with its frame")
    # faad keeps no output of the first frame, so block k is decoded from
    # frame k + 1; aacparse, once it has checked the first frame against
    # the next one's header, passes each frame on only when the next
    # frame's first bytes are in, so block k leaves after frame k + 2 has
    # come.
    latencies = [(arrivals[k] - sent[k + 1]) * 1000 for k in range(len(arrivals))]
    released = [(arrivals[k] - sent[k + 2]) * 1000 for k in range(len(arrivals))]
    return latencies, released, len(frames), len(arrivals)


def spread(values):
    if not values:
        return "-"
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"


def slope(long_run, short_run, units):
    """Per unit, in milliseconds, of each measured quantity."""
    return [(a - b) * 1000 / units for a, b in zip(long_run, short_run)]


def log_share(build):
    """Microseconds per error record to syslog: the sandbox's fast sink, and
    a reader that takes one record a millisecond (bound over /dev/log)."""
    bench = os.path.join(build, "bench/framework_bench")
    if not os.path.exists(bench):
        return None

    def measure():
        """(queued through the writer, sent by the logging thread itself), us."""
        out = subprocess.run([bench, "--benchmark_filter=BM_LogErrorToSyslog|BM_SyslogDirect",
                              "--benchmark_format=csv", "--benchmark_min_time=0.5"], capture_output=True,
                             text=True).stdout
        found = {}
        for line in out.splitlines():
            for name in ("BM_LogErrorToSyslog", "BM_SyslogDirect"):
                if line.startswith(f'"{name}'):
                    found[name] = float(line.split(",")[2]) / 1000  # real_time, ns: the thread held
        return found.get("BM_LogErrorToSyslog"), found.get("BM_SyslogDirect")
    fast = measure()
    slow_path = "/run/slow-syslog"
    reader = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(slow_path):
        os.unlink(slow_path)
    reader.bind(slow_path)
    stop = threading.Event()

    def drain():
        reader.settimeout(0.2)
        while not stop.is_set():
            try:
                reader.recv(65536)
            except socket.timeout:
                continue
            time.sleep(0.001)
    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    subprocess.run(["mount", "--bind", slow_path, "/dev/log"], check=True)
    try:
        slow = measure()
    finally:
        subprocess.run(["umount", "/dev/log"])
        stop.set()
        thread.join()
        reader.close()
    return fast, slow


def cpu_list(text):
    """The processors of a taskset-style list ("2,3", "2-7")."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def measure_rounds(args, build, source, scratch, pcm, adts, cpu_sets, trees):
    """Every side on every processor set, interleaved in each round (the
    order turned round every other round): rows[cpus][side] of ms per unit,
    sondrik's threads[cpus][tree][name], and the load average around each set's steps."""
    blocks = args.long - args.short
    (adts_long, frames_long), (adts_short, frames_short) = adts
    frames = frames_long - frames_short
    rows = {cpus: {} for cpus in cpu_sets}
    threads = {cpus: {} for cpus in cpu_sets}
    loads = {cpus: [] for cpus in cpu_sets}

    def add(cpus, name, value):
        rows[cpus].setdefault(name, []).append(value)

    for round_ in range(args.runs):
        steps = []
        for cpus in cpu_sets:
            for label, tree in trees:
                def ours_encode(cpus=cpus, label=label, tree=tree):
                    a = sondrik_run(build, source, scratch, pcm, args.long, tree)
                    b = sondrik_run(build, source, scratch, pcm, args.short, tree)
                    wall, cpu, enc = slope(a[:3], b[:3], blocks)
                    named = threads[cpus].setdefault(label, {})
                    for name in set(a[3]) | set(b[3]):
                        named.setdefault(name, []).append((a[3].get(name, 0) - b[3].get(name, 0)) * 1000 / blocks)
                    add(cpus, f"sondrik {label}", cpu)
                    add(cpus, f"sondrik_wall {label}", wall)
                    add(cpus, f"encoder {label}", enc)
                    add(cpus, f"own {label}", cpu - enc)

                def ours_decode(cpus=cpus, label=label, tree=tree):
                    wall, cpu = slope(tolvex_run(build, source, adts_long, tree),
                                      tolvex_run(build, source, adts_short, tree), frames)
                    add(cpus, f"tolvex {label}", cpu)
                    add(cpus, f"tolvex_wall {label}", wall)
                steps += [(cpus, ours_encode), (cpus, ours_decode)]

            def peer_encode(cpus=cpus):
                wall, cpu = slope(gst_encode_run(build, pcm, args.long), gst_encode_run(build, pcm, args.short),
                                  blocks)
                add(cpus, "gst_enc", cpu)
                add(cpus, "gst_enc_wall", wall)

            def peer_decode(cpus=cpus):
                wall, cpu = slope(gst_decode_run(build, adts_long), gst_decode_run(build, adts_short), frames)
                add(cpus, "gst_dec", cpu)
                add(cpus, "gst_dec_wall", wall)
            steps += [(cpus, peer_encode), (cpus, peer_decode)]
        if round_ % 2:
            steps.reverse()
        for cpus, step in steps:
            # Children inherit the affinity of the thread that starts them.
            os.sched_setaffinity(0, cpus)
            loads[cpus].append(os.getloadavg()[0])
            step()
    return rows, threads, loads


def impossible(rows):
    """The figures of a processor set that cannot be: a negative time per
    unit, or the encoder thread's share above the whole of sondrik."""
    wrong = []
    for name, values in sorted(rows.items()):
        if min(values) >= 0:
            continue
        if name.startswith("own"):
            wrong.append(f"sondrik's encoder thread took more than the whole of sondrik in a round (its own"
                         f" {min(values):.3f} ms per block)")
        else:
            wrong.append(f"{name}: a negative time per unit ({min(values):.3f} ms)")
    return wrong


def report(args, rows, threads, loads, cpus, trees, frames_short, frames_long):
    named = ",".join(str(cpu) for cpu in sorted(cpus))
    print(f"\n{len(cpus)} cores ({named}) of {os.cpu_count()}, load average {spread(loads)} during the steps; "
          f"{args.runs} rounds, one block every {PACE[0]:.2f} ms; medians (lowest-highest), ms per unit")
    for label, _ in trees:
        print(f"sondrik {label:6} AAC 128k, per PCM block ({args.short} -> {args.long} blocks): "
              f"cpu {spread(rows[f'sondrik {label}'])}, wall {spread(rows[f'sondrik_wall {label}'])}")
        print(f"             of which the encoder thread {spread(rows[f'encoder {label}'])}, "
              f"our own {spread(rows[f'own {label}'])}")
        named_threads = threads.get(label, {})
        busiest = sorted(named_threads.items(), key=lambda item: -statistics.median(item[1]))
        print("             by thread (until the last frame is out): " + ", ".join(
            f"{name} {statistics.median(values):.3f}" for name, values in busiest
            if statistics.median(values) >= 0.005))
    print(f"gst-launch     AAC 128k, per PCM block, fed through a pipe at the same pace: "
          f"cpu {spread(rows['gst_enc'])}, wall {spread(rows['gst_enc_wall'])}")
    for label, _ in trees:
        ours = rows[f"sondrik {label}"]
        ratios = [a / b for a, b in zip(ours, rows["gst_enc"]) if b > 0]
        print(f"ratio sondrik {label}/gst-launch cpu: median of medians "
              f"{statistics.median(ours) / statistics.median(rows['gst_enc']):.2f}, per round {spread(ratios)}")
    for label, _ in trees:
        print(f"tolvex {label:6} AAC decode, per frame ({frames_short} -> {frames_long} frames): "
              f"cpu {spread(rows[f'tolvex {label}'])}, wall {spread(rows[f'tolvex_wall {label}'])}")
    print(f"gst-launch aacparse ! faad ! filesink, per frame: cpu {spread(rows['gst_dec'])}, "
          f"wall {spread(rows['gst_dec_wall'])}")
    for label, _ in trees:
        ours = rows[f"tolvex {label}"]
        own = [a - b for a, b in zip(ours, rows["gst_dec"])]
        ratios = [a / b for a, b in zip(ours, rows["gst_dec"]) if b > 0]
        print(f"             tolvex {label}'s own (tolvex - gst-launch) {spread(own)}; ratio tolvex/gst-launch "
              f"cpu: median of medians {statistics.median(ours) / statistics.median(rows['gst_dec']):.2f}, "
              f"per round {spread(ratios)}")


def inside(args):
    build, source, scratch = args.build, args.source, args.scratch
    seconds = (args.long * BLOCK) / (48000 * 6) + 1
    pcm = audio.sine_s24le_stereo(1000, seconds)
    adts_long, frames_long = adts_file(scratch, args.frames_long * 1024 / 48000, "long.aac")
    adts_short, frames_short = adts_file(scratch, args.frames_short * 1024 / 48000, "short.aac")
    trees = [("", PROGRAMS[0] or build)]
    if args.before:
        trees = [("before", os.path.realpath(args.before)), ("after", PROGRAMS[0] or build)]

    # The plugin registry is written by a first run of each side, not charged
    # to either: every measured run finds it.
    os.makedirs(SHARED, exist_ok=True)
    gst_encode_run(build, pcm, args.short)
    gst_decode_run(build, adts_short)
    for _, tree in trees:
        sondrik_run(build, source, scratch, pcm, args.short, tree)
        tolvex_run(build, source, adts_short, tree)

    cpu_sets = [frozenset(cpu_list(text)) for text in args.cpus]
    rows, threads, loads = measure_rounds(args, build, source, scratch, pcm,
                                          ((adts_long, frames_long), (adts_short, frames_short)), cpu_sets, trees)
    # A figure that cannot be says the measure failed: the processor set
    # gets no row, the failure is said, and the bench fails once the rest
    # is done.
    failed = False
    for cpus in cpu_sets:
        wrong = impossible(rows[cpus])
        if wrong:
            print(f"audio_bench: no rows on processors {','.join(map(str, sorted(cpus)))}, figures that cannot be: "
                  + "; ".join(wrong), file=sys.stderr)
            failed = True
            continue
        report(args, rows[cpus], threads[cpus], loads[cpus], cpus, trees, frames_short, frames_long)
    os.sched_setaffinity(0, set().union(*cpu_sets))
    share = None if failed else log_share(build)
    if share:
        per_block = statistics.median(rows[cpu_sets[-1]][f"sondrik {trees[-1][0]}"]) * 1000
        for label, (queued, direct) in zip(("fast reader", "a reader taking one a millisecond"), share):
            if queued is None or direct is None:
                continue
            if min(queued, direct) < 0 or 200 * max(queued, direct) > per_block:
                print(f"audio_bench: no log row for the {label}, figures that cannot be: {queued:.2f} us and"
                      f" {direct:.2f} us a record against sondrik's {per_block:.2f} us a block for its two",
                      file=sys.stderr)
                failed = True
                continue
            print(f"log, {label}: an error record holds the logging thread {queued:.2f} us through the writer "
                  f"({200 * queued / per_block:.2f} % of sondrik's cost per block for its two), {direct:.2f} us "
                  f"sent by itself as before ({200 * direct / per_block:.2f} %)")
    if args.latency:
        latencies, released, sent_frames, blocks_out = tolvex_latency(build, source, scratch)
        print(f"tolvex latency datagram -> message 8 ({sent_frames} frames, {blocks_out} blocks): "
              f"p50 {pct(latencies, 50):.2f} ms, p99 {pct(latencies, 99):.2f} ms, max {max(latencies):.2f} ms; "
              f"of which aacparse holds a frame period: from the next frame's datagram p50 "
              f"{pct(released, 50):.2f} ms, p99 {pct(released, 99):.2f} ms")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--source", default=os.path.join(HERE, ".."))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--short", type=int, default=100, help="blocks (and frames) of the short run")
    parser.add_argument("--long", type=int, default=1000, help="blocks (and frames) of the long run")
    parser.add_argument("--frames-short", type=int, default=1000, help="AAC frames of tolvex's short run")
    parser.add_argument("--frames-long", type=int, default=10000, help="AAC frames of tolvex's long run")
    parser.add_argument("--block-ms", type=float, default=PACE[0], help="milliseconds between two PCM blocks")
    parser.add_argument("--cpus", nargs="+", default=["2,3", "2-7"],
                        help="processor sets (taskset lists), each measured in every round")
    parser.add_argument("--programs", help="build tree whose sondrik and tolvex run (default: --build)")
    parser.add_argument("--before", help="a second build tree whose sondrik and tolvex run beside them")
    parser.add_argument("--no-latency", dest="latency", action="store_false")
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--scratch")
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    args.source = os.path.realpath(args.source)
    PACE[0] = args.block_ms
    if args.programs:
        PROGRAMS[0] = os.path.realpath(args.programs)
    if args.inside:
        os.environ["AUDIO_TEST_SCRATCH"] = args.scratch
        try:
            return inside(args)
        except AssertionError as failure:
            # A side that failed: said, and no row for it.
            print(f"audio_bench: {failure}", file=sys.stderr)
            return 1
    everything = ",".join(str(cpu) for cpu in sorted(set().union(*(cpu_list(text) for text in args.cpus))))
    with scratch_directory("audio-bench-", mode=0o755) as scratch:
        command = ["taskset", "-c", everything] + sandboxed(args.build, scratch, [
            "/usr/bin/python3", os.path.abspath(__file__), "--inside", "--build", args.build, "--source",
            args.source, "--runs", str(args.runs), "--short", str(args.short), "--long", str(args.long),
            "--frames-short", str(args.frames_short), "--frames-long", str(args.frames_long),
            "--block-ms", str(args.block_ms), "--scratch", scratch, "--cpus"] + args.cpus
            + ([] if args.latency else ["--no-latency"]))
        if args.programs:
            command += ["--programs", PROGRAMS[0]]
        if args.before:
            command += ["--before", os.path.realpath(args.before)]
        return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
