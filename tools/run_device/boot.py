"""The boot: kormax in the sandbox (kormax.in_sandbox), its output in
kormax.log, the build's GStreamer plugins on its path; its end comes from
outside (kormax.end_in_sandbox), once the firmware has switched its
programs off."""
import os
import subprocess

from simdevice import gst, kormax
from .signals import exit_status


class Boot:
    def __init__(self, scratch, build):
        self.scratch = scratch
        self.log = os.path.join(scratch, "kormax.log")
        environment = dict(gst.plugin_env(build), GST_REGISTRY_UPDATE="yes")
        with open(self.log, "w") as log:
            self.process = kormax.in_sandbox(build, scratch, env=environment, stdout=log, stderr=subprocess.STDOUT,
                                             )

    def inside(self):
        """The sandbox's first process, whose namespaces the device's
        programs share."""
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as children:
            return children.read().split()[0]

    def tail(self, count=20):
        with open(self.log, errors="replace") as log:
            return log.read().splitlines()[-count:]

    def end(self):
        """kormax's exit status, once it is gone."""
        return exit_status(kormax.end_in_sandbox(self.process, self.scratch))
