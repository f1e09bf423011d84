#!/usr/bin/python3
"""Storms on the services' control sockets (kormax, zentrel, nubrix, tolvex,
sondrik): a peer that comes back again and again with requests of every
bad kind costs each service a few lines a minute per kind, with the
count, and the count of a burst that ends is told while the service runs;
connections held open beyond the socket's bound are refused at once and
cost the service a bounded amount of memory.

usage: control_socket_storm_test.py CASE --build BUILD_DIR --source SOURCE_DIR
"""
import collections
import contextlib
import os
import re
import resource
import select
import socket
import time

import cases
from cases import check
from disk_agent_peer import field_bytes, read_file
from simdevice import copro, programs
from simdevice.kormax import Kormax
from simdevice.processes import resident_kb
from simdevice.waits import TIMEOUT, eventually
from sondrik_system_test import start_sondrik
from tolvex_system_test import start_tolvex

RUN_DIR = "/var/run/veltra"
# The storm's visits; each sends one datagram of every kind.
VISITS = 2000
# Lines a service may write a minute for a whole storm, however long it
# runs: a few per kind of bad request.
LINES_A_MINUTE = 40
# How many connections a control socket holds (the programs' bound), and
# the connections the storm holds open beside its visits.
MAX_CONNECTIONS = 32
HELD = 300
# What the held connections may add to a service's resident memory: the
# bound's connections at a few kB each, with room for the allocator. Before
# the bound each connection held 128 kB of buffers: 300 took 39 MB.
HELD_GROWTH_KB = 8 * 1024
# The limiters' interval, and how long a test waits for a held-back count
# at most: a bound on a hang, not the promise (interval and a second).
INTERVAL_S = 10
COUNT_HANG_S = 60


# The bad requests every service gets: the framing and the service protocol.
COMMON_KINDS = (
    ("a malformed interface id", b"\xff\xff\xff\xff\xff\xff"),
    ("a status request that does not parse", b"\x01\xff\xff\xff"),
    ("a request without a body", b"\x01\x08\x01"),
    ("a datagram longer than the receive buffer", b"\x01" + bytes(70000)),
    ("an interface nobody serves", b"\x63\x08\x01"),
)
# kormax's file requests (interface 10): one that does not parse, one that
# names no file, and one for a file that does not exist, sent after the
# last one failed.
MISSING_FILE = b"\x0a" + field_bytes(10, field_bytes(1, b"/no/such/file") + field_bytes(2, b"x"))
KORMAX_KINDS = (
    ("a file request that does not parse", b"\x0a\xff\xff"),
    ("a file request naming no file", b"\x0a"),
    ("a request for a file that does not exist", MISSING_FILE),
    ("a request for a file that does not exist again", MISSING_FILE),
)
# nubrix's peer interfaces (11 to 15) with bodies that do not parse, and
# disk-access requests it refuses.
NUBRIX_KINDS = tuple((f"interface {interface} with a body that does not parse", bytes([interface]) + b"\xff\xff\xff")
                     for interface in range(11, 16)) + (
    ("a copy request whose names are not UTF-8", read_file(b"caf\xe9.mov", b"caf\xe9.mov")),
    ("a copy request for a file never listed", read_file("NONE.MOV", "none.mov")),
)


def socket_path(name):
    return f"{RUN_DIR}/{name}_socket"


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect(path)
    return sock


def visit(path, kinds):
    """One visit: every kind once, the answers left unread."""
    with connect(path) as sock:
        for _, datagram in kinds:
            try:
                sock.send(datagram)
            except OSError:
                return  # the service dropped this visit: it is its right


def closed(socks):
    """The sockets of the list that the service has closed: it sends
    nothing unprompted, so a socket that reads at all reads as ended."""
    poller = select.poll()
    for sock in socks:
        poller.register(sock, select.POLLIN)
    ready = {fd for fd, _ in poller.poll(0)}
    return [sock for sock in socks if sock.fileno() in ready]


def hold(pid, path, count):
    """`count` connections opened and held; waits until all but the bound's
    number are closed (a bound on a hang), checks the memory they add and
    returns them."""
    baseline = resident_kb(pid)
    held = [connect(path) for _ in range(count)]
    eventually(lambda: len(closed(held)) >= count - MAX_CONNECTIONS)
    kept = count - len(closed(held))
    grown = resident_kb(pid) - baseline
    check(grown < HELD_GROWTH_KB, f"{count} connections held open add {grown} kB (under {HELD_GROWTH_KB} kB)")
    check(kept <= MAX_CONNECTIONS,
          f"connections beyond the bound are refused ({kept} of {count} kept, bound {MAX_CONNECTIONS})")
    return held


def quiet(out, seconds=2.0):
    """True when the service wrote nothing for `seconds`."""
    before = len(out.timed())
    out.drain(seconds)
    return len(out.timed()) == before


def common(lines):
    return collections.Counter(re.sub(r"\d+", "N", line) for line in lines).most_common(8)


def storm(pid, out, path, kinds):
    """The storm's visits, then connections held open beyond the bound;
    checks the lines and the memory, and returns the storm's lines. It
    starts once the service has been quiet for a while: its start's lines
    are not the storm's."""
    eventually(lambda: quiet(out))
    before = len(out.timed())
    started = time.monotonic()
    for _ in range(VISITS):
        visit(path, kinds)
    elapsed = time.monotonic() - started
    check(eventually(lambda: os.path.exists(f"/proc/{pid}")), "the service lives through the visits")

    for sock in hold(pid, path, HELD):
        sock.close()

    out.drain(1.0)
    lines = [line for _, line in out.timed()[before:]]
    allowed = LINES_A_MINUTE * max(1.0, elapsed / 60)
    check(len(lines) < allowed, f"{VISITS} visits of {len(kinds)} bad requests in {elapsed:.1f} s and {HELD} "
          f"held connections cost {len(lines)} lines (fewer than {allowed:.0f}): {common(lines)}")
    return lines


def case_service(build, scratch, name, kinds, start):
    with contextlib.ExitStack() as pieces:
        pid, out = start(pieces, build, scratch)
        path = socket_path(name)
        check(eventually(lambda: os.path.exists(path)), f"{name} serves {path}")
        storm(pid, out, path, COMMON_KINDS + kinds)
        return pid, out


def working_directory(scratch):
    work = os.path.join(scratch, "work")
    os.makedirs(work, exist_ok=True)
    return work


def start_kormax(pieces, build, scratch):
    kormax = pieces.enter_context(Kormax(build))
    return kormax.process.pid, kormax.out


def start_zentrel_service(pieces, build, scratch):
    pieces.enter_context(copro.simulator(build, "copro_comms_data"))
    process, out = pieces.enter_context(programs.start(build, "zentrel", "--verbose", "--type=srt_rx",
                                                       cwd=working_directory(scratch),
                                                       ready=lambda line: "drained" in line, what="drained"))
    return process.pid, out


def start_nubrix_service(pieces, build, scratch):
    simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
    process, out = pieces.enter_context(programs.nubrix(build, working_directory(scratch)))
    simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
    return process.pid, out


def start_audio_service(starter):
    def start(pieces, build, scratch):
        pieces.enter_context(copro.simulator(build, "copro_comms_app5"))
        process, out = pieces.enter_context(starter(build, working_directory(scratch)))
        return process.pid, out
    return start


def case_kormax(build, source, scratch):
    """kormax's refusals of file requests, and the count of the burst told
    once the interval is over while kormax runs, with no further request."""
    with contextlib.ExitStack() as pieces:
        pid, out = start_kormax(pieces, build, scratch)
        path = socket_path("kormax")
        check(eventually(lambda: os.path.exists(path)), f"kormax serves {path}")
        lines = storm(pid, out, path, COMMON_KINDS + KORMAX_KINDS)
        ended = time.monotonic()
        refusals = [line for line in lines if "File request refused" in line]
        check(0 < len(refusals) <= 4, f"the refusals are told in a few lines ({len(refusals)})")
        site = refusals[0].split(" ")[0] if refusals else "(none)"
        counted = out.expect_at(lambda line: line.startswith(site + " (") and "more held back)" in line,
                                "the refusals' held-back count", timeout=COUNT_HANG_S)
        delay = counted[1] - ended
        print(f"the count came {delay:.1f} s after the storm: {counted[2]}")
        check(os.path.exists(f"/proc/{pid}"), "told while kormax runs, not at its end")


def case_connection_bound(build, source, scratch):
    """3,000 connections to kormax's socket: it holds the bound's number,
    refuses the rest at once with one limited line, its memory grows by the
    bound's worth, and once they go a new peer is served."""
    with contextlib.ExitStack() as pieces:
        pid, out = start_kormax(pieces, build, scratch)
        path = socket_path("kormax")
        check(eventually(lambda: os.path.exists(path)), f"kormax serves {path}")
        out.drain()
        before = len(out.timed())
        # The test's own descriptors must not end the flood first.
        _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
        held = hold(pid, path, 3000)
        check(not closed(held[:MAX_CONNECTIONS]), f"the first {MAX_CONNECTIONS} connections are the ones held")
        out.drain(1.0)
        refusals = [line for _, line in out.timed()[before:] if "Refusing a connection" in line]
        check(len(refusals) == 1, f"one line tells the refusals ({len(refusals)}): {refusals[:2]}")
        for sock in held:
            sock.close()
        with connect(path) as newcomer:
            newcomer.send(b"\x0a\xff")
            newcomer.settimeout(TIMEOUT)
            check(newcomer.recv(65536).startswith(b"\x0a"), "a new peer is answered once the others have gone")


CASES = {
    "kormax": case_kormax,
    "zentrel": lambda build, source, scratch: case_service(build, scratch, "zentrel", (), start_zentrel_service),
    "nubrix": lambda build, source, scratch: case_service(build, scratch, "nubrix", NUBRIX_KINDS,
                                                          start_nubrix_service),
    "tolvex": lambda build, source, scratch: case_service(build, scratch, "tolvex", (),
                                                          start_audio_service(start_tolvex)),
    "sondrik": lambda build, source, scratch: case_service(build, scratch, "sondrik", (),
                                                           start_audio_service(start_sondrik)),
    "connection-bound": case_connection_bound,
}


if __name__ == "__main__":
    cases.main(CASES, __file__, "storm-")
