#!/usr/bin/python3
"""copro-sim serving "/dev/copro_comms_ctrl" inside the test sandbox: the
program under test opens the device's fixed path unchanged and talks to the
simulator, driven here through copro-sim's commands.

usage: copro_sim_sandbox_test.py <sandbox> <copro-sim> <mailbox_probe>
"""
import os
import subprocess
import sys
import tempfile
import time
import zlib

from simdevice.copro_sim import Simulator
from simdevice.waits import TIMEOUT


def run(sandbox, copro_sim, probe, started):
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, "dev"))
        simulator = Simulator(copro_sim, os.path.join(scratch, "dev"), "copro_comms_ctrl")
        started.append(simulator.process)
        simulator.ready()
        program = subprocess.Popen([sandbox, scratch, "--", probe, "/dev/copro_comms_ctrl"],
                                   stdout=subprocess.PIPE, text=True)
        started.append(program)

        simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
        # Messages sent before the program has drained its channel would be
        # discarded as stale.
        if program.stdout.readline() != "ready\n":
            raise AssertionError("the program did not get ready")
        simulator.command("send 1 5 6")
        simulator.expect_sent(1, [5, 6], flags=0x80)

        payload = os.urandom(3000)
        path = os.path.join(scratch, "payload.bin")
        with open(path, "wb") as file:
            file.write(payload)
        key = int(simulator.command(f"buffer 3 {path}").split()[1], 16)
        simulator.expect_sent(3, [0, zlib.crc32(payload), len(payload)])
        simulator.expect_sent(4, [key, len(payload), (0x40000000 + (key << 16)) & 0xFFFFFFFF])
        simulator.command(f"wait-return {key:#x} {TIMEOUT * 1000}")

        simulator.command("hold on")
        simulator.command("send 2 0 3 100")
        # The first of the three is refused, then the program waits.
        for _ in range(1000):
            status = simulator.command("status", answer=lambda line: line.startswith("status "))
            if "refused=1 " in status:
                break
            time.sleep(0.005)
        else:
            raise AssertionError(f"no refused send: {status}")
        simulator.command("hold off")
        for i in range(3):
            simulator.expect_sent(100, [i])

        # A second program on the channel (as tolvex and sondrik share
        # theirs): both get every buffer and close it on dispatch, together.
        # Each buffer is back once both have closed it, every time.
        second = subprocess.Popen([probe, os.path.join(scratch, "dev", "copro_comms_ctrl")],
                                  stdout=subprocess.PIPE, text=True)
        started.append(second)
        simulator.command(f"wait-connections 2 {TIMEOUT * 1000}")
        if second.stdout.readline() != "ready\n":
            raise AssertionError("the second program did not get ready")
        for _ in range(100):
            key = simulator.command(f"buffer 20 {path}").split()[1]
            simulator.command(f"wait-return {key} {TIMEOUT * 1000}")

        simulator.command("send 9")
        if program.wait(TIMEOUT) != 0:
            raise AssertionError(f"the program ended with {program.returncode}")
        if second.wait(TIMEOUT) != 0:
            raise AssertionError(f"the second program ended with {second.returncode}")
        simulator.process.stdin.write("quit\n")
        simulator.process.stdin.close()
        if simulator.process.wait(TIMEOUT) != 0:
            raise AssertionError("copro-sim did not end cleanly")
        print("copro-sim in the sandbox: all checks passed")


def main(sandbox, copro_sim, probe):
    started = []
    try:
        run(sandbox, copro_sim, probe, started)
    finally:
        # A failed check leaves nothing running behind it: the programs are
        # told to quit (the one in the sandbox is out of reach otherwise),
        # then whatever still runs is killed.
        if started and started[0].poll() is None:
            try:
                started[0].stdin.write("send 9\n")
                started[0].stdin.flush()
                for process in started[1:]:
                    process.wait(2)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main(*sys.argv[1:4])
