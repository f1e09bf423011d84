"""The whole run: the device's files, the firmware, each output in turn in
one boot, the clean stop through kormax, the services' summary and, with
--serve, nginx serving the stream it received. Ctrl-C ends the frames (the
simulator sees it too: it stops sending) and the rest of the run goes on to
a clean stop; whatever way the run ends, what it started goes and its
scratch directory with it: each piece goes on the run's ExitStack as it
starts, as the starters' pieces do, so that one that fails to end leaves
none of the others running. Each signal's ending, and its status, is in
signals.ENDINGS; the run's last line then says what it kept and what it
skipped."""
import contextlib
import os
import secrets
import signal
import subprocess
import time

from simdevice import ports
from simdevice.scratch import scratch_directory
from . import device_files, outputs, show_peers
from .boot import Boot
from .display import say, warn
from .errors import Abort, Failures
from .firmware import Firmware
from .logged import Logged, count
from .options import parse
from .peers import RtmpServer, SrtListener
from .phase import run_phase
from .show import Show
from .show_peers import Cloud
from .signals import ENDINGS, TAKEN, Ended
from .summary import services_summary

# What each output is called in the run's last line.
NAMES = {"record": "the recording", "rtmp": "the RTMP stream", "srt": "the SRT stream", "cloud": "the show"}


class Run:
    # The show's cloud; a benchmark may put its server elsewhere.
    cloud_type = Cloud

    def __init__(self, options, scratch):
        self.options = options
        self.places = {}
        self.scratch = scratch
        self.failures = Failures()
        self.interrupted = False
        # The output under way (None: before the first, or after the last)
        # and those whose summary was said.
        self.phase = None
        self.summed_up = []
        # The syslog's lines before the output under way.
        self.syslog_mark = 0
        self.booted = False
        # Where the run was when the first signal came, as its last line
        # says it.
        self.signalled_at = None
        self.firmware = self.kormax = self.device = self.nginx = self.srt = self.cloud = self.show = None
        self.inside = None
        self.net = []
        self.rtmp_port = self.srt_port = None
        # What the run started, ended in the reverse order however it ends:
        # the simulator, kormax (which stops what it switched on, in order;
        # the sandbox takes the rest), the firmware, the peers, the partial
        # files.
        self.pieces = contextlib.ExitStack()
        self.serving = False

    def where(self):
        if self.serving:
            return "while nginx served the stream"
        if self.phase:
            return f"during {NAMES[self.phase]}" if self.booted else "during the boot"
        return "after the last output" if self.summed_up else "before the boot"

    def prepare(self):
        o = self.options
        self.places = outputs.places(o)
        refused = outputs.not_replaceable(outputs.written(self.places, o.phases))
        if refused:
            warn(f"run-device: {refused[0]} is not a regular file; the run puts its outputs only where nothing or"
                 " a regular file is")
            raise Abort()
        self.pieces.callback(outputs.drop_partials, self.places)
        device_files.lay(self.scratch, o.build)
        # The ports (and the SRT pass phrase) are known before the peers
        # start: the settings files name them.
        if o.has("rtmp"):
            self.rtmp_port = ports.free_port()
            self.nginx = RtmpServer(self.scratch, self.rtmp_port)
            self.pieces.callback(self.nginx.stop)
        if o.has("srt"):
            self.srt_port = ports.free_port()
            # zentrel calls an SRT listener only with a pass phrase: one of
            # this run's.
            self.passphrase = secrets.token_hex(16)
            self.srt = SrtListener(self.scratch, self.srt_port, self.passphrase)
            self.pieces.callback(self.srt.stop)
        if o.has("cloud"):
            show_peers.prepare(self.scratch)
            self.cloud = self.cloud_type(self.scratch, o)
            self.pieces.callback(self.cloud.stop)
        # In a show, the firmware keeps what tolvex and sondrik hand it.
        self.firmware = Firmware(self.scratch, o, dump_audio=o.has("cloud"))
        self.pieces.enter_context(self.firmware.process)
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
        self.pieces.enter_context(self.kormax.process)
        if not self.firmware.wait(r"^kormax answers", 1, 180, self.kormax.process):
            warn("run-device: kormax did not start:")
            for line in self.kormax.tail():
                warn(line)
            raise Abort()
        self.inside = self.kormax.inside()
        self.booted = True
        if self.options.has("cloud"):
            self.net = ["nsenter", "--target", self.inside, "--net", "--"]
        if self.nginx:
            self.nginx.start(self.net)
        if self.srt:
            self.srt.start(self.net)
        if self.cloud:
            self.cloud.start(self.net)

    def check_peer(self, phase):
        """The output's peer still serves before the frames go to it."""
        peer = {"rtmp": self.nginx, "srt": self.srt, "cloud": self.cloud}.get(phase)
        if peer:
            peer.check()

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
        if not services_summary(self.scratch, self.interrupted):
            self.failures.failed = True

    def serve(self):
        self.serving = True
        self.nginx.start(self.net)
        say("nginx serves the stream it received until Ctrl-C: "
            f"ffplay rtmp://127.0.0.1:{self.rtmp_port}/vod/device.flv")
        while not self.interrupted and self.nginx.running():
            time.sleep(0.2)
        self.nginx.stop()


# The files of each output beside its own (the show's).
FILES = {"cloud": ("cloud", "upload", "talkback", "audio")}


def pictured(options, phase):
    """Whether the output's summary draws its pictures: the recording's,
    or a stream's when there is no recording."""
    return phase == "record" or (phase in ("rtmp", "srt") and not options.has("record"))


def kept_and_skipped(options, run):
    """What the run kept and what it skipped. An output whose file was put
    in place is kept, even when a signal cut its summary short: what that
    left missing (its pictures) is said beside it. An output is skipped
    when none of its files was kept."""
    summed_up = run.summed_up if run else []
    places = run.places if run else {}
    kept = []
    for path in outputs.KEPT:
        phase = next((p for p in options.phases if path in (places.get(f) for f in FILES.get(p, (p,)))), None)
        unmade = []
        if phase and phase not in summed_up and pictured(options, phase) and path == places.get(phase):
            unmade = [picture for picture in outputs.pictures_of(path) if picture not in outputs.PLACED]
        kept.append(f"{path} (whole, without {' and '.join(unmade)})" if unmade else path)
    skipped = [NAMES[phase] for phase in options.phases if phase not in summed_up
               and not any(places.get(f) in outputs.KEPT for f in FILES.get(phase, (phase,)))]
    return ", ".join(kept) or "nothing", ", ".join(skipped) or "nothing"


def ending_line(options, run, signum):
    """The run's last line after a signal: where it came, what the run
    kept and what it skipped (everything, when it came before the run
    began)."""
    how, _ = ENDINGS[signum]
    kept, skipped = kept_and_skipped(options, run)
    where = run.signalled_at if run else "before the run began"
    return f"run-device: {how} {where}; kept: {kept}; skipped: {skipped}"


def take_signals(holder):
    """Ctrl-C ends the frames (the camera's and the simulator's, passed on)
    and the run goes on to a clean stop; SIGTERM and SIGHUP end it at once,
    once: a second while it ends is noted, not acted on."""
    def interrupted(*_):
        run = holder.get("run")
        if not run:
            # Before the run began: it begins interrupted.
            holder["interrupted"] = True
        else:
            if not run.interrupted:
                run.signalled_at = run.where()
            run.interrupted = True
            if run.device:
                run.device.interrupt()

    def ended(signum, _):
        if not holder.get("ending"):
            holder["ending"] = signum
            run = holder.get("run")
            if run and not run.interrupted:
                run.signalled_at = run.where()
            # What the run's programs say as they are ended is no news.
            Logged.hushed = True
            raise Ended(signum)

    signal.signal(signal.SIGINT, interrupted)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, ended)


def main(arguments):
    """The run; SIGINT, SIGTERM and SIGHUP come blocked (held since the
    run's first instruction, __main__) and are let through once the
    handlers are in place."""
    holder = {}
    take_signals(holder)
    options = parse(arguments)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, TAKEN)
        # The run's files hold its secrets (the stream URL, the show's ZARP
        # key, the cloud's tokens, the syslog): its owner's alone.
        os.umask(0o077)
        with scratch_directory(prefix="veltra-device.") as scratch:
            run = Run(options, scratch)
            if holder.get("interrupted"):
                run.interrupted, run.signalled_at = True, run.where()
            holder["run"] = run
            status = run_device(run)
        # Whatever way it went on after Ctrl-C (its clean stop, a failure,
        # the end of the serving), the run's last line says what it kept.
        if run.interrupted:
            warn(ending_line(options, run, signal.SIGINT))
        return status
    except Ended as ended:
        warn(ending_line(options, holder.get("run"), ended.signum))
        return ENDINGS[ended.signum][1]


def run_device(run):
    """The run's exit status; what it started has gone when it returns."""
    try:
        with run.pieces:
            return run_outputs(run)
    except Abort:
        return 1
    except subprocess.CalledProcessError as failed:
        warn(f"run-device: {' '.join(map(str, failed.cmd[:1]))} failed with status {failed.returncode}")
        return 1
    except OSError as error:
        # A full disk, a directory gone under the run.
        warn(f"run-device: {error}")
        return 1


def run_outputs(run):
    options = run.options
    run.prepare()
    first = True
    for phase in options.phases:
        run.phase = phase
        if run_phase(run, phase, first):
            run.summed_up.append(phase)
        first = False
        if run.interrupted or run.failures.failed:
            break
    run.phase = None
    run.clean_stop()
    if run.failures.failed:
        warn("run-device: failed")
        # What failed, once more below the services' lines.
        for text in run.failures.said:
            warn("  " + text)
    if run.interrupted:
        return ENDINGS[signal.SIGINT][1]
    if run.failures.failed:
        return 1
    if options.has("rtmp") and options.serve:
        run.serve()
    return 0
