"""The camera: ffmpeg's test source, in the co-processor's packing, on a
pipe (`output`: a new pipe, read from `frames`, or a descriptor given).
Its errors go to generator.log; `status()` is the shell's status of the
whole pipeline, once it has ended."""
import subprocess

from simdevice import camera
from .signals import exit_status


class Generator:
    def __init__(self, options, log_path, output=subprocess.PIPE):
        self.log = open(log_path, "w")
        o = options
        converted = o.format == "10bit422"
        self.processes = [camera.testsrc(o.width, o.height, o.rate, o.frames, o.pixfmt, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE if converted else output, stderr=self.log)]
        if converted:
            self.processes.append(camera.ten_bit_packing(o.width, o.height, o.rate, stdin=self.processes[0].stdout,
                                                         stdout=output, stderr=self.log))
            self.processes[0].stdout.close()
        self.frames = self.processes[-1].stdout

    def status(self, timeout=30):
        """The last status that is not 0 (as with pipefail), or 0."""
        status = 0
        for process in self.processes:
            try:
                code = exit_status(process.wait(timeout))
            except subprocess.TimeoutExpired:
                process.kill()
                code = exit_status(process.wait())
            status = code or status
        self.log.close()
        return status

    def kill(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
