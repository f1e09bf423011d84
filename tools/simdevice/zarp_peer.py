"""zarp-peer, a ZARP server as a live show has one.

`zarp_peer(build, interface, zarp_id, key_file, ...)` starts it on an
interface that exists (its commands through standard input, its lines read
by Lines) and returns it once it says "ready"; its block's end ends it.
`ZarpServer` is the show's server for the cloud client: zarp-peer in a
network namespace of its own behind a veth pair whose device end ("ORVIK",
the interface the cloud client binds) stays here; its `stop()` (and its
block's end) ends zarp-peer, and the namespace and the pair go with it.
"""
import json
import os
import signal
import subprocess

from . import paths
from .lines import Lines
from .started_process import Piece, starting
from .waits import TIMEOUT, eventually


def end_peer(process, timeout=10):
    """zarp-peer's input closed, then SIGTERM; its status."""
    process.stdin.close()
    process.send_signal(signal.SIGTERM)
    return process.wait(timeout)


SERVER_ADDRESS = "10.77.0.2"
DEVICE_ADDRESS = "10.77.0.1"


def zarp_peer(build, interface, zarp_id, key_file, *extra, command_prefix=(), stdout=subprocess.PIPE,
              timeout=TIMEOUT, **popen):
    """zarp-peer serving on `interface`; with its output piped, returned
    once ready with its Lines as `lines`. popen: Popen's further
    arguments."""
    process = Piece(list(command_prefix) + [paths.program(build, "zarp-peer"), "--interface", interface,
                                            "--zarp-id", str(zarp_id), "--key-file", key_file] + list(extra),
                    end=end_peer, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.STDOUT, text=True,
                    bufsize=1, **popen)
    if stdout == subprocess.PIPE:
        process.lines = Lines(process)
        with starting(process):
            process.lines.expect(lambda line: line == "ready", "zarp-peer ready", timeout)
    return process


class ZarpServer:
    """zarp-peer with its command line on standard input, in a network
    namespace of its own at SERVER_ADDRESS, reached through "ORVIK"."""

    def __init__(self, build, scratch, key, zarp_id=4242):
        """key: the show's ZARP key (bytes)."""
        key_file = os.path.join(scratch, "zarp-key.bin")
        with open(key_file, "wb") as f:
            f.write(key)
        self.scratch = scratch
        # The show's server has a machine of its own, which the device's load
        # never stalls; here it shares one, so it runs ahead of that load. A
        # server stalled for a second sends its backlog in a burst, and its
        # ZARP sender drops all it has staged once more than 60 frames wait.
        peer = " ".join(["nice", "-n", "-10", paths.program(build, "zarp-peer"), "--interface", "zpeer",
                         "--zarp-id", str(zarp_id), "--key-file", key_file])
        self.process = Piece(
            ["unshare", "--net", "--", "/bin/sh", "-c",
             "while ! ip link show zpeer >/dev/null 2>&1; do sleep 0.05; done; "
             f"ip addr add {SERVER_ADDRESS}/24 dev zpeer && ip link set zpeer up && ip link set lo up && exec {peer}"],
            end=end_peer, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            bufsize=1)
        self.lines = Lines(self.process)
        self.sent = 0
        with starting(self):
            # The link moves once the process has its own namespace.
            eventually(lambda: os.readlink(f"/proc/{self.process.pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                       10)
            for command in (["ip", "link", "add", "ORVIK", "type", "veth", "peer", "name", "zpeer"],
                            ["ip", "link", "set", "zpeer", "netns", str(self.process.pid)],
                            ["ip", "addr", "add", f"{DEVICE_ADDRESS}/24", "dev", "ORVIK"],
                            ["ip", "link", "set", "ORVIK", "up"]):
                subprocess.run(command, check=True)
            self.lines.expect(lambda line: line == "ready", "zarp-peer ready")

    def bundles(self):
        self.lines.drain()
        return len([line for line in self.lines.seen if line.startswith("bundle ")])

    def netio(self, message):
        """Sends the message as a NetIO message, as a production does: a
        value as its compact JSON, a text as it is."""
        self.sent += 1
        path = os.path.join(self.scratch, f"netio-{self.sent}.json")
        with open(path, "w") as f:
            f.write(message if isinstance(message, str) else json.dumps(message, separators=(",", ":")))
        self.process.stdin.write(f"netio {path}\n")
        self.process.stdin.flush()
        self.lines.expect(lambda line: line.startswith("sent netio") or line.startswith("error"), "netio sent")

    def received_netio(self):
        self.lines.drain()
        return [line[6:] for line in self.lines.seen if line.startswith("netio ")]

    def stop(self):
        """zarp-peer ends, and its namespace with it; so does the pair,
        whose device end goes here too when zarp-peer never took the
        other."""
        self.process.finish()
        subprocess.run(["ip", "link", "del", "ORVIK"], stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()
