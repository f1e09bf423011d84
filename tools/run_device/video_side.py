"""The firmware's video side for one output: copro-device serving zentrel's
channel inside the sandbox (so that each output's simulator is a fresh
socket at /dev/copro_comms_data), fed by the camera. Its lines go to
device.log and are shown as "device:"."""
import os
import re
import signal
import subprocess
import time

from simdevice import camera, sound
from simdevice.processes import descendants, stop
from .generator import Generator
from .display import VideoSide
from .logged import Logged, lines
from .signals import exit_status, ignoring_ctrl_c, interrupt


class Device:
    """With `held`, the camera starts only at start_camera(): copro-device
    reads its frames from a pipe that stays empty until then."""

    def __init__(self, scratch, options, phase, inside, output=None, zarp=None, held=False):
        self.log = os.path.join(scratch, "device.log")
        self.generator_log = os.path.join(scratch, "generator.log")
        self.options = options
        if held:
            frames, self.camera_end = os.pipe()
            self.camera = None
        else:
            self.camera = Generator(options, self.generator_log)
            frames = self.camera.frames
        where = ["--output", output] if output else ["--follow-restarts"]
        planar = ["--planar-chroma"] if options.planar else []
        card = sound.device_options(sound.card_directory(scratch)) if options.captured_audio(phase) else []
        # nsenter waits for the simulator, which takes the Ctrl-C passed on
        # to both (`interrupt`) itself.
        o = options
        self.process = camera.copro_device(
            o.build, "/dev/copro_comms_data", o.width, o.height, o.rate, *where, *planar, *card,
            "--frames", str(o.frames), "--timing", os.path.join(scratch, f"timing-{phase}.txt"), "--end-by-switch",
            stride=o.stride, plane_lines=o.plane_lines, fmt=o.zformat, stdin=frames, stderr=subprocess.STDOUT,
            command_prefix=["nsenter", "--target", inside, "--mount", "--pid", "--"], preexec_fn=ignoring_ctrl_c)
        if held:
            os.close(frames)
        else:
            self.camera.frames.close()
        self.lines = Logged(self.process.stdout, self.log, VideoSide(options.verbose, zarp).line)
        self.status = None

    def running(self):
        return self.process.poll() is None

    def seen(self, pattern):
        found = re.compile(pattern)
        return any(found.search(line) for line in lines(self.log))

    def started(self):
        """Whether the simulator serves its channel (False: it ended)."""
        while not self.seen(r"^ready "):
            if not self.running():
                return False
            time.sleep(0.05)
        return True

    def interrupt(self):
        """Ctrl-C ends the frames: the camera stops making them, the
        simulator stops sending them."""
        interrupt([self.process.pid] + ([process.pid for process in self.camera.processes] if self.camera else []))

    def start_camera(self):
        if self.camera is None:
            self.camera = Generator(self.options, self.generator_log, output=self.camera_end)
            os.close(self.camera_end)

    def wait(self):
        """The simulator's and the camera's exit statuses, once both ended
        (a held camera that never started: 0)."""
        if self.camera is None:
            os.close(self.camera_end)
        self.status = exit_status(self.process.wait())
        self.lines.join()
        return self.status, self.camera.status() if self.camera else 0

    def frames_in(self):
        for line in lines(self.log):
            found = re.match(r"^frames in: ([0-9]*)", line)
            if found:
                return int(found.group(1) or 0)
        return 0

    def kill(self):
        """The simulator and nsenter in front of it end at once."""
        if self.running():
            for pid in descendants(self.process.pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            stop(self.process)
        if self.camera:
            self.camera.kill()
