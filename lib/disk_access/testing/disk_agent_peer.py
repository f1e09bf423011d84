#!/usr/bin/python3
"""An independent peer of nubrix's disk-access interface (interface 11 of
"nubrix_socket"): lists, copies, competes with a second connection during a
copy and asks for destinations outside the export directory, against a
running disk_agent_probe. The messages are written and read by hand from
the protocol's field numbers, with the standard library only, so nothing of
the program's own code takes part in the checks. Runs in the sandbox, where
/var/run/veltra is the test's own.

usage: disk_agent_peer.py <disk_agent_probe> <scratch directory>"""

import os
import select
import socket
import stat
import subprocess
import sys

SOCKET = "/var/run/veltra/nubrix_socket"
CHUNK = 12582912

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_bytes(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def list_files(target, exclude=False):
    body = (varint(1 << 3) + varint(1) if exclude else b"") + field_bytes(2, target.encode())
    return b"\x0b" + field_bytes(20, body)


def read_file(src, dst):
    """Names as text, or as bytes that need not be UTF-8."""
    def raw(name):
        return name if isinstance(name, bytes) else name.encode()
    return b"\x0b" + field_bytes(21, field_bytes(1, raw(src)) + field_bytes(2, raw(dst)))


def status_of(answer):
    """The status of a bare response: b"\\x0b" alone is 0."""
    if answer is None or len(answer) < 1 or answer[0] != 0x0B:
        return None
    if len(answer) == 1:
        return 0
    if answer[1] != 0x08:
        return None
    value, shift = 0, 0
    for byte in answer[2:]:
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value
    return None


def connect():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(SOCKET)
    return sock


def receive(sock, timeout=10.0):
    ready, _, _ = select.select([sock], [], [], timeout)
    return sock.recv(65536) if ready else None


def ask(sock, datagram, timeout=10.0):
    sock.send(datagram)
    return status_of(receive(sock, timeout))


def main():
    probe, scratch = sys.argv[1], sys.argv[2]
    clips = os.path.join(scratch, "clips")
    export = os.path.join(scratch, "export")
    os.makedirs(clips, exist_ok=True)
    os.makedirs(export, exist_ok=True)
    big = bytes((i * 31) & 0xFF for i in range(256)) * ((2 * CHUNK + 256) // 256) + b"tail!"
    with open(os.path.join(clips, "A001.MOV"), "wb") as f:
        f.write(big)
    with open(os.path.join(clips, "A002.MOV"), "wb") as f:
        f.write(b"small clip")
    open(os.path.join(clips, "EMPTY.MOV"), "wb").close()

    server = subprocess.Popen([probe, clips, export, "--chunk-delay-ms", "300"], stdout=subprocess.PIPE)
    try:
        check(server.stdout.readline().strip() == b"ready", "probe listens")
        first = connect()
        check(ask(first, list_files(clips)) == 0, "listing of the clips root answered with status 0")
        check(ask(first, read_file("A002.MOV", "small.mov")) == 0, "small copy answered with status 0")
        with open(os.path.join(export, "small.mov"), "rb") as f:
            check(f.read() == b"small clip", "small copy holds the clip's bytes")
        mode = stat.S_IMODE(os.stat(os.path.join(export, "small.mov")).st_mode)
        check(mode & 0o137 == 0, "copy created with mode 0640 at most (got %o)" % mode)
        check(ask(first, read_file("EMPTY.MOV", "empty.mov")) == 0, "empty recording copies")
        check(os.path.getsize(os.path.join(export, "empty.mov")) == 0, "empty copy is empty")

        # A copy runs for the first connection; a second connection is turned
        # away, and the first still gets its answer.
        first.send(read_file("A001.MOV", "big.mov"))
        second = connect()
        check(ask(second, list_files(clips), timeout=2.0) == 16, "second connection's listing: busy (16)")
        check(ask(second, read_file("A002.MOV", "other.mov"), timeout=2.0) == 16,
              "second connection's copy: busy (16)")
        check(status_of(receive(first, 20.0)) == 0, "first connection still gets its copy's answer")
        with open(os.path.join(export, "big.mov"), "rb") as f:
            check(f.read() == big, "big copy is byte-identical")
        check(not os.path.exists(os.path.join(export, "other.mov")), "the refused copy wrote nothing")

        # Destinations outside the export directory are refused (22).
        for dst in ("../../etc/x", "/etc/veltra-disk-agent-x", "../escape.mov"):
            check(ask(second, read_file("A002.MOV", dst)) == 22, "destination %s refused" % dst)
        check(not os.path.exists(os.path.join(scratch, "escape.mov")), "nothing written outside")
        check(not os.path.exists("/etc/veltra-disk-agent-x"), "nothing written in /etc")
        os.symlink("/etc/passwd", os.path.join(export, "link.mov"))
        check(ask(second, read_file("A002.MOV", "link.mov")) == 22, "a symbolic link as destination refused")

        check(ask(second, read_file("NONE.MOV", "none.mov")) == 2, "unlisted file: not found (2)")
        check(ask(second, list_files("/etc")) == 0, "listing outside the clips root answers")
        check(ask(second, read_file("passwd", "passwd")) == 2, "and lists nothing that can be copied")

        # Unparsable bytes and other interfaces are not answered.
        second.send(b"\x0b\xa2")
        second.send(b"\x01\x08\x01")
        check(receive(second, 0.5) is None, "no answer to a broken request or another interface")
        check(ask(second, list_files(clips)) == 0, "the connection still serves afterwards")
        first.close()
        second.close()
    finally:
        server.terminate()
        code = server.wait(10)
        check(code == 0, "probe ends cleanly on SIGTERM (status %s)" % code)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
