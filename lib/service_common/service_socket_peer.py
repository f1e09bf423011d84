#!/usr/bin/python3
"""An independent peer of a control socket: checks the service protocol's
bytes, descriptor passing and the refusal of other users against a running
service_socket_probe. Runs in the sandbox as root, where /var/run/veltra is
the test's own. Only the standard library is used, so nothing of the
program's own code takes part in the checks."""

import array
import os
import select
import socket
import stat
import struct
import subprocess
import sys
import time

RUN_DIR = "/var/run/veltra"
NAME = "probe_socket"
PATH = RUN_DIR + "/" + NAME

STATUS_REQUEST = bytes([0x01, 0x08, 0x01, 0x52, 0x00])
STATUS_ANSWER = bytes([0x01, 0x5A, 0x00])
SHUTDOWN_REQUEST = bytes([0x01, 0x08, 0x01, 0x5A, 0x00])
SHUTDOWN_ANSWER = bytes([0x01, 0x62, 0x00])
# Interface 12 (ZARP peer IPC) with a small body: not the probe's business.
OTHER_INTERFACE = bytes([0x0C, 0x08, 0x01])

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def receive(sock, timeout=5.0):
    """The next datagram, b"" when the server closed, None on silence."""
    ready, _, _ = select.select([sock], [], [], timeout)
    if not ready:
        return None
    try:
        return sock.recv(65536)
    except ConnectionResetError:
        return b""


def connect():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(PATH)
    return sock


def peer_uid(sock):
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


def start_probe(probe):
    process = subprocess.Popen([probe, NAME])
    for _ in range(500):
        try:
            connect().close()
            return process
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.01)
    sys.exit("probe did not start listening (exit %s)" % process.poll())


def protocol(probe):
    # A socket file left behind by an earlier run.
    os.makedirs(RUN_DIR, mode=0o755, exist_ok=True)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    stale.bind(PATH)
    stale.close()
    check(stat.S_ISSOCK(os.lstat(PATH).st_mode), "a stale socket file is there before the start")

    process = start_probe(probe)
    check(stat.S_IMODE(os.lstat(RUN_DIR).st_mode) == 0o755, "run directory is 0755 for root")
    check(stat.S_IMODE(os.lstat(PATH).st_mode) == 0o660, "socket file is 0660")

    sock = connect()
    check(peer_uid(sock) in (0, os.geteuid()), "the server runs as root or as this user")
    sock.send(STATUS_REQUEST)
    check(receive(sock) == STATUS_ANSWER, "status request 01 08 01 52 00 is answered 01 5A 00")

    sock.send(OTHER_INTERFACE)
    check(receive(sock, 0.3) is None, "a datagram of another interface gets no answer")
    sock.send(STATUS_REQUEST)
    check(receive(sock) == STATUS_ANSWER, "the connection stays open after it")

    memfds = [os.memfd_create("peer-%d" % i) for i in range(3)]
    socket.send_fds(sock, [STATUS_REQUEST], memfds)
    check(receive(sock) == STATUS_ANSWER, "a request with three descriptors is answered")
    for fd in memfds:
        os.close(fd)

    # A second client at the same time is served on its own.
    other = connect()
    other.send(STATUS_REQUEST)
    check(receive(other) == STATUS_ANSWER, "a second connection is served")
    other.close()

    sock.send(SHUTDOWN_REQUEST)
    check(receive(sock) == SHUTDOWN_ANSWER, "shutdown 01 08 01 5A 00 is answered 01 62 00")
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
    check(process.returncode == 0, "the probe ends after the shutdown request")


def other_user(probe):
    process = start_probe(probe)
    command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               sys.executable, os.path.abspath(__file__), "as-other-user"]
    # The socket file keeps other users out by its mode ...
    result = subprocess.run(command + ["denied"])
    check(result.returncode == 0, "another user cannot connect to the 0660 socket")
    # ... and a socket opened up to them still refuses them by credentials.
    os.chmod(PATH, 0o666)
    result = subprocess.run(command + ["refused"])
    check(result.returncode == 0, "another user that connects is refused")

    sock = connect()
    sock.send(STATUS_REQUEST)
    check(receive(sock) == STATUS_ANSWER, "the server goes on serving its own user")
    sock.close()
    process.terminate()
    process.wait(timeout=5)


def as_other_user(expectation):
    if expectation == "denied":
        try:
            connect()
        except PermissionError:
            return 0
        print("connected although the socket is 0660")
        return 1
    sock = connect()
    try:
        sock.send(STATUS_REQUEST)
    except (BrokenPipeError, ConnectionResetError):
        return 0
    answer = receive(sock)
    if answer == b"":
        return 0
    print("refused peer got %r" % (answer,))
    return 1


def main():
    if sys.argv[1] == "as-other-user":
        return as_other_user(sys.argv[2])
    probe = sys.argv[2]
    {"protocol": protocol, "other-user": other_user}[sys.argv[1]](probe)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
