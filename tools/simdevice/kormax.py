"""kormax, the supervisor, with the co-processor simulator on its control
channel; it starts the services through their init scripts (see host.py
for the scripts, their settings and the host fakes they meet).

`Kormax(build)` (inside the sandbox) starts copro-sim on
"copro_comms_ctrl" and kormax, returns once kormax has registered its
storage, switches services through message 160 (`switch`, `wait_state`)
and `end()` kills kormax and quits the simulator, as the end of its block
does. `in_sandbox(build, scratch)` starts kormax in the sandbox of a
scratch directory from outside (the main job's way): it ends, switching off
what it switched on, when `end_in_sandbox` writes a line to
<scratch>/run/kormax.end, which the end of its block does too.
"""
import contextlib
import os
import subprocess
import time

from . import paths
from .copro import simulator as start_simulator
from .lines import Lines
from .started_process import Piece
from .processes import kill
from .scratch import sandboxed
from .waits import TIMEOUT

# The services' ids in message 160.
IDS = {"zentrel": 1, "strevan": 2, "nubrix": 3, "tolvex": 4, "sondrik": 5}
# The switch's answer codes.
CHANGING, FAILED, STOPPED, RUNNING = 1, 2, 3, 4


class Kormax:
    def __init__(self, build, environment=None, simulator_options=()):
        with contextlib.ExitStack() as pieces:
            self.simulator = pieces.enter_context(start_simulator(build, "copro_comms_ctrl", *simulator_options))
            self.process = pieces.enter_context(Piece([paths.program(build, "kormax"), "--verbose"], end=kill,
                                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                                      env=dict(os.environ, **(environment or {}))))
            self.out = Lines(self.process)
            self.simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
            # Messages sent before kormax drained its channel are discarded.
            self.out.expect(lambda line: "Register kIpiStorageTargetResourceManufacturingPartition" in line,
                            "storage registered")
            pieces.pop_all()

    def switch(self, name, command, answer=True):
        """Message 160 for a service (name or id); the answer's state."""
        service = IDS.get(name, name)
        self.simulator.command(f"send 160 {service | (command << 16)} 0x11 0x22 3 4 5 6")
        if not answer:
            return None
        line = self.simulator.expect(
            lambda ln: ln.startswith("sent ") and " id=160 " in ln
            and int(ln.split("words=")[1].split()[0], 16) & 0xFFFF == service, f"answer on 160 for {service}")
        words = [int(w, 16) for w in line.split("words=")[1].split()[:7]]
        if words[1:] != [0x11, 0x22, 3, 4, 5, 6]:
            raise AssertionError(f"the answer carries the request's other words ({words})")
        return words[0] >> 16

    def wait_state(self, name, wanted, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        state = None
        while time.monotonic() < end:
            state = self.switch(name, 0)
            if state == wanted:
                return True
            time.sleep(0.2)
        print(f"{name}: state {state}, wanted {wanted}")
        return False

    def end(self):
        self.process.finish()
        self.simulator.stop()
        return self.out.drain()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.end()


def in_sandbox(build, scratch, env=None, **popen):
    """kormax --verbose in the sandbox of `scratch`, its working directory
    the sandbox's /run; it runs until end_in_sandbox."""
    end = os.path.join(scratch, "run", "kormax.end")
    os.makedirs(os.path.dirname(end), exist_ok=True)
    if not os.path.exists(end):
        os.mkfifo(end)
    return Piece(
        sandboxed(build, scratch, ["/bin/sh", "-c",
                                   '"$@" & kormax=$!; read -r _ < /run/kormax.end; kill -TERM $kormax; wait $kormax',
                                   "sh", paths.program(build, "kormax"), "--verbose"]),
        end=lambda process: end_in_sandbox(process, scratch), cwd=os.path.join(scratch, "run"), env=env, **popen)


def end_in_sandbox(process, scratch, timeout=TIMEOUT):
    """kormax told to end (SIGTERM: it switches off whatever is still on,
    the last switched on first); its exit status. A sandbox that is gone
    already reads nothing: the write gives up after 10 s."""
    try:
        subprocess.run(["sh", "-c", 'echo > "$1"', "sh", os.path.join(scratch, "run", "kormax.end")], timeout=10,
                       stderr=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pass
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()
