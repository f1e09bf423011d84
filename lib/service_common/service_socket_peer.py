#!/usr/bin/python3
"""An independent peer of a control socket: checks the service protocol's
bytes, descriptor passing, the refusal of other users, the run directory of
a program run by another user and a client that never reads against a
running service_socket_probe. Runs in the sandbox as root, where /run is the
test's own. Only the standard library is used, so nothing of the program's
own code takes part in the checks. Exit status 77: this machine cannot run
a program as another user."""

import os
import select
import shutil
import signal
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

# Copies of what another user runs: the checkout may sit in a directory
# that only its owner can enter, but the sandbox's /run is the test's own.
SHARE = "/run/share"
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
SKIP = 77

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


def connect(path=PATH):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(path)
    return sock


def share(path):
    """A copy of the file that any user can read and run."""
    os.chmod("/run", 0o755)
    os.makedirs(SHARE, exist_ok=True)
    os.chmod(SHARE, 0o755)
    copy = os.path.join(SHARE, os.path.basename(path))
    shutil.copy(path, copy)
    os.chmod(copy, 0o755)
    return copy


def peer_uid(sock):
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


def start_probe(probe, prefix=(), path=PATH):
    process = subprocess.Popen(list(prefix) + [probe, NAME], cwd="/")
    for _ in range(500):
        try:
            connect(path).close()
            return process
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.01)
    sys.exit("probe did not start listening (exit %s)" % process.poll())


def stop_probe(process, what):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    check(process.returncode == 0, what)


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
    if not can_run_as_nobody():
        return SKIP
    process = start_probe(probe)
    command = AS_NOBODY + [sys.executable, share(os.path.abspath(__file__)), "as-other-user"]
    # The socket file keeps other users out by its mode ...
    result = subprocess.run(command + ["denied"], cwd="/")
    check(result.returncode == 0, "another user cannot connect to the 0660 socket")
    # ... and a socket opened up to them still refuses them by credentials.
    os.chmod(PATH, 0o666)
    result = subprocess.run(command + ["refused"], cwd="/")
    check(result.returncode == 0, "another user that connects is refused")

    sock = connect()
    sock.send(STATUS_REQUEST)
    check(receive(sock) == STATUS_ANSWER, "the server goes on serving its own user")
    sock.close()
    stop_probe(process, "the probe ends on SIGTERM")


def can_run_as_nobody():
    """False where no other user is mapped (a sandbox in a user namespace)."""
    if subprocess.run(AS_NOBODY + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
        return True
    print("cannot run a program as another user here")
    return False


def other_uid_server(probe):
    if not can_run_as_nobody():
        return SKIP
    probe = share(probe)
    user_dir = "/run/user/%d" % NOBODY
    run_dir = user_dir + "/veltra"
    os.makedirs(user_dir, mode=0o700)
    os.chown(user_dir, NOBODY, NOBODY)

    # A program of another user makes its own private run directory ...
    process = start_probe(probe, AS_NOBODY, run_dir + "/" + NAME)
    info = os.lstat(run_dir)
    check(stat.S_IMODE(info.st_mode) == 0o700, "another user's run directory is 0700")
    check(info.st_uid == NOBODY, "and belongs to that user")
    check(stat.S_IMODE(os.lstat(run_dir + "/" + NAME).st_mode) == 0o660, "its socket file is 0660")
    sock = connect(run_dir + "/" + NAME)
    check(peer_uid(sock) == NOBODY, "the server runs as the other user")
    sock.send(STATUS_REQUEST)
    check(receive(sock) == STATUS_ANSWER, "root is served by it")
    sock.close()
    stop_probe(process, "the other user's probe ends on SIGTERM")

    # ... and refuses one that belongs to yet another user, or whose parent does.
    shutil.rmtree(run_dir)
    os.mkdir(run_dir, 0o700)
    os.chown(run_dir, NOBODY - 1, NOBODY - 1)
    result = subprocess.run(AS_NOBODY + [probe, NAME], cwd="/", timeout=10)
    check(result.returncode == 2, "a run directory of yet another user is refused")
    os.rmdir(run_dir)
    os.chmod(user_dir, 0o755)
    os.chown(user_dir, NOBODY - 1, NOBODY - 1)
    result = subprocess.run(AS_NOBODY + [probe, NAME], cwd="/", timeout=10)
    check(result.returncode == 2, "a run directory whose parent belongs to yet another user is refused")
    check(not os.path.exists(run_dir), "and nothing is made in that parent")


def flooder(seconds):
    """Sends status requests and never reads an answer; connects again
    whenever the server drops it, saying so on a line of its own. Exits 0
    when it was dropped at least once."""
    deadline = time.monotonic() + float(seconds)
    drops = 0
    while time.monotonic() < deadline:
        try:
            sock = connect()
        except OSError:
            break  # the server has ended
        sock.setblocking(False)
        try:
            while time.monotonic() < deadline:
                try:
                    sock.send(STATUS_REQUEST)
                except BlockingIOError:
                    select.select([], [sock], [], 0.01)
        except (BrokenPipeError, ConnectionResetError):
            drops += 1
            print("flooder: dropped", flush=True)
        sock.close()
    print("flooder: dropped %d times" % drops, flush=True)
    return 0 if drops else 1


def flood(probe):
    process = start_probe(probe)
    # The flooder's time and the wait for its first drop only bound a hang:
    # how soon the server's queue for it fills depends on the machine.
    flooding = subprocess.Popen([sys.executable, os.path.abspath(__file__), "flooder", "120"],
                                stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    sock = connect()
    latencies = []
    for _ in range(50):
        start = time.monotonic()
        sock.send(STATUS_REQUEST)
        answer = receive(sock, timeout=30.0)
        latencies.append(time.monotonic() - start)
        if answer != STATUS_ANSWER:
            check(False, "another client is answered while one never reads (got %r)" % (answer,))
            break
        time.sleep(0.02)
    print("another client's answers: worst %.1f ms, median %.1f ms"
          % (max(latencies) * 1000, sorted(latencies)[len(latencies) // 2] * 1000), flush=True)
    ready, _, _ = select.select([flooding.stdout], [], [], 60.0)
    check(bool(ready) and flooding.stdout.readline().strip() == "flooder: dropped",
          "the client that never reads is dropped")
    check(flooding.poll() is None, "the flooder is still at it")
    stop_probe(process, "SIGTERM stops the probe while the flooder is at it")
    try:
        flooding.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        flooding.kill()
        flooding.communicate()
    check(flooding.returncode == 0, "the flooder ends once the server has")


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
    if sys.argv[1] == "flooder":
        return flooder(sys.argv[2])
    modes = {"protocol": protocol, "other-user": other_user, "other-uid-server": other_uid_server, "flood": flood}
    result = modes[sys.argv[1]](sys.argv[2])
    return result if result else 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
