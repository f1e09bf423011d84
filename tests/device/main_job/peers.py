"""The streams' peers, each on a loopback port of its own (in the device's
own network when it talks to the cloud: `net` is the prefix that enters
it): nginx's RTMP module records what it receives (application live) and
plays what it recorded (application vod); srt-live-transmit listens with
the run's pass phrase and writes what it receives."""
import os

from .. import nginx, processes, srt
from .display import warn
from .errors import Abort
from .signals import ignoring_ctrl_c


class RtmpServer:
    def __init__(self, scratch, port):
        self.root = os.path.join(scratch, "nginx")
        self.port = port
        self.recording = os.path.join(self.root, "rec/device.flv")
        self.process = None

    def start(self, net):
        try:
            self.process = nginx.rtmp(self.root, self.port, vod=True, command_prefix=net,
                                      preexec_fn=ignoring_ctrl_c)
        except AssertionError:
            warn("run-device: nginx did not start")
            raise Abort()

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
        self.url = f"srt://127.0.0.1:{port}?mode=listener&passphrase={passphrase}"
        self.received = os.path.join(scratch, "srt-received.ts")
        self.process = None

    def start(self, net):
        self.process = srt.live_transmit(self.url, self.received, command_prefix=net,
                                         log=os.path.join(self.scratch, "srt.log"), preexec_fn=ignoring_ctrl_c)

    def stop(self):
        if self.process is not None:
            processes.stop(self.process)
            self.process = None
