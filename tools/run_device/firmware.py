"""The co-processor's firmware on the channels of kormax, nubrix, tolvex and
sondrik (copro.firmware). It takes its commands on its standard input; its
lines go to firmware.log and are shown as "copro:". In a show it keeps what
tolvex and sondrik hand it (audio-dump)."""
import os
import subprocess

from simdevice import copro, paths
from .commands import tell
from .display import firmware_line
from .logged import Logged, wait_line


class Firmware:
    def __init__(self, scratch, options, dump_audio):
        self.log = os.path.join(scratch, "firmware.log")
        self.dumps = os.path.join(scratch, "audio-dump")
        extra = ["--pairing-store", os.path.join(scratch, "pairing.json")]
        if dump_audio:
            os.makedirs(self.dumps, exist_ok=True)
            extra = ["--dump-dir", self.dumps] + extra
        self.process = copro.firmware(options.build, os.path.join(scratch, "dev"), scratch, *extra,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
                                      cwd=paths.SOURCE)
        self.lines = Logged(self.process.stdout, self.log, lambda line: firmware_line(line, options.verbose))

    def ready(self):
        return wait_line(self.log, r"^ready$", 1, 60, self.process)

    def command(self, text):
        tell(self.process, text)

    def wait(self, pattern, number, seconds, process=None):
        return wait_line(self.log, pattern, number, seconds, process)

    def stop(self):
        """Switches the programs off through kormax, in the reverse order,
        and waits for the firmware to sum up and end."""
        self.command("stop")
        self.process.wait()
        self.lines.join()
