#!/usr/bin/python3
"""The real nubrix in the test sandbox, with the co-processor simulator
(copro-sim) on "/dev/copro_comms_app3": command line, start-up and thread
names, Ctrl-C, a missing mailbox, the control socket, and disk access on
interface 11 through both backends (the co-processor's disk played here
through the simulator, and the local file system) for a peer written here
from the protocol's field numbers alone.

usage: nubrix_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: command-line | lifecycle | environment | disk-copro | disk-local | zarp-send | zarp-stall |
      zarp-starved | zarp-refusals | show-monitor | upload-interrupt | upload-lines | upload-copro-disk |
      upload-copro-disk-outage

zarp-send: the real zentrel's ZARP send pipeline through the real nubrix in
direct transmit mode (its own network namespace) to zarp-flat-peer
receiving in another; ffprobe reads what arrived.

zarp-stall: the same, with nubrix stopped (SIGSTOP) five times for 300 ms
while zentrel goes on encoding: after each stall nubrix's frame-rate valve
sends the backlog, refusing nothing, so every frame goes out.

zarp-refusals: nubrix with the init script's options in direct receive
mode, its ZARP port sprayed with datagrams no key of the session deciphers,
from a stranger and too long for the receiver: syslog tells of each kind in
a rate-limited line.

zarp-starved: nubrix with the init script's options (none: its lines go to
syslog) sends zentrel's frames over a link slowed to a trickle: its ZARP
sender's queue passes 60 frames and is dropped, and syslog says so at
warning priority with the number of frames.

upload-copro-disk, upload-copro-disk-outage: camera-to-cloud of the clips the
simulator's disk serves (copro-sim --disk-dir) to nginx's DAV module over TLS,
the test cloud handing out part URLs at it; in the second the disk goes away
while a clip is part way up and comes back.

show-monitor: paired through the co-processor and linked to a live show
whose capabilities make the device a monitor, nubrix receives the show's
video from zarp-peer (the show's ZARP server) and hands it to the real
zentrel's ZARP receive pipeline, which decodes it to the simulator.

upload-lines: camera-to-cloud of a 64 MiB clip in 1 MiB parts from the
local backend to the test cloud: the upload's lines are the file's, not
lines per part.

upload-interrupt: camera-to-cloud from the local backend to the test cloud
(paired through the co-processor, the upload selected by the cloud's service
configuration); Ctrl-C while a part's PUT hangs in the store, then a second
start that finishes the same file.
"""
import collections
import contextlib
import json
import re
import os
import signal
import socket
import struct
import subprocess
import threading
import time

import cases
from simdevice import copro, gst, paths, probe, programs
from cases import check, step
from simdevice.cloud import test_cloud
from simdevice.dumps import dumped
from simdevice.netns import NetNamespaces, throttled
from simdevice.nginx import dav
from simdevice.processes import interrupt, open_descriptors, stop_timed as stop_nubrix
from simdevice.waits import TIMEOUT, eventually, while_progressing
from simdevice.zarp_flat_peer import zarp_flat_peer

# Interface 11 written by hand from the field numbers (the disk agent's own
# peer test holds the encoders).
from disk_agent_peer import field_bytes, list_files, read_file, status_of, varint

SOCKET = "/var/run/veltra/nubrix_socket"
AGENT_CHUNK = 12582912


def thread_names(pid):
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names[int(task)] = comm.read().strip()
        except FileNotFoundError:
            pass
    return names


def connect():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(SOCKET)
    return sock


def receive(sock, timeout=TIMEOUT):
    sock.settimeout(timeout)
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None


def ask(sock, datagram, timeout=TIMEOUT):
    sock.send(datagram)
    return status_of(receive(sock, timeout))


def prog_upload_frame(offset, length, frame_id):
    """Interface 15: one frame of a recording in progress (its buffer goes
    alongside)."""
    body = varint(1 << 3) + varint(offset) + varint(2 << 3) + varint(length) + varint(3 << 3) + varint(frame_id)
    return b"\x0f" + field_bytes(25, body)


def send_frames_and_count(pid, count=200):
    """Progressive-upload frames with a buffer each: nubrix's descriptors
    before and after (none may stay behind)."""
    sock = connect()
    ask(sock, read_file("A.MOV", "a.mov"))
    before = open_descriptors(pid)
    for frame in range(count):
        buffer = os.memfd_create("frame")
        os.write(buffer, bytes(1000))
        socket.send_fds(sock, [prog_upload_frame(0, 1000, frame)], [buffer])
        os.close(buffer)
    # A disk request behind the frames: once answered, every frame was read.
    check(ask(sock, read_file("A.MOV", "a.mov")) == 2, "the frames were taken without an answer")
    after = open_descriptors(pid)
    sock.close()
    return before, after


def case_command_line(build, source, scratch):
    rows = [
        ("-n is refused", ["-n"], 1, "Unexpected option 110 n\n"),
        ("an unknown environment", ["--environment", "staging"], 1, "Invalid environment 'staging'\n"),
        ("an unknown language", ["--language", "de"], 1, "Invalid option 1006\n"),
        ("a trailing word", ["extra"], 1, ""),
        ("too many workers", ["--upload-threads", "1000"], 1,
         "Option --upload-threads 1000 is above its limit of 32\n"),
        ("an unwritable pid file", ["--pidfile", "/nonexistent/pid"], 1,
         "Unable to write to pid file /nonexistent/pid"),
    ]
    for label, arguments, status, out in rows:
        result = subprocess.run(["nubrix"] + arguments, executable=paths.program(build, "nubrix"), capture_output=True,
                                text=True, timeout=30)
        check(result.returncode == status and result.stdout == out,
              f"{label}: status {result.returncode}, output {result.stdout!r}")
    result = subprocess.run(["nubrix", "--help"], executable=paths.program(build, "nubrix"), capture_output=True,
                            text=True,
                            timeout=30)
    check(result.returncode == 0 and result.stdout.startswith("Usage: nubrix [OPTIONS]\n")
          and "--zarp-ipaddr" in result.stdout, "--help prints the usage and ends with status 0")

    # No co-processor channel: the error, status -1, and no thread started.
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    result = subprocess.run(["nubrix", "--verbose"], executable=paths.program(build, "nubrix"), cwd=work,
                            capture_output=True,
                            text=True, timeout=30)
    check(result.returncode == 255 and "IPI Interface init failed! Exiting nubrix!" in result.stdout
          and "service thread terminating" not in result.stdout,
          f"without the mailbox device: the error and status 255 ({result.returncode})")


def case_lifecycle(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--upload-threads", "2"))
        simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
        names = thread_names(nubrix.pid)
        main = names.get(nubrix.pid)
        check(main in ("cloud_orvik", "nubrix"), f"the main thread is named cloud_orvik at first ({main})")
        check(eventually(lambda: thread_names(nubrix.pid).get(nubrix.pid) == "nubrix"),
              "and nubrix after a second")
        names = sorted(thread_names(nubrix.pid).values())
        for name in ("service", "scheduler", "upload", "worker0", "worker1"):
            check(name in names, f"a thread named {name}")
        check("worker2" not in names, f"two workers for --upload-threads 2: {names}")

        # The control socket: a service-protocol request and an empty id are
        # accepted without an answer; the connection still serves afterwards.
        sock = connect()
        sock.send(bytes([0x01, 0x08, 0x01, 0x52, 0x00]))
        sock.send(bytes([0x80]))
        check(receive(sock, 0.5) is None, "no answer to a status request or an unreadable id")
        check(ask(sock, read_file("A.MOV", "a.mov")) == 2, "the connection still serves: an unlisted file is not found")
        sock.close()

        before, after = send_frames_and_count(nubrix.pid)
        check(after == before, f"progressive-upload frames leave no descriptor open ({before} -> {after})")

        status, took = stop_nubrix(nubrix)
        log = out.drain()
        check(status == 0, f"Ctrl-C ends nubrix with status 0 ({status})")
        check(took < 10, f"and quickly ({took:.2f} s)")
        check("Ctrl-C pressed" in log and "service thread terminating" in log,
              "logging the Ctrl-C and the end of service")

        # Several Ctrl-C in a row: the later ones only meet a loop already broken.
        # Without live upload the frames are dropped.
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--upload-threads", "0", "--no-live-upload"))
        before, after = send_frames_and_count(nubrix.pid)
        check(after == before,
              f"without live upload the frames are dropped, their descriptors closed ({before} -> {after})")
        check(eventually(lambda: "worker0" not in thread_names(nubrix.pid).values()),
              "no worker for --upload-threads 0")
        for _ in range(3):
            nubrix.send_signal(signal.SIGINT)
        status = nubrix.wait(TIMEOUT)
        check(status == 0, f"three quick Ctrl-C still end with status 0 ({status})")
        simulator.stop()


def read_text(path):
    with open(path) as file:
        return file.read()


def case_environment(build, source, scratch):
    """Message 204 selects the cloud environment: recorded in the
    configuration file, and a change ends nubrix with 0 once it is there."""
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        with open("/etc/default/nubrix", "w") as defaults:
            defaults.write("ENVIRONMENT=qa\nDAEMON_ARGS=--verbose\n")
        nubrix, out = pieces.enter_context(programs.nubrix(build, work))
        simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
        simulator.command("send 204 1")
        simulator.expect_sent(204, [1], flags=0x80)
        check(eventually(lambda: read_text("/etc/default/nubrix") == "ENVIRONMENT=qa\n"),
              "the same environment (qa) rewrites /etc/default/nubrix with its one line")
        time.sleep(1)
        check(nubrix.poll() is None, "and nubrix keeps running")
        start = time.monotonic()
        simulator.command("send 204 2")
        try:
            status = nubrix.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - start
        check(status == 0, f"dev ends nubrix with status 0 ({status}, after {took:.2f} s)")
        check(read_text("/etc/default/nubrix") == "ENVIRONMENT=dev\n", "after writing ENVIRONMENT=dev")
        log = out.drain()
        check("Orvik Environment changed, restarting service" in log, "logging the change")
        check(not os.path.exists(os.path.join(work, "nubrix.conf")), "the working directory's file stays unwritten")

        # Without a defaults file the working directory's nubrix.conf is written.
        os.unlink("/etc/default/nubrix")
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--environment", "prod"))
        simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
        simulator.command("send 204 0")
        check(eventually(lambda: os.path.exists(os.path.join(work, "nubrix.conf"))
                         and read_text(os.path.join(work, "nubrix.conf")) == "ENVIRONMENT=prod\n"),
              "without /etc/default/nubrix: ./nubrix.conf holds ENVIRONMENT=prod")
        check(nubrix.poll() is None, "prod as started keeps nubrix running")
        # A file that cannot be replaced: the change is not recorded, so nubrix
        # stays in its environment rather than restart into the old one.
        os.unlink(os.path.join(work, "nubrix.conf"))
        os.makedirs(os.path.join(work, "nubrix.conf"))
        simulator.command("send 204 2")
        out.expect(lambda line: "Failed to open config file" in line, "the write failure logged")
        time.sleep(1)
        check(nubrix.poll() is None, "an unrecorded change keeps nubrix running")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C still ends it with 0 ({status})")
        simulator.stop()


class DiskPlayer:
    """Plays the co-processor's disk through the simulator: answers list
    requests (144) with one batch of the clips, and read requests (147) with
    an acknowledgement and the chunk (148), each after `delay` seconds."""

    def __init__(self, simulator, clips, scratch, delay=0.0):
        self.simulator = simulator
        self.clips = clips  # [(id, name, bytes)]
        self.scratch = scratch
        self.delay = delay
        self.reads = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _command(self, text):
        self.simulator.ask(text)

    def _run(self):
        while self.simulator.process.poll() is None:
            line = self.simulator.take(lambda ln: ln.startswith("sent "))
            if line is None:
                continue
            fields = dict(part.split("=", 1) for part in line.split()[1:4])
            words = [int(w, 16) for w in line.split("words=")[1].split()[:7]]
            if fields["id"] == "144":
                self._command(f"reply 144 {words[0]} 0 0")
                self._command(f"buffer 145 {self._batch(words[0])}")
            elif fields["id"] == "147":
                time.sleep(self.delay)
                trans, file_id, low, high, length = words[:5]
                offset = low | high << 32
                data = next(c[2] for c in self.clips if c[0] == file_id)[offset:offset + length]
                path = os.path.join(self.scratch, f"chunk-{trans}")
                with open(path, "wb") as chunk:
                    chunk.write(data.ljust(length, b"\0"))
                self._command(f"reply 147 {trans} {file_id} {low} {high} {length} 0")
                self._command(f"buffer-raw 148 {path} 1 0 0 0 {trans} {file_id} 0")
                self.reads += 1

    def _batch(self, trans):
        records = b""
        for file_id, name, data in self.clips:
            records += struct.pack("<IQ110sBB4Ii", file_id, len(data), name.encode(), 1, 0, 0, 0, 0, 0, 1657798653)
        records = records.ljust(7 * 144, b"\0")
        path = os.path.join(self.scratch, f"batch-{trans}")
        with open(path, "wb") as batch:
            batch.write(struct.pack("<IHH", trans, len(self.clips), 0) + records + struct.pack("<I", 0))
        return path


def clips_data():
    big = bytes((i * 31) & 0xFF for i in range(256)) * ((2 * AGENT_CHUNK + 256) // 256) + b"tail!"
    return [(7, "A001.MOV", big), (8, "A002.MOV", b"small clip"), (9, "EMPTY.MOV", b"")]


def disk_checks(export, first, second, big_name):
    """The copies, the busy answer and the refusals, common to both backends."""
    clips = {name: data for _, name, data in clips_data()}
    check(ask(first, read_file("A002.MOV", "small.mov")) == 0, "small copy answered with status 0")
    with open(os.path.join(export, "small.mov"), "rb") as copy:
        check(copy.read() == b"small clip", "small copy holds the clip's bytes")
    check(os.stat(os.path.join(export, "small.mov")).st_mode & 0o137 == 0, "copy made with mode 0640 at most")
    check(ask(first, read_file("EMPTY.MOV", "empty.mov")) == 0, "an empty recording copies")
    check(os.path.getsize(os.path.join(export, "empty.mov")) == 0, "as an empty file")
    for dst in ("../../etc/x", "/etc/nubrix-system-test-x", "../escape.mov"):
        check(ask(second, read_file("A002.MOV", dst)) == 22, f"destination {dst} refused (22)")
    check(not os.path.exists("/etc/x") and not os.path.exists("/etc/nubrix-system-test-x")
          and not os.path.exists(os.path.join(os.path.dirname(export), "escape.mov")), "and nothing written outside")
    check(ask(second, read_file("NONE.MOV", "none.mov")) == 2, "an unlisted file: not found (2)")
    return clips[big_name]


def size_of(path):
    """The file's size, 0 while it does not exist."""
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def case_disk_copro(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        work = os.path.join(scratch, "work")
        export = os.path.join(scratch, "export")
        os.makedirs(work)
        os.makedirs(export)
        player = DiskPlayer(simulator, clips_data(), scratch, delay=1.0)
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--export-dir", export))
        first, second = connect(), connect()
        check(ask(first, list_files("")) == 0, "listing through the co-processor answered with status 0")
        big = disk_checks(export, first, second, "A001.MOV")

        # A copy of three chunks runs for the first connection; the second is
        # turned away, and the first still gets its own answer.
        first.send(read_file("A001.MOV", "big.mov"))
        check(eventually(lambda: player.reads >= 2), "the copy is under way")
        check(ask(second, list_files(""), timeout=2) == 16, "second connection's listing during the copy: busy (16)")
        check(ask(second, read_file("A002.MOV", "other.mov"), timeout=2) == 16, "its copy: busy (16)")
        # Each chunk is 12 MiB: under a sanitizer on a busy machine the copy
        # takes minutes, so its answer is waited for as long as chunks come.
        answer = []

        def copy_progress():
            if not answer:
                reply = receive(first, 0.5)
                if reply is not None:
                    answer.append(reply)
            return player.reads, size_of(os.path.join(export, "big.mov")), len(answer)

        while_progressing(copy_progress, lambda _: bool(answer))
        check(bool(answer) and status_of(answer[0]) == 0, "the first connection still gets its copy's answer")
        with open(os.path.join(export, "big.mov"), "rb") as copy:
            check(copy.read() == big, "the copy of three chunks is byte-identical")
        check(not os.path.exists(os.path.join(export, "other.mov")), "the refused copy wrote nothing")

        # A requester that goes away mid-copy: the agent is free afterwards.
        first.send(read_file("A001.MOV", "gone.mov"))
        check(while_progressing(lambda: (player.reads, size_of(os.path.join(export, "gone.mov"))),
                                lambda progress: progress[0] >= 5), "a second copy is under way")
        first.close()
        third = connect()
        # Until nubrix has seen the first connection close and the chunk in
        # flight has come, the agent is still its own: busy answers, then the
        # listing, waited for as long as chunks come.
        answers = []

        def agent_progress():
            answers.append(ask(third, list_files("")))
            time.sleep(0.1)
            return player.reads, size_of(os.path.join(export, "gone.mov")), answers[-1]

        while_progressing(agent_progress, lambda progress: progress[2] != 16)
        check(answers[-1] == 0, f"after its requester left, the agent serves the next one"
              f" ({answers.count(16)} busy answers, then {answers[-1]})")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        if os.environ.get("NUBRIX_TEST_LOG"):
            print(out.drain())
        simulator.stop()


def case_disk_local(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        work = os.path.join(scratch, "work")
        clips = os.path.join(work, "clips")
        export = os.path.join(scratch, "export")
        os.makedirs(clips)
        os.makedirs(export)
        for _, name, data in clips_data():
            with open(os.path.join(clips, name), "wb") as clip:
                clip.write(data)
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--filesystem-local", "--clips-root", clips,
                                                           "--export-dir", export))
        first, second = connect(), connect()
        check(ask(first, list_files(clips)) == 0, "listing the clips root answered with status 0")
        big = disk_checks(export, first, second, "A001.MOV")
        check(ask(first, read_file("A001.MOV", "big.mov"), timeout=30) == 0, "the large copy answered with status 0")
        with open(os.path.join(export, "big.mov"), "rb") as copy:
            check(copy.read() == big, "and byte-identical")
        os.symlink("/etc/passwd", os.path.join(export, "link.mov"))
        check(ask(second, read_file("A002.MOV", "link.mov")) == 22, "a symbolic link as destination refused")
        check(ask(second, list_files("/etc")) == 0 and ask(second, read_file("passwd", "passwd")) == 2,
              "a listing outside the clips root lists nothing that can be copied")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        simulator.stop()


# nubrix's frame-rate valve refusing a unit, as it logs it.
VALVE_REFUSAL = "push buffer faster than the buffer is popped"


def stall_while_streaming(nubrix, stalls, stall_s=0.3, every_s=1.5):
    """Stops nubrix (every thread of it) `stalls` times for `stall_s` while
    the peer pipeline goes on encoding, as a stall of a loaded machine stops
    it; returns the thread that does so."""
    def run():
        for _ in range(stalls):
            time.sleep(every_s)
            if nubrix.poll() is not None:
                return
            os.kill(nubrix.pid, signal.SIGSTOP)
            time.sleep(stall_s)
            os.kill(nubrix.pid, signal.SIGCONT)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def print_loss_context(peer_lines, nubrix_out, missing):
    """What the far end and nubrix said about the link when frames went
    missing: the peer's link lines and the bundles on each side of a gap,
    with when each line came, and nubrix's lines about its link."""
    start = peer_lines.stamps[0] if peer_lines.stamps else 0.0
    gaps = set(missing)
    shown = []
    for stamp, line in peer_lines.timed():
        words = line.split()
        near_gap = line.startswith("bundle 0 ") and ({int(words[2]) - 1, int(words[2]) + 1} & gaps)
        if not line.startswith("bundle ") or near_gap:
            shown.append(f"{stamp - start:8.3f} {line}")
    print("zarp-flat-peer's link lines and the bundles beside each gap:\n" + "\n".join(shown))
    link = [line for line in nubrix_out.drain().split("\n")
            if "Connection" in line or "client_did" in line or "warning" in line]
    print("nubrix's lines about its link:\n" + "\n".join(link[-60:]))


def case_zarp_send(build, source, scratch, stalls=0):
    """300 test-pattern frames at 30 fps, H.264 1080p, through nubrix (with
    `stalls` stops of nubrix on the way)."""
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    received = os.path.join(scratch, "received.h264")
    # After a stall the backlog comes late by the stall's length: a far end
    # that waits a second for late frames counts what nubrix sent.
    latency = "1000" if stalls else "100"
    with contextlib.ExitStack() as pieces:
        nubrix_sim = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        ns = pieces.enter_context(NetNamespaces())
        peer = pieces.enter_context(zarp_flat_peer(build, ns.link_b, ns.address_a, "--receive", "--output", received,
                                                   "--latency", latency, command_prefix=["ip", "netns", "exec", ns.b]))
        peer_lines = peer.lines
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--zarp-local-tx", "--zarp-iface", ns.link_a,
                                                           "--zarp-ipaddr", ns.address_b,
                                                           command_prefix=["ip", "netns", "exec", ns.a]))
        if os.environ.get("NUBRIX_TEST_LOG"):
            pieces.callback(lambda: print(out.drain()))
        # The client connects once the co-processor has told it the device.
        nubrix_sim.expect(lambda line: line.startswith("sent ") and " id=205 " in line, "the device-info request")
        nubrix_sim.command("cloud-set 206 zid=VX-0042 model=Branteq user_name=cam version=2.4.1 flags=1",
                           lambda line: line.startswith("answer 206"))
        peer_lines.expect(lambda line: line == "connected", "the direct link up", timeout=TIMEOUT)
        step("nubrix's direct transmit link reaches zarp-flat-peer")

        zentrel, zentrel_out = pieces.enter_context(programs.start(
            build, "zentrel", "--verbose", "--type=stream_tx_zarp", "--fakesrc", "--h264", "--count=300", cwd=work,
            env=gst.plugin_env(build)))
        staller = stall_while_streaming(nubrix, stalls) if stalls else None
        # 300 frames take ten seconds, a loaded machine's starved encoder
        # many times that: the limit only bounds a hang.
        try:
            status = zentrel.wait(600)
        except subprocess.TimeoutExpired:
            status = None
        if staller:
            staller.join()
        log = zentrel_out.drain()
        check(status == 0, f"zentrel sends its 300 frames through nubrix and ends with 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(log.split("\n")[-30:])))
        # The far end delivers at its latency behind nubrix, later still on a
        # busy machine: the last frame, or the hang bound, ends the wait.
        try:
            peer_lines.expect(lambda line: line.startswith("bundle 0 300 "), "the last frame at the far end", TIMEOUT)
        except AssertionError:
            pass
        peer.stdin.write("quit\n")
        peer.stdin.flush()
        peer_lines.expect(lambda line: line == "released", "zarp-flat-peer released", timeout=TIMEOUT)
        peer.wait(TIMEOUT)
        bundles = [line for line in peer_lines.seen if line.startswith("bundle 0 ")]
        missing = sorted(set(range(1, 301)) - {int(line.split()[2]) for line in bundles})
        if missing:
            print_loss_context(peer_lines, out, missing)
        check(len(bundles) >= 240, f"video bundles arrive at the far end ({len(bundles)} of 300"
              + (f"; missing {missing[:30]}" if missing else "") + ")")
        info = probe.fields(received, "stream=codec_name,width,height,nb_read_frames", count_frames=True)
        check(info.get("codec_name") == "h264" and info.get("width") == "1920" and info.get("height") == "1080"
              and int(info.get("nb_read_frames", "0")) >= 240,
              f"what zarp-flat-peer received probes as H.264 1920x1080 ({info})")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        if stalls:
            refusals = [line for line in out.drain().split("\n") if VALVE_REFUSAL in line]
            check(not refusals, f"after {stalls} stalls of nubrix its frame-rate valve refused nothing"
                  f" ({len(refusals)} refusal(s))")
            # nubrix numbers every bundle it sends: the far end's highest
            # number counts what went out, those lost on the way included.
            sent = max((int(line.split()[2]) for line in bundles), default=0)
            check(sent == 300, f"nubrix sent the backlog of every stall: bundle {sent} of 300 went out"
                  f" ({len(bundles)} arrived)")


# nubrix's syslog record of its ZARP sender's drops: priority, then the
# number of frames.
SENDER_DROP = re.compile(r"^<(\d+)>.*ZARP sender dropped (\d+) video frames")


def sender_drops(scratch):
    """(syslog priority, frames) of each drop record nubrix has logged."""
    with open(os.path.join(scratch, "syslog.log"), errors="replace") as log:
        return [(int(m.group(1)) % 8, int(m.group(2))) for m in map(SENDER_DROP.match, log) if m]


def direct_nubrix(pieces, build, work, simulator, ns, mode):
    """nubrix as its init script starts it (no options but the link's: its
    lines go to syslog) in a direct mode in namespace a, the far end at
    address b; once the device information it asks for is answered."""
    nubrix, _ = pieces.enter_context(programs.start(
        build, "nubrix", mode, "--zarp-iface", ns.link_a, "--zarp-ipaddr", ns.address_b, cwd=work,
        command_prefix=["ip", "netns", "exec", ns.a]))
    check(eventually(lambda: os.path.exists(SOCKET)), "nubrix's control socket listens")
    simulator.expect(lambda line: line.startswith("sent ") and " id=205 " in line, "the device-info request")
    simulator.command("cloud-set 206 zid=VX-0042 model=Branteq user_name=cam version=2.4.1 flags=1",
                      lambda line: line.startswith("answer 206"))
    return nubrix


def case_zarp_starved(build, source, scratch):
    """zentrel's frames through nubrix, started as its init script starts it
    (no options but the link's), to zarp-flat-peer; the link from nubrix
    slowed to a trickle until its ZARP sender has dropped its queue."""
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    with contextlib.ExitStack() as pieces:
        nubrix_sim = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        ns = pieces.enter_context(NetNamespaces())
        peer = pieces.enter_context(zarp_flat_peer(build, ns.link_b, ns.address_a, "--receive", "--output",
                                                   os.path.join(scratch, "received.h264"), "--latency", "100",
                                                   command_prefix=["ip", "netns", "exec", ns.b]))
        nubrix = direct_nubrix(pieces, build, work, nubrix_sim, ns, "--zarp-local-tx")
        peer.lines.expect(lambda line: line == "connected", "the direct link up", timeout=TIMEOUT)
        zentrel, _ = pieces.enter_context(programs.start(
            build, "zentrel", "--verbose", "--type=stream_tx_zarp", "--fakesrc", "--h264", "--count=100000", cwd=work,
            env=gst.plugin_env(build)))
        peer.lines.expect(lambda line: line.startswith("bundle 0 "), "frames at the far end", timeout=TIMEOUT)
        step("frames reach the far end; the link slows to a trickle")
        started = time.monotonic()
        with throttled(ns.a, ns.link_a):
            # 60 frames are two seconds at zentrel's 30 fps; a loaded
            # machine's encoder takes longer: the bound only catches a hang.
            dropped = eventually(lambda: sender_drops(scratch), timeout=4 * TIMEOUT)
        check(dropped, "nubrix's syslog tells of the frames its ZARP sender dropped")
        priority, frames = dropped[0] if dropped else (None, 0)
        check(priority == 4 and frames > 60,
              f"at warning priority, with the count of frames dropped (over 60): priority {priority}, {frames}")
        check(interrupt(zentrel) == 0, "zentrel ends on Ctrl-C")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        drops = sender_drops(scratch)
        seconds = time.monotonic() - started
        check(len(drops) <= 1 + seconds // 10, f"the drops are told at most once in 10 s: {drops} in {seconds:.0f} s")


# nubrix's syslog record of the datagrams its ZARP receiver refused:
# priority, then the reasons with their counts.
RECEIVER_REFUSED = re.compile(r"^<(\d+)>.*ZARP receiver refused \d+ datagrams: (.*)$")

# Run in the far end's namespace: the session's server (its address and the
# ZARP port) sending what no key of the session deciphers, a stranger (any
# other port), and datagrams longer than any the receiver takes, until it is
# ended.
SPRAY = """
import socket, sys, time
target = (sys.argv[1], 25605)
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((sys.argv[2], 25605))
stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    server.sendto(bytes(range(200)), target)
    stranger.sendto(bytes(range(40)), target)
    stranger.sendto(bytes(3000), target)
    time.sleep(0.05)
"""


def receiver_refusals(scratch):
    """(syslog priority, reasons) of each refusal record nubrix has logged."""
    with open(os.path.join(scratch, "syslog.log"), errors="replace") as log:
        return [(int(m.group(1)) % 8, m.group(2)) for m in map(RECEIVER_REFUSED.match, log) if m]


def case_zarp_refusals(build, source, scratch):
    """nubrix started as its init script starts it (its lines go to syslog)
    in direct receive mode, its port sprayed with datagrams under the wrong
    key, from a stranger and too long: syslog tells of each kind."""
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    with contextlib.ExitStack() as pieces:
        nubrix_sim = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        ns = pieces.enter_context(NetNamespaces())
        nubrix = direct_nubrix(pieces, build, work, nubrix_sim, ns, "--zarp-local-rx")
        started = time.monotonic()
        spray = subprocess.Popen(["ip", "netns", "exec", ns.b, "/usr/bin/python3", "-c", SPRAY, ns.address_a,
                                  ns.address_b])
        try:
            kinds = ("from outside the session", "cut by the socket")

            def told():
                text = " ".join(reasons for _, reasons in receiver_refusals(scratch))
                return all(kind in text for kind in kinds) and any(
                    kind in text for kind in ("undecipherable", "not a packet", "for another device"))

            # Each kind within an interval of the limiter (10 s) once the
            # receiver listens; the bound only catches a hang.
            check(eventually(told, timeout=4 * TIMEOUT),
                  f"syslog tells of the wrong key, the stranger and the cut datagrams: {receiver_refusals(scratch)}")
        finally:
            spray.kill()
            spray.wait()
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        records = receiver_refusals(scratch)
        seconds = time.monotonic() - started
        check(all(priority == 4 for priority, _ in records), f"at warning priority: {records}")
        # One at once, one per interval after, and the rest at the end.
        check(len(records) <= 2 + seconds // 10, f"told at most once in 10 s: {len(records)} in {seconds:.0f} s")


# The show's delivery latency for the monitor case: a second, as the stall
# case's far end waits, and well inside the link's 3 s time-out (at 3 s the
# link was seen dropped for silence mid-feed on a busy machine).
MONITOR_LATENCY_MS = 1000


def case_show_monitor(build, source, scratch):
    """3 s of 1080p50 H.264 sent by the show's server as monitor video reach
    the co-processor as decoded frames from zentrel."""
    with contextlib.ExitStack() as pieces:
        from cloud_gateway_system_test import live_show_scenario, pairing_scenario, show_server
        from zarp_system_test import start_zentrel
        media = os.path.join(scratch, "media")
        dump = os.path.join(scratch, "dump")
        work = os.path.join(scratch, "work")
        for directory in (media, dump, work):
            os.makedirs(directory)
        # 1080p50 as the show sends it, light enough (CRF 38) that a loaded
        # machine carries it without loss.
        video = os.path.join(media, "monitor.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=50",
                        "-frames:v", "150", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "38", "-pix_fmt",
                        "yuv420p", "-g", "25", "-bf", "0", "-x264-params", "aud=1", "-f", "h264", video], check=True)
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        pieces.enter_context(copro.simulator(build, "copro_comms_data", "--dump-dir", dump, "--release", "7",
                                             "--release", "8"))
        show = live_show_scenario(receiving=True)
        pieces.enter_context(test_cloud(scratch, dict(show, rules=pairing_scenario()["rules"] + show["rules"])))
        server = pieces.enter_context(CoprocessorServer(simulator))
        peer = pieces.enter_context(show_server(build, scratch))
        nubrix, out = pieces.enter_context(programs.nubrix(build, work))
        zentrel, zentrel_out = pieces.enter_context(start_zentrel(build, work, "--type=stream_rx_zarp", "--h264",
                                                                  "--framerate=50",
                                                                  "--buffer-format=NV12", "--audio-count=0",
                                                                  "--audio-mask=0"))
        zentrel_out.expect(lambda line: "ZarpSrc::configure" in line, "zentrel's receive pipeline configured")
        peer.lines.expect(lambda line: line == "connected", "nubrix's ZARP client at the show's server", 90)
        # Monitor video is live: what comes before zentrel's source hears
        # that the link is up is not kept, and on a starved machine zentrel
        # hears it well after nubrix connects.
        zentrel_out.expect(lambda line: "ZarpSrc: connection status 1" in line,
                           "zentrel's ZARP source told the link is up",
                           90)
        check(eventually(lambda: 4 in server.coprocessor.destinations, 30), "the show's ZARP service selected")
        # The show's server runs on this machine, and a busy machine stalls it
        # too: its backlog then comes late by the stall, and a live receiver
        # at the default 120 ms gives those frames up. The show asks for a
        # longer latency, so that only a stall beyond it loses frames.
        peer.process.stdin.write(f"latency 100 {MONITOR_LATENCY_MS}\n")
        peer.process.stdin.flush()
        peer.lines.expect(lambda line: line.startswith("sent latency"), "the show's latency sent")
        peer.process.stdin.write(f"monitor {video} 50\n")
        peer.process.stdin.flush()
        done = peer.lines.expect(lambda line: line.startswith("monitor done") or line.startswith("error"),
                                 "the monitor feed sent", 60)
        check(done == "monitor done 150", f"zarp-peer sent the 150 frames as monitor video ({done})")
        # Decoding lags on a busy machine: wait for the first frame, then
        # until the frames stop coming.
        eventually(lambda: dumped(dump, 7), 60)
        deadline = time.monotonic() + 90
        count = -1
        while time.monotonic() < deadline and count != len(dumped(dump, 7)):
            count = len(dumped(dump, 7))
            eventually(lambda: len(dumped(dump, 7)) != count, 5)
        frames = dumped(dump, 7)
        check(f"newDeliLat:{MONITOR_LATENCY_MS}" in out.drain(),
              f"nubrix delivered the monitor video at the show's latency of {MONITOR_LATENCY_MS} ms")
        # Frames lost on the way hold the decoder back to the next key frame.
        check(len(frames) >= 100, f"zentrel decoded the show's video to the co-processor ({len(frames)} of 150)")
        if len(frames) < 100 or os.environ.get("NUBRIX_TEST_LOG"):
            print("\n".join(["nubrix:"] + out.drain().split("\n")[-40:] + ["zentrel:"]
                            + zentrel_out.drain().split("\n")[-40:]), flush=True)
        sizes = {os.path.getsize(path) for path in frames}
        check(sizes == {1920 * 1080 * 3 // 2}, f"each a 1920x1080 NV12 frame ({sorted(sizes)[:3]})")
        # The decoder starts at a key frame (every 25th): the first frame is
        # one of them as ffmpeg decodes it.
        keys = os.path.join(media, "keys.nv12")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-vf", "select=not(mod(n\\,25))", "-vsync", "0",
                        "-frames:v", "3", "-f", "rawvideo", "-pix_fmt", "nv12", keys], check=True)
        with open(keys, "rb") as f:
            key_frames = f.read()
        size = 1920 * 1080 * 3 // 2
        first = b""
        if frames:
            with open(frames[0], "rb") as f:
                first = f.read()
        check(any(first == key_frames[i:i + size] for i in range(0, len(key_frames), size)),
              "the first decoded frame is one of the first key frames, byte for byte")
        check(interrupt(zentrel) == 0, "SIGINT ends zentrel's receive pipeline, status 0")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")


UPLOAD_CHUNK_MIB = 1
UPLOAD_CLIP = "U001.MOV"
UPLOAD_CLIP_SIZE = 6 * 1024 * 1024 + 4321
# The part whose PUT hangs (once) while Ctrl-C comes.
STALLED_OFFSET = 2 * 1024 * 1024


def prepare_upload(scratch):
    from cloud_gateway_system_test import prepare
    prepare(scratch)


def upload_scenario(upload_type="EndOfFileCreation"):
    """Pairing, then camera-to-cloud selected: clips uploaded once recorded,
    or (upload_type "ProgressiveUpload") while they are recorded as well."""
    from cloud_gateway_system_test import account_context, pairing_scenario, service_config
    c2c = service_config({"id": "c2c-1", "type": "C2C", "userReadableService": "Upload",
                          "userReadableServiceDescription": "To the cloud", "cameraSettingFormat": "MOV",
                          "uploadType": upload_type, "recordingMode": "SingleRecording",
                          "profileId": "P1"})
    rules = pairing_scenario()["rules"] + [
        {"endpoint": "account", "on": "open", "do": [{"send": account_context()}]},
        {"endpoint": "account", "on": "action:get-device-service-config", "do": [{"send": c2c}]},
    ]
    return {"timeout": 600, "rules": rules}


def interrupt_scenario():
    """The upload scenario with the part at STALLED_OFFSET hanging once in
    the test cloud's own store."""
    return dict(upload_scenario(), upload=[{"offset": STALLED_OFFSET, "delay": 600, "times": 1}])


def stored_puts(scratch):
    """The store's PUTs as recorded: (file id, offset, status)."""
    try:
        with open(os.path.join(scratch, "record.jsonl")) as record:
            lines = record.read().splitlines()
    except FileNotFoundError:
        return []
    puts = []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue  # a line being written
        if entry.get("event") == "put" and "file" in entry:
            puts.append((entry["file"], entry["offset"], entry["status"]))
    return puts


def metadata_of(clips, clip):
    """The clip's metadata keys (cloudId, uploaded) as the local backend wrote them."""
    try:
        with open(os.path.join(clips, clip + ".metadata")) as text:
            return dict(line.split(":", 1) for line in text.read().splitlines() if ":" in line)
    except FileNotFoundError:
        return {}


class CoprocessorServer:
    """The co-processor's answers (device information, pairing store)
    whenever nubrix asks, on a thread of their own, across starts."""

    def __init__(self, simulator):
        from cloud_gateway_system_test import Coprocessor
        self.coprocessor = Coprocessor(simulator, {})
        self.serving = threading.Event()
        self.serving.set()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.serving.is_set():
            try:
                self.coprocessor.serve_until(lambda: not self.serving.is_set(), "co-processor requests")
            except AssertionError:
                pass

    def stop(self):
        self.serving.clear()
        self.thread.join(15)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def local_clip(scratch, data):
    """The work directory and its PROXY directory of clips for the local
    backend, holding UPLOAD_CLIP with the data."""
    work = os.path.join(scratch, "work")
    clips = os.path.join(work, "PROXY")
    os.makedirs(clips)
    with open(os.path.join(clips, UPLOAD_CLIP), "wb") as f:
        f.write(data)
    return work, clips


def case_upload_interrupt(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        clip = bytes((i * 7 + i // 4093) & 0xff for i in range(UPLOAD_CLIP_SIZE))
        work, clips = local_clip(scratch, clip)
        storage = os.path.join(scratch, "storage")
        pieces.enter_context(test_cloud(scratch, interrupt_scenario()))
        pieces.enter_context(CoprocessorServer(simulator))
        arguments = ("--filesystem-local", "--clips-root", work, "--export-dir", scratch,
                     "--chunk-size", str(UPLOAD_CHUNK_MIB), "--upload-threads", "1")
        nubrix, out = pieces.enter_context(programs.nubrix(build, work, *arguments))
        check(eventually(lambda: sum(1 for _, _, status in stored_puts(scratch) if status == 200) >= 2, 60),
              "the first two parts stored")
        cloud_id = metadata_of(clips, UPLOAD_CLIP).get("cloudId", "")
        check(len(cloud_id) == 36, f"the clip has its cloud id ({cloud_id!r})")
        # The next part's PUT hangs in the store now.
        time.sleep(1)
        status, took = stop_nubrix(nubrix)
        # At once rather than after the PUT's 600 s (or the kill after TIMEOUT).
        check(status == 0 and took < 10.0, f"Ctrl-C during a hanging PUT ends nubrix with 0 in {took:.2f} s")
        first = stored_puts(scratch)
        check(all(offset != STALLED_OFFSET for _, offset, _ in first), "the hanging part was never stored")
        check(metadata_of(clips, UPLOAD_CLIP).get("uploaded", "0") == "0", "the clip is not marked uploaded")

        nubrix, out = pieces.enter_context(programs.nubrix(build, work, *arguments))
        check(eventually(lambda: metadata_of(clips, UPLOAD_CLIP).get("uploaded") == "1", 60),
              "after a restart the clip is marked uploaded")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        check(metadata_of(clips, UPLOAD_CLIP).get("cloudId") == cloud_id, "under the same cloud id")
        second = stored_puts(scratch)[len(first):]
        stored_first = {(f, o) for f, o, status in first if status == 200}
        again = [(f, o) for f, o, _ in second if (f, o) in stored_first]
        check(not again, f"no part stored before was sent again ({again})")
        check(any(f == cloud_id and o == STALLED_OFFSET for f, o, _ in second), "the hanging part was sent again")
        parts = sorted((int(name.rsplit("_", 1)[1]), name) for name in os.listdir(storage)
                       if name.startswith(cloud_id + "_"))
        joined = b""
        for offset, name in parts:
            check(offset == len(joined), f"part {name} follows on")
            with open(os.path.join(storage, name), "rb") as part:
                joined += part.read()
        check(joined == clip, f"the stored object equals the clip ({len(joined)} of {len(clip)} bytes)")


# A clip of 64 parts of UPLOAD_CHUNK_MIB, and nubrix's own lines while its
# parts go up, at the harness's verbosity (info): the lines of the file's
# life (its end, the progress at the start), not lines per part or per MiB;
# the lines that a part can repeat are told once per 10 s, so a slow machine
# may add that many per 10 s of the upload.
LINES_CLIP_SIZE = 64 * 1024 * 1024
LINES_PER_FILE = 12
REPEATED_LINES = 6
# --verbose also switches the cloud library's own logger on: its lines (a
# time stamp, then its marker) and its blank lines are its prescribed
# output, not nubrix's.
LIBRARY_LINE = re.compile(r"^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\.|\s*$)")


def upload_lines(timed):
    """nubrix's own lines while the file's parts go up (from the store's
    file creation to the end of the upload), and the seconds they took."""
    lines = [line for _, line in timed]
    first = next((i for i, line in enumerate(lines) if "Server-side File creation successful" in line), None)
    last = next((i for i in range(len(lines) - 1, -1, -1) if "Upload finished!" in lines[i]), None)
    if first is None or last is None:
        return [], 0.0
    return [line for line in lines[first:last + 1] if not LIBRARY_LINE.match(line)], timed[last][0] - timed[first][0]


def case_upload_lines(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        work, clips = local_clip(scratch, bytes(range(256)) * (LINES_CLIP_SIZE // 256))
        pieces.enter_context(test_cloud(scratch, upload_scenario()))
        pieces.enter_context(CoprocessorServer(simulator))
        nubrix, out = pieces.enter_context(programs.nubrix(
            build, work, "--filesystem-local", "--clips-root", work, "--export-dir", scratch,
            "--chunk-size", str(UPLOAD_CHUNK_MIB), "--upload-threads", "1"))
        check(eventually(lambda: metadata_of(clips, UPLOAD_CLIP).get("uploaded") == "1", 300),
              "the 64 MiB clip is uploaded and marked so")
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
        out.drain()
        lines, seconds = upload_lines(out.timed())
        allowed = LINES_PER_FILE + REPEATED_LINES * int(seconds // 10)
        common = collections.Counter(re.sub(r"\d+", "N", line) for line in lines).most_common(8)
        check(0 < len(lines) <= allowed,
              f"the 64 parts' upload in {seconds:.1f} s cost {len(lines)} lines (at most {allowed}): {common}")


NGINX_PORT = 8443
# Clips on the co-processor's disk (name, size); the text file is not a clip.
COPRO_CLIPS = [("D001.MOV", 12 * 1024 * 1024 + 17), ("D002.MOV", 3 * 1024 * 1024 + 1), ("D003.MOV", 100),
               ("NOTES.TXT", 10)]


def start_nginx(scratch):
    """nginx's DAV over TLS taking the part PUTs into nginx/store, each
    logged as "PUT <uri> <status>" in nginx/access.log."""
    return dav(os.path.join(scratch, "nginx"), NGINX_PORT, os.path.join(scratch, "pki/server.pem"),
               os.path.join(scratch, "pki/server.key"))


def sent_on_channel(record):
    """What nubrix sent, as copro-sim recorded it: (id, flags, words)."""
    from cloud_gateway_system_test import words_of
    messages = []
    with open(record) as lines:
        for line in lines:
            if line.startswith("sent ") and " words=" in line:
                messages.append((int(line.split(" id=")[1].split()[0]), int(line.split(" flags=")[1].split()[0], 16),
                                 words_of(line)))
    return messages


def cloud_id_text(words):
    """The text form of the four words of a cloud id (message 151)."""
    digits = "".join(f"{word:08x}" for word in words)
    return "-".join((digits[0:8], digits[8:12], digits[12:16], digits[16:20], digits[20:32]))


def stored_files(scratch):
    """nginx's files: cloud id -> number of parts stored."""
    root = os.path.join(scratch, "nginx/store/c2c")
    if not os.path.isdir(root):
        return {}
    return {name: len(os.listdir(os.path.join(root, name))) for name in os.listdir(root)}


def stored_object(scratch, cloud_id):
    """nginx's parts of the file joined in offset order."""
    directory = os.path.join(scratch, "nginx/store/c2c", cloud_id)
    if not os.path.isdir(directory):
        return b""
    joined = b""
    for name in sorted(os.listdir(directory), key=int):
        with open(os.path.join(directory, name), "rb") as part:
            joined += part.read()
    return joined


def upload_copro_disk(build, source, scratch, outage):
    """The real nubrix uploads the clips it reads through the simulator's
    disk (copro-sim --disk-dir) to nginx. With `outage` the disk goes away
    while a clip is part way up and comes back some seconds later."""
    clips = os.path.join(scratch, "disk")
    os.makedirs(clips)
    data = {}
    for name, size in COPRO_CLIPS:
        data[name] = bytes((i * 13 + i // 4099 + size) & 0xff for i in range(size))
        with open(os.path.join(clips, name), "wb") as f:
            f.write(data[name])
    record = os.path.join(scratch, "copro.log")
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3", "--disk-dir", clips, "--record",
                                                         record))
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        pieces.enter_context(start_nginx(scratch))
        # With the outage, each part waits a little for its leave to send, so
        # that a clip is part way up long enough to be seen so.
        scenario = dict(upload_scenario(), grantDelay=0.2) if outage else upload_scenario()
        pieces.enter_context(test_cloud(scratch, scenario, "--upload-port", str(NGINX_PORT),
                                        "--upload-url", f"https://uploads.orvikcloud-storage.com:{NGINX_PORT}",
                                        "--upload-root", os.path.join(scratch, "nginx/store")))
        pieces.enter_context(CoprocessorServer(simulator))
        nubrix = None

        def marked():
            """The clips marked uploaded so far: file id -> cloud id text."""
            messages = sent_on_channel(record)
            names = {words[0]: cloud_id_text(words[1:5]) for mid, _, words in messages if mid == 151}
            return {words[0]: names.get(words[0], "") for mid, flags, words in messages if mid == 150 and not flags}

        def whole(cloud_id):
            # The sizes first: the bytes are read only when they can match.
            directory = os.path.join(scratch, "nginx/store/c2c", cloud_id)
            if not os.path.isdir(directory):
                return False
            size = sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory))
            if not any(size == len(clip) for clip in data.values()):
                return False
            stored = stored_object(scratch, cloud_id)
            return any(stored == clip for clip in data.values())

        def disk_set(present):
            # Written while the co-processor thread waits for nubrix's requests;
            # nubrix's reply on 149 shows in the record.
            def replies():
                return sum(1 for mid, flags, words in sent_on_channel(record)
                           if mid == 149 and flags == 0x80 and words[:4] == [present] * 3 + [0])

            before = replies()
            simulator.process.stdin.write(f"disk-set 149 isPresent={present} isReadAvail={present} "
                                          f"isWriteAvail={present}\n")
            simulator.process.stdin.flush()
            check(eventually(lambda: replies() > before), f"nubrix answers the disk state {present} with status 0")

        try:
            nubrix, out = pieces.enter_context(programs.nubrix(build, work, "--chunk-size", "1", "--upload-threads",
                                                               "1", "--queue-size", "2"))
            if outage:
                # The first clip with a part at nginx and not yet whole; the disk
                # goes at once.
                partial = []

                def part_way():
                    # The first one found stays (the wait asks once more at its end).
                    if not partial:
                        partial[:] = [cloud_id for cloud_id, parts in stored_files(scratch).items()
                                      if parts >= 1 and not whole(cloud_id)][:1]
                    return bool(partial)

                found = eventually(part_way, 120)
                check(found, "a clip part way up")
                if not found:
                    return
                disk_set(0)
                check(partial[0] not in marked().values(), f"the disk went while {partial[0]} was part way up")
                time.sleep(4)
                check(nubrix.poll() is None, "nubrix runs on without its disk")
                wrongly = [cloud_id for cloud_id in marked().values() if not whole(cloud_id)]
                check(not wrongly, f"nothing marked uploaded that is not whole at nginx ({wrongly})")
                disk_set(1)
            clip_count = sum(1 for name, _ in COPRO_CLIPS if name.endswith(".MOV"))
            check(eventually(lambda: len(marked()) == clip_count, 120), f"every clip marked uploaded ({marked()})")
            status, took = stop_nubrix(nubrix)
            check(status == 0 and took < 10.0, f"Ctrl-C ends nubrix with 0 in {took:.2f} s")
            for file_id, cloud_id in marked().items():
                check(len(cloud_id) == 36, f"file {file_id} has its cloud id ({cloud_id!r})")
            if outage:
                check(partial[0] in marked().values(), "the clip cut off by the outage finished under its cloud id")
            stored = {cloud_id: stored_object(scratch, cloud_id) for cloud_id in marked().values()}
            equal = sorted(name for name, clip in data.items() if clip in stored.values())
            check(equal == [name for name, _ in COPRO_CLIPS if name.endswith(".MOV")],
                  f"each clip at nginx byte for byte ({equal})")
            reads = [words for mid, flags, words in sent_on_channel(record) if mid == 147 and not flags]
            check(all(words[4] <= 1024 * 1024 for words in reads), "no read larger than a chunk")
        finally:
            if nubrix and os.environ.get("NUBRIX_TEST_LOG"):
                print(out.drain())


# Rows of the upload through the co-processor's disk: label -> outage.
UPLOAD_COPRO_DISK_ROWS = {"upload-copro-disk": False, "upload-copro-disk-outage": True}


CASES = {
    "upload-interrupt": case_upload_interrupt,
    "upload-lines": case_upload_lines,
    "environment": case_environment,
    "zarp-send": case_zarp_send,
    "show-monitor": case_show_monitor,
    "zarp-stall": lambda build, source, scratch: case_zarp_send(build, source, scratch, stalls=5),
    "zarp-starved": case_zarp_starved,
    "zarp-refusals": case_zarp_refusals,
    "command-line": case_command_line,
    "lifecycle": case_lifecycle,
    "disk-copro": case_disk_copro,
    "disk-local": case_disk_local,
}
for label, outage in UPLOAD_COPRO_DISK_ROWS.items():
    CASES[label] = lambda build, source, scratch, outage=outage: upload_copro_disk(build, source, scratch, outage)


if __name__ == "__main__":
    cases.main(CASES, __file__, "nubrix-system-",
               prepare=dict({"upload-interrupt": prepare_upload, "show-monitor": prepare_upload,
                             "upload-lines": prepare_upload},
                            **{label: prepare_upload for label in UPLOAD_COPRO_DISK_ROWS}))
