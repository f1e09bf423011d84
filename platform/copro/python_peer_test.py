#!/usr/bin/python3
"""Plays the co-processor against mailbox_probe from Python alone, following
README.md: an independent check of the mailbox socket transport.

usage: python_peer_test.py <mailbox_probe>
"""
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
REQUEST = struct.Struct("<IiBBH7I")    # u32 request number + record
ANSWER = struct.Struct("<iiBBH7I")     # s32 result + record
HELLO = struct.Struct("<II")
HELLO_MAGIC, VERSION = 0x4D504356, 1
SEND, QUERY = 0x40242001, 0xC0242002
WAIT_NOTE_BYTES, WAIT_MAGIC = 2048, 0x54494157
EAGAIN, EINVAL = 11, 22
TIMEOUT = 10


def words7(words):
    return list(words) + [0] * (7 - len(words))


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
        # Messages pushed before the program has drained its channel would
        # be discarded as stale.
        check(self.process.stdout.readline() == "ready\n", "the program is ready")

    def push(self, message_id, words=(), fd=-1, flags=0):
        record = RECORD.pack(fd, flags, 0, message_id, *words7(words))
        socket.send_fds(self.channel, [record], [fd] if fd >= 0 else [])

    def request(self):
        """The next request: (number, flags, id, words, descriptors)."""
        data, fds, _, _ = socket.recv_fds(self.requests, 64, 4)
        check(len(data) == REQUEST.size, "a request is 40 bytes")
        number, fd, flags, _, message_id, *words = REQUEST.unpack(data)
        self.last = (fd, flags, message_id, words)
        return number, flags, message_id, words, fds

    def answer(self, result, words=None):
        fd, flags, message_id, echoed = self.last
        self.requests.send(ANSWER.pack(result, fd, flags, 0, message_id, *(words or echoed)))

    def expect_send(self, message_id, words=None, flags=0, result=0):
        number, got_flags, got_id, got_words, fds = self.request()
        check(number == SEND and not fds, "a send without descriptors")
        check((got_id, got_flags) == (message_id, flags), f"send of id {message_id} flags {flags}: got {got_id} {got_flags}")
        if words is not None:
            check(got_words == words7(words), f"words of id {message_id}: {got_words}")
        self.answer(result)
        return got_words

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

        # Holding back: the first of five sends is refused, a wait note is
        # parked, and nothing more is tried until the note is read.
        copro.push(2, [0, 5, 100])
        copro.expect_send(100, [0], result=EAGAIN)
        check(not copro.quiet(copro.channel, TIMEOUT), "a wait note is parked")
        check(copro.quiet(copro.requests, 0.3), "no retry while the note is unread")
        note = copro.channel.recv(4096)
        check(len(note) == WAIT_NOTE_BYTES and struct.unpack_from("<I", note)[0] == WAIT_MAGIC, "the wait note")
        for i in range(5):
            copro.expect_send(100, [i])

        # A buffer: the probe maps it, reports its CRC, then queries it and
        # hands the reference words back.
        payload = bytes(range(256)) * 4
        buffer = memfd_with(payload, 100, 4096)
        copro.push(3, [0, 0, 0, 0, 100, len(payload), 0], fd=buffer)
        copro.expect_send(3, [0, zlib.crc32(payload), len(payload)])
        number, flags, _, _, fds = copro.request()
        check(number == QUERY and flags == 0x40 and len(fds) == 1, "a query with its descriptor")
        check(os.fstat(fds[0]).st_ino == os.fstat(buffer).st_ino, "the query names the buffer that was sent")
        os.close(fds[0])
        reference = [0x5150, 4096, 0x40000000, 0, 0, 0, 0]
        copro.answer(0, reference)
        copro.expect_send(4, reference)

        # A query refused by the co-processor reaches the program as a failure.
        other = memfd_with(b"abc", 0, 16)
        copro.push(3, [0, 0, 0, 0, 0, 3, 0], fd=other)
        copro.expect_send(3, [0, zlib.crc32(b"abc"), 3])
        number, _, _, _, fds = copro.request()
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
