#!/usr/bin/python3
"""The real nubrix in the test sandbox, with the co-processor simulator
(copro-sim) on "/dev/copro_comms_app3": command line, start-up and thread
names, Ctrl-C, a missing mailbox, the control socket, and disk access on
interface 11 through both backends (the co-processor's disk played here
through the simulator, and the local file system) for a peer written here
from the protocol's field numbers alone.

usage: nubrix_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: command-line | lifecycle | disk-copro | disk-local
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandboxed_cases  # noqa: E402
from sandboxed_cases import check  # noqa: E402
from zentrel_system_test import Lines, eventually  # noqa: E402

# Interface 11 written by hand from the field numbers (the disk agent's own
# peer test holds the encoders).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../lib/disk_access/testing"))
from disk_agent_peer import field_bytes, list_files, read_file, status_of, varint  # noqa: E402

TIMEOUT = 10
SOCKET = "/var/run/veltra/nubrix_socket"
AGENT_CHUNK = 12582912


def nubrix_path(build):
    return os.path.join(build, "components/nubrix/nubrix")


def start_simulator(build, source):
    sys.path.insert(0, os.path.join(source, "platform/copro"))
    from copro_sim_sandbox_test import Simulator
    simulator = Simulator(os.path.join(build, "platform/copro/copro-sim"), "/dev", "copro_comms_app3")
    simulator.expect(lambda line: line.startswith("ready "), "ready")
    return simulator


def stop_simulator(simulator):
    simulator.process.stdin.write("quit\n")
    simulator.process.stdin.flush()
    simulator.process.wait(TIMEOUT)


def start_nubrix(build, work, *arguments):
    process = subprocess.Popen(["nubrix", "--verbose"] + list(arguments), executable=nubrix_path(build), cwd=work,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = Lines(process)
    lines.expect(lambda line: "started service socket" in line, "the control socket listening")
    return process, lines


def stop_nubrix(process):
    """SIGINT; the exit status and how long the end took."""
    start = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        status = process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
    return status, time.monotonic() - start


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


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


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
        ("an unwritable pid file", ["--pidfile", "/nonexistent/pid"], 1, "Unable to write to pid file /nonexistent/pid"),
    ]
    for label, arguments, status, out in rows:
        result = subprocess.run(["nubrix"] + arguments, executable=nubrix_path(build), capture_output=True,
                                text=True, timeout=30)
        check(result.returncode == status and result.stdout == out,
              f"{label}: status {result.returncode}, output {result.stdout!r}")
    result = subprocess.run(["nubrix", "--help"], executable=nubrix_path(build), capture_output=True, text=True,
                            timeout=30)
    check(result.returncode == 0 and result.stdout.startswith("Usage: nubrix [OPTIONS]\n")
          and "--zarp-ipaddr" in result.stdout, "--help prints the usage and ends with status 0")

    # No co-processor channel: the error, status -1, and no thread started.
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    result = subprocess.run(["nubrix", "--verbose"], executable=nubrix_path(build), cwd=work, capture_output=True,
                            text=True, timeout=30)
    check(result.returncode == 255 and "IPI Interface init failed! Exiting nubrix!" in result.stdout
          and "service thread terminating" not in result.stdout,
          f"without the mailbox device: the error and status 255 ({result.returncode})")


def case_lifecycle(build, source, scratch):
    simulator = start_simulator(build, source)
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    nubrix, out = start_nubrix(build, work, "--upload-threads", "2")
    simulator.command("wait-connections 1 10000")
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
    check(took < 4, f"and quickly ({took:.2f} s)")
    check("Ctrl-C pressed" in log and "service thread terminating" in log, "logging the Ctrl-C and the end of service")

    # Several Ctrl-C in a row: the later ones only meet a loop already broken.
    # Without live upload the frames are dropped.
    nubrix, out = start_nubrix(build, work, "--upload-threads", "0", "--no-live-upload")
    before, after = send_frames_and_count(nubrix.pid)
    check(after == before, f"without live upload the frames are dropped, their descriptors closed ({before} -> {after})")
    check(eventually(lambda: "worker0" not in thread_names(nubrix.pid).values()), "no worker for --upload-threads 0")
    for _ in range(3):
        nubrix.send_signal(signal.SIGINT)
    status = nubrix.wait(TIMEOUT)
    check(status == 0, f"three quick Ctrl-C still end with status 0 ({status})")
    stop_simulator(simulator)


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
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _command(self, text):
        with self.lock:
            self.simulator.process.stdin.write(text + "\n")
            self.simulator.process.stdin.flush()

    def _run(self):
        while True:
            line = self.simulator.lines.get()
            if not line.startswith("sent "):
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


def case_disk_copro(build, source, scratch):
    simulator = start_simulator(build, source)
    work = os.path.join(scratch, "work")
    export = os.path.join(scratch, "export")
    os.makedirs(work)
    os.makedirs(export)
    player = DiskPlayer(simulator, clips_data(), scratch, delay=1.0)
    nubrix, out = start_nubrix(build, work, "--export-dir", export)
    first, second = connect(), connect()
    check(ask(first, list_files("")) == 0, "listing through the co-processor answered with status 0")
    big = disk_checks(export, first, second, "A001.MOV")

    # A copy of three chunks runs for the first connection; the second is
    # turned away, and the first still gets its own answer.
    first.send(read_file("A001.MOV", "big.mov"))
    check(eventually(lambda: player.reads >= 2), "the copy is under way")
    check(ask(second, list_files(""), timeout=2) == 16, "second connection's listing during the copy: busy (16)")
    check(ask(second, read_file("A002.MOV", "other.mov"), timeout=2) == 16, "its copy: busy (16)")
    check(status_of(receive(first, 30)) == 0, "the first connection still gets its copy's answer")
    with open(os.path.join(export, "big.mov"), "rb") as copy:
        check(copy.read() == big, "the copy of three chunks is byte-identical")
    check(not os.path.exists(os.path.join(export, "other.mov")), "the refused copy wrote nothing")

    # A requester that goes away mid-copy: the agent is free afterwards.
    first.send(read_file("A001.MOV", "gone.mov"))
    check(eventually(lambda: player.reads >= 5), "a second copy is under way")
    first.close()
    third = connect()
    # Until nubrix has seen the first connection close, the agent is still
    # its own: busy answers, then the listing.
    answers = []
    end = time.monotonic() + 30
    while time.monotonic() < end and (not answers or answers[-1] == 16):
        answers.append(ask(third, list_files(""), timeout=30))
        time.sleep(0.1)
    check(answers[-1] == 0, f"after its requester left, the agent serves the next one ({answers})")
    status, took = stop_nubrix(nubrix)
    check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")
    if os.environ.get("NUBRIX_TEST_LOG"):
        print(out.drain())
    stop_simulator(simulator)


def case_disk_local(build, source, scratch):
    simulator = start_simulator(build, source)
    work = os.path.join(scratch, "work")
    clips = os.path.join(work, "clips")
    export = os.path.join(scratch, "export")
    os.makedirs(clips)
    os.makedirs(export)
    for _, name, data in clips_data():
        with open(os.path.join(clips, name), "wb") as clip:
            clip.write(data)
    nubrix, out = start_nubrix(build, work, "--filesystem-local", "--clips-root", clips, "--export-dir", export)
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
    stop_simulator(simulator)


CASES = {
    "command-line": case_command_line,
    "lifecycle": case_lifecycle,
    "disk-copro": case_disk_copro,
    "disk-local": case_disk_local,
}


if __name__ == "__main__":
    sandboxed_cases.main(CASES, __file__, "nubrix-system-")
