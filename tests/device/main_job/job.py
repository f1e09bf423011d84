"""The whole run: the device's files, the firmware, each output in turn in
one boot, the clean stop through kormax, the services' summary and, with
--serve, nginx serving the stream it received. Ctrl-C ends the frames (the
simulator sees it too: it stops sending) and the rest of the run goes on to
a clean stop; whatever way the run ends, what it started goes and its
scratch directory with it."""
import os
import secrets
import signal
import subprocess
import time

from .. import ports
from ..scratch import scratch_directory
from . import cloud, device_files, outputs
from .boot import Boot
from .cloud import Cloud
from .display import say, warn
from .errors import Abort, Failures
from .firmware import Firmware
from .logged import count
from .options import parse
from .peers import RtmpServer, SrtListener
from .phase import run_phase
from .show import Show
from .summary import services_summary


class Run:
    def __init__(self, options, scratch):
        self.options = options
        self.places = outputs.places(options)
        self.scratch = scratch
        self.failures = Failures()
        self.interrupted = False
        self.firmware = self.kormax = self.device = self.nginx = self.srt = self.cloud = self.show = None
        self.inside = None
        self.net = []
        self.rtmp_port = self.srt_port = None

    def prepare(self):
        o = self.options
        device_files.lay(self.scratch, o.build)
        # The ports (and the SRT pass phrase) are known before the peers
        # start: the settings files name them.
        if o.has("rtmp"):
            self.rtmp_port = ports.free_port()
            self.nginx = RtmpServer(self.scratch, self.rtmp_port)
        if o.has("srt"):
            self.srt_port = ports.free_port()
            # zentrel calls an SRT listener only with a pass phrase: one of
            # this run's.
            self.passphrase = secrets.token_hex(16)
            self.srt = SrtListener(self.scratch, self.srt_port, self.passphrase)
        if o.has("cloud"):
            cloud.prepare(self.scratch)
            self.cloud = Cloud(self.scratch, o)
        # In a show, the firmware keeps what tolvex and sondrik hand it.
        self.firmware = Firmware(self.scratch, o, dump_audio=o.has("cloud"))
        if o.has("cloud"):
            self.show = Show(self.scratch, o, self.places, self.cloud, self.firmware, self.failures)
        if not self.firmware.ready():
            warn("run-device: the simulator did not start")
            raise Abort()

    def stream_url(self, phase):
        if phase == "rtmp":
            return f"rtmp://127.0.0.1:{self.rtmp_port}/live/device"
        if phase == "srt":
            return f"srt://127.0.0.1:{self.srt_port}?mode=caller&passphrase={self.passphrase}"
        return None

    def boot(self):
        """kormax in the sandbox; its end comes from outside, once the
        firmware has switched its programs off. The peers live where the
        device reaches them: in its own network when it talks to the
        cloud."""
        self.kormax = Boot(self.scratch, self.options.build)
        if not self.firmware.wait(r"^kormax answers", 1, 180, self.kormax.process):
            warn("run-device: kormax did not start:")
            for line in self.kormax.tail():
                warn(line)
            raise Abort()
        self.inside = self.kormax.inside()
        if self.options.has("cloud"):
            self.net = ["nsenter", "--target", self.inside, "--net", "--"]
        if self.nginx:
            self.nginx.start(self.net)
        if self.srt:
            self.srt.start(self.net)
        if self.cloud:
            self.cloud.start(self.net)

    def end_kormax(self):
        status = self.kormax.end()
        self.kormax = None
        return status

    def clean_stop(self):
        """The firmware switches the programs off through kormax, then
        kormax goes; each service's runs summed up."""
        self.firmware.stop()
        status = self.end_kormax() if self.kormax else 0
        if status == 0:
            say("kormax: exited cleanly")
        else:
            say(f"kormax: exit status {status}")
            self.failures.failed = True
        if count(self.firmware.log, r"still held"):
            self.failures.failed = True
        if not services_summary(self.scratch):
            self.failures.failed = True

    def serve(self):
        self.nginx.start(self.net)
        say(f"nginx serves the stream it received until Ctrl-C: ffplay rtmp://127.0.0.1:{self.rtmp_port}/vod/device.flv")
        while not self.interrupted and self.nginx.running():
            time.sleep(0.2)
        self.nginx.stop()

    def cleanup(self):
        if self.device:
            self.device.kill()
        # kormax stops what it switched on, in order; the sandbox takes the
        # rest.
        if self.kormax:
            self.end_kormax()
        if self.firmware:
            self.firmware.end()
        for peer in (self.nginx, self.srt, self.cloud):
            if peer:
                peer.stop()
        outputs.drop_partials(self.places)


def interrupt(run):
    def handler(*_):
        run.interrupted = True
    return handler


def ended(signum, _):
    """SIGTERM or SIGHUP: the run ends at once, but what it started still
    goes."""
    raise SystemExit(128 + signum)


def main(arguments):
    options = parse(arguments)
    # The run's files hold its secrets (the stream URL, the show's ZARP
    # key, the cloud's tokens, the syslog): its owner's alone.
    os.umask(0o077)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, ended)
    with scratch_directory(prefix="veltra-device.") as scratch:
        return run_device(Run(options, scratch))


def run_device(run):
    options = run.options
    try:
        run.prepare()
        # Ctrl-C ends the frames and the run goes on to a clean stop; a
        # pause it cuts short is no failure.
        signal.signal(signal.SIGINT, interrupt(run))
        first = True
        for phase in options.phases:
            run_phase(run, phase, first)
            first = False
            if run.interrupted or run.failures.failed:
                break
        run.clean_stop()
        if run.failures.failed:
            warn("run-device: failed")
            # What failed, once more below the services' lines.
            for text in run.failures.said:
                warn("  " + text)
            return 1
        if options.has("rtmp") and options.serve and not run.interrupted:
            run.serve()
        return 0
    except Abort:
        return 1
    except subprocess.CalledProcessError as failed:
        return failed.returncode or 1
    except OSError as error:
        # An output's directory that is not there, a full disk.
        warn(f"run-device: {error}")
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        run.cleanup()
