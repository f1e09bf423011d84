#!/usr/bin/python3
"""The stand-in nubrix keeps the rulings both sides of the peer IPC follow:
an envelope must fill its datagram (bytes after a 0 tag are refused), and
each connection's first datagram of interface 12 or 14 is answered with
ConnectionStatus on that interface.

usage: nubrix_standin_test.py <pb dir>
"""
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading

# Bounds a wait for something that must come (a hang), never how fast it
# comes: many times the wait on a loaded machine (tests/README.md).
TIMEOUT = 60
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def main():
    pb_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as run_dir:
        standin = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "nubrix_standin.py"),
             "--pb-dir", pb_dir, "--run-dir", run_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(ln.rstrip("\n")) for ln in standin.stdout], daemon=True).start()

        def expect(predicate, what):
            while True:
                try:
                    line = lines.get(timeout=TIMEOUT)
                except queue.Empty:
                    check(False, f"no line {what}")
                    return None
                if predicate(line):
                    return line

        expect(lambda ln: ln.startswith("ready "), "ready")

        def connect():
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            sock.settimeout(2)
            sock.connect(os.path.join(run_dir, "nubrix_socket"))
            return sock

        first = connect()
        configure_audio = bytes([0x0C, 0xA2, 0x01, 0x02, 0x18, 0x02])
        first.send(configure_audio)
        check(first.recv(256) == bytes([0x0C, 0x12, 0x00]), "first datagram on 12: ConnectionStatus {down}")
        expect(lambda ln: ln == "configure-audio 0 0 2", "the configuration handled")
        first.send(configure_audio + bytes([0x00, 0x01]))
        check(expect(lambda ln: ln == "refused envelope", "junk after a 0 tag refused") is not None,
              "an envelope with bytes after a 0 tag is refused")
        first.send(bytes([0x0C, 0xA2, 0x01, 0x05, 0x18, 0x02]))
        check(expect(lambda ln: ln == "refused envelope", "a field running past the end refused") is not None,
              "a field longer than the datagram is refused")
        first.settimeout(0.5)
        try:
            extra = first.recv(256)
        except socket.timeout:
            extra = None
        check(extra is None, f"no second ConnectionStatus on the same connection ({extra})")

        standin.stdin.write("connection 1\n")
        standin.stdin.flush()
        expect(lambda ln: ln == "ok", "the connection state set")
        second = connect()
        second.send(bytes([0x0E, 0xD2, 0x01, 0x02, 0x08, 0x01]))
        check(second.recv(256) == bytes([0x0E, 0x12, 0x02, 0x08, 0x01]),
              "a new connection's first datagram on 14: ConnectionStatus {up} on 14")
        expect(lambda ln: ln == "talkback 1", "the talkback request")

        # A program that sends a burst and ends just before the quit: the
        # stand-in is still behind, and what was sent is handled all the same.
        burst = connect()
        for _ in range(200):
            burst.send(configure_audio)
        burst.close()
        standin.stdin.write("quit\n")
        standin.stdin.flush()
        standin.wait(TIMEOUT)
        handled = 0
        while True:
            try:
                line = lines.get(timeout=TIMEOUT)
            except queue.Empty:
                break
            if line == "configure-audio 0 0 2":
                handled += 1
            if line == "closed 2":
                break
        check(handled == 200, f"a burst sent just before the quit is handled whole ({handled} of 200)")
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
