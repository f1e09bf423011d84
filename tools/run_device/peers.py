"""The streams' peers, each on a loopback port of its own (in the device's
own network when it talks to the cloud: `net` is the prefix that enters
it): nginx's RTMP module records what it receives (application live) and
plays what it recorded (application vod); srt-live-transmit listens with
the run's pass phrase and writes what it receives. Each is up (its port
answers) when start() returns, and check() says it still runs before an
output relies on it."""
import os

from simdevice import nginx, ports, processes, srt
from .errors import check_running, peer_failed, wait_up


class RtmpServer:
    def __init__(self, scratch, port):
        self.root = os.path.join(scratch, "nginx")
        self.log = os.path.join(self.root, "error.log")
        self.port = port
        self.recording = os.path.join(self.root, "rec/device.flv")
        self.process = None

    def start(self, net):
        try:
            self.process = nginx.rtmp(self.root, self.port, vod=True, command_prefix=net)
        except AssertionError:
            peer_failed("nginx (RTMP)", "did not start", self.log)

    def check(self):
        check_running("nginx (RTMP)", self.process, self.log)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """nginx closes its recording when it stops."""
        if self.process is not None:
            processes.stop(self.process)
            self.process = None


class SrtListener:
    def __init__(self, scratch, port, passphrase):
        self.scratch = scratch
        self.port = port
        self.log = os.path.join(scratch, "srt.log")
        self.url = f"srt://127.0.0.1:{port}?mode=listener&passphrase={passphrase}"
        self.received = os.path.join(scratch, "srt-received.ts")
        self.process = None

    def start(self, net):
        self.process = srt.live_transmit(self.url, self.received, command_prefix=net, log=self.log)
        wait_up("srt-live-transmit", lambda: ports.udp_bound(self.port, net), self.process, self.log)

    def check(self):
        check_running("srt-live-transmit", self.process, self.log)

    def stop(self):
        if self.process is not None:
            processes.stop(self.process)
            self.process = None
