#!/usr/bin/python3
"""Plays the co-processor against mailbox_probe from Python alone, following
README.md: an independent check of the mailbox socket transport.

usage: python_peer_test.py <mailbox_probe>
"""
import fcntl
import mmap
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

RECORD = struct.Struct("<iBBH7I")      # the 36-byte record
REQUEST = struct.Struct("<IIiBBH7I")   # u32 request number, u32 sequence, record
ANSWER = struct.Struct("<iIiBBH7I")    # s32 result, u32 sequence, record
HELLO = struct.Struct("<II")
HELLO_MAGIC, WELCOME_MAGIC, VERSION = 0x4D504356, 0x57504356, 2
CONTROL = struct.Struct("<6I")         # hold, refuse, fail, error, refused, failed
QUERY = 0xC0242002
WAIT_NOTE_BYTES, WAIT_MAGIC = 65536, 0x54494157
EINVAL = 22
# Bounds a wait for something that must come (a hang), never how fast it
# comes: many times the wait on a loaded machine (tests/README.md).
TIMEOUT = 60


def words7(words):
    return list(words) + [0] * (7 - len(words))


def control_page():
    """A memfd sealed against shrinking, as the program requires."""
    fd = os.memfd_create("python-copro-control", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.ftruncate(fd, mmap.PAGESIZE)
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL)
    return fd, mmap.mmap(fd, mmap.PAGESIZE)


class Copro:
    def __init__(self, path, probe):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.server.bind(path)
        self.server.listen(1)
        self.server.settimeout(TIMEOUT)
        self.process = subprocess.Popen([probe, path], stdout=subprocess.PIPE, text=True)
        self.channel, _ = self.server.accept()
        self.channel.settimeout(TIMEOUT)
        data, fds, _, _ = socket.recv_fds(self.channel, 64, 4)
        check(HELLO.unpack(data) == (HELLO_MAGIC, VERSION), "hello")
        check(len(fds) == 1, "the hello carries the request socket")
        self.requests = socket.socket(fileno=fds[0])
        self.requests.settimeout(TIMEOUT)
        self.control_fd, self.control = control_page()
        socket.send_fds(self.channel, [HELLO.pack(WELCOME_MAGIC, VERSION)], [self.control_fd])
        self.notes = 0
        # Messages pushed before the program has drained its channel would
        # be discarded as stale.
        check(self.process.stdout.readline() == "ready\n", "the program is ready")

    def page(self, **fields):
        """Writes the given words of the control page (each one alone, so
        that the program's counting is never overwritten); returns them all."""
        names = ("hold", "refuse", "fail", "error", "refused", "failed")
        for name in ("error", "hold", "refuse", "fail"):
            if name in fields:
                struct.pack_into("<I", self.control, 4 * names.index(name), fields[name])
        return dict(zip(names, CONTROL.unpack_from(self.control)))

    def push(self, message_id, words=(), fd=-1, flags=0):
        record = RECORD.pack(fd, flags, 0, message_id, *words7(words))
        socket.send_fds(self.channel, [record], [fd] if fd >= 0 else [])

    def expect_send(self, message_id, words=None, flags=0):
        """The next message the program sent; wait notes are counted and dropped."""
        while True:
            data = self.channel.recv(65536)
            if len(data) == RECORD.size:
                break
            check(len(data) == WAIT_NOTE_BYTES and struct.unpack_from("<I", data)[0] == WAIT_MAGIC, "a wait note")
            self.notes += 1
        fd, got_flags, _, got_id, *got_words = RECORD.unpack(data)
        check(fd == -1, "a send names no descriptor")
        check((got_id, got_flags) == (message_id, flags),
              f"send of id {message_id} flags {flags}: got {got_id} {got_flags}")
        if words is not None:
            check(got_words == words7(words), f"words of id {message_id}: {got_words}")
        return got_words

    def query(self):
        """The next query: (sequence, flags, descriptors)."""
        data, fds, _, _ = socket.recv_fds(self.requests, 64, 4)
        check(len(data) == REQUEST.size, "a request is 44 bytes")
        number, sequence, fd, flags, _, message_id, *words = REQUEST.unpack(data)
        check(number == QUERY, "a query")
        self.last = (sequence, fd, flags, message_id, words)
        return sequence, flags, fds

    def answer(self, result, words=None, sequence=None):
        last_sequence, fd, flags, message_id, echoed = self.last
        sequence = last_sequence if sequence is None else sequence
        self.requests.send(ANSWER.pack(result, sequence, fd, flags, 0, message_id, *(words or echoed)))

    def quiet(self, sock, seconds):
        return not select.select([sock], [], [], seconds)[0]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def memfd_with(payload, offset, size):
    fd = os.memfd_create("python-copro")
    os.ftruncate(fd, size)
    os.pwrite(fd, payload, offset)
    return fd


def eventually(condition, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def holds_inode(pid, inode):
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.stat(f"/proc/{pid}/fd/{name}").st_ino == inode:
                return True
        except FileNotFoundError:
            pass
    return False


def main(probe):
    with tempfile.TemporaryDirectory() as directory:
        copro = Copro(os.path.join(directory, "copro_comms_data"), probe)

        # A plain message, answered with a reply-flagged echo.
        copro.push(1, [7, 8, 9])
        copro.expect_send(1, [7, 8, 9], flags=0x80)

        # Holding back: the first of five sends is refused and counted, a
        # wait note is parked, and nothing more is tried until it is read.
        copro.page(hold=1)
        copro.push(2, [0, 5, 100])
        check(eventually(lambda: copro.page()["refused"] == 1), "the first send is refused")
        time.sleep(0.3)
        check(copro.page()["refused"] == 1, "no retry while the note is unread")
        copro.page(hold=0)
        for i in range(5):
            copro.expect_send(100, [i])
        check(copro.notes == 1, f"one wait note, not {copro.notes}")

        # Refusing two sends, then failing one with EIO: the refused one is
        # tried again, the failed one is reported and not queued.
        copro.page(refuse=2)
        copro.push(2, [0, 2, 101])
        for i in range(2):
            copro.expect_send(101, [i])
        check(copro.page()["refused"] == 3, "two more refusals")
        copro.page(fail=1, error=5)
        copro.push(1, [4])
        copro.push(1, [5])
        copro.expect_send(1, [5], flags=0x80)
        check(copro.page()["failed"] == 1, "one failed send")

        # A buffer: the probe maps it, reports its CRC, then queries it and
        # hands the reference words back.
        payload = bytes(range(256)) * 4
        buffer = memfd_with(payload, 100, 4096)
        copro.push(3, [0, 0, 0, 0, 100, len(payload), 0], fd=buffer)
        copro.expect_send(3, [0, zlib.crc32(payload), len(payload)])
        sequence, flags, fds = copro.query()
        check(flags == 0x40 and len(fds) == 1, "a query with its descriptor")
        check(os.fstat(fds[0]).st_ino == os.fstat(buffer).st_ino, "the query names the buffer that was sent")
        os.close(fds[0])
        reference = [0xCB005150, 4096, 0x40000000, 0, 0, 0, 0]
        # An answer to an earlier query is not taken for this one's.
        copro.answer(0, [1] * 7, sequence=sequence - 1)
        copro.answer(0, reference)
        copro.expect_send(4, reference)

        # A query refused by the co-processor reaches the program as a failure.
        other = memfd_with(b"abc", 0, 16)
        copro.push(3, [0, 0, 0, 0, 0, 3, 0], fd=other)
        copro.expect_send(3, [0, zlib.crc32(b"abc"), 3])
        _, _, fds = copro.query()
        for fd in fds:
            os.close(fd)
        copro.answer(EINVAL)
        copro.expect_send(4, [95])

        # A pipe is no buffer: refused before anything is mapped.
        read_end, write_end = os.pipe()
        copro.push(3, [0, 0, 0, 0, 0, 16, 0], fd=read_end)
        copro.expect_send(3, [EINVAL, 0, 0])

        # Every received descriptor was closed after its dispatch.
        for fd in (buffer, other, read_end):
            check(eventually(lambda: not holds_inode(copro.process.pid, os.fstat(fd).st_ino)),
                  "the probe gave the descriptor back")

        copro.push(9)
        check(copro.process.wait(TIMEOUT) == 0, "the probe ends cleanly")
        print("python peer: all checks passed")


if __name__ == "__main__":
    main(sys.argv[1])
