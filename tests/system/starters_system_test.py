#!/usr/bin/python3
"""Each starter of the simulated device's pieces (tools/simdevice), in the
test sandbox: when the block it was started in raises, nothing it started
is left behind: no process below this one, no network namespace, link or
mount that was not there before. And network namespaces whose making fails
half way leave none of what was made, in a network attached as well. And the
firmware that cannot serve one of its channels fails and leaves none of the
simulators it started. The test adopts every orphan (it is their subreaper),
so a process whose parent ended without ending it counts as left behind.

usage: starters_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: body-raises | namespaces-half-made | firmware-fails
"""
import contextlib
import os
import signal
import socket
import subprocess
import sys

import cases
from cases import check
from simdevice import camera, certificates, copro, kormax, ndi, netns, nginx, programs, srt
from simdevice.cloud import test_cloud
from simdevice.netns import NetNamespaces
from simdevice.ports import free_port
from simdevice.processes import adopt_orphans, descendants, reap_orphans
from simdevice.waits import TIMEOUT, eventually
from simdevice.zarp_flat_peer import zarp_flat_peer
from simdevice.zarp_peer import ZarpServer


class BodyRaised(Exception):
    pass


def machine():
    """What a piece may leave behind: processes below this one, network
    namespaces, links, mount points."""
    def run(*command):
        return subprocess.run(command, capture_output=True, text=True).stdout
    # An orphan that has ended is gone, not left behind.
    reap_orphans()
    with open("/proc/self/mountinfo") as mounts:
        mounted = [line.split()[4] for line in mounts]
    links = [line.split(":")[1].strip().split("@")[0] for line in run("ip", "-o", "link").splitlines()]
    return {"processes": set(descendants(os.getpid())), "namespaces": set(run("ip", "netns", "list").split()),
            "links": set(links), "mounts": set(mounted)}


def left_behind(before, after):
    """What is there now that was not before (the first `ip netns add`
    makes /run/netns a mount point of its own once, over one there)."""
    left = {kind: sorted(after[kind] - before[kind]) for kind in after}
    return {kind: items for kind, items in left.items() if items}


def flat_peer(build, scratch, pieces):
    ns = pieces.enter_context(NetNamespaces())
    pieces.enter_context(zarp_flat_peer(build, ns.link_b, ns.address_a, "--receive", "--output",
                                        os.path.join(scratch, "flat.h264"), command_prefix=["ip", "netns", "exec",
                                                                                            ns.b]))


def ndi_sender_and_receiver(build, scratch, pieces):
    """A still frame sent for ever, and a receiver taking it, in a registry
    of the scratch directory's."""
    os.environ["VELTRA_NDI_DIR"] = os.path.join(scratch, "ndi")
    os.makedirs(os.environ["VELTRA_NDI_DIR"], exist_ok=True)
    frame = os.path.join(scratch, "frame.uyvy")
    with open(frame, "wb") as file:
        file.write(bytes(16 * 16 * 2))
    pieces.enter_context(ndi.sender(build, "starters", "--raw", frame, "--size", "16x16", "--rate", "30/1", "--loop",
                                    "--frames", "100000"))
    pieces.enter_context(ndi.receiver(build, f"{socket.gethostname()} (starters)", "--idle-ms", "60000"))


def test_cloud_with_pki(build, scratch, pieces):
    certificates.test_pki(os.path.join(scratch, "pki"))
    pieces.enter_context(test_cloud(scratch, {"rules": []}))


# Each starter, in the pieces of a block: label -> start(build, scratch, pieces).
# clang-format off
STARTERS = {
    "copro.simulator": lambda build, scratch, pieces: pieces.enter_context(
        copro.simulator(build, "copro_comms_app5")),
    "copro.firmware and its channels' simulators": lambda build, scratch, pieces: pieces.enter_context(
        copro.firmware(build, "/dev", scratch, stdout=subprocess.DEVNULL)),
    "camera.play (ffmpeg and copro-device)": lambda build, scratch, pieces: pieces.enter_context(
        camera.play(build, 320, 240, 30, 100000, "-q")),
    "programs.start": lambda build, scratch, pieces: pieces.enter_context(
        programs.start(build, "kormax", "--debug", ready=lambda line: "Register kIpiStorageTarget" in line)),
    "programs.standin": lambda build, scratch, pieces: pieces.enter_context(programs.standin(build)),
    "kormax.Kormax (copro-sim and kormax)": lambda build, scratch, pieces: pieces.enter_context(
        kormax.Kormax(build)),
    "nginx.rtmp": lambda build, scratch, pieces: pieces.enter_context(
        nginx.rtmp(os.path.join(scratch, "nginx"), free_port())),
    "srt.live_transmit": lambda build, scratch, pieces: pieces.enter_context(
        srt.live_transmit(f"srt://127.0.0.1:{free_port()}?mode=listener", os.path.join(scratch, "srt.ts"))),
    "cloud.test_cloud": test_cloud_with_pki,
    "zarp_peer.ZarpServer (its namespace and link)": lambda build, scratch, pieces: pieces.enter_context(
        ZarpServer(build, scratch, os.urandom(1100))),
    "netns.NetNamespaces and zarp_flat_peer": flat_peer,
    "ndi.sender and ndi.receiver": ndi_sender_and_receiver,
}
# clang-format on


def case_body_raises(build, source, scratch):
    for label, start in STARTERS.items():
        before = machine()
        try:
            with contextlib.ExitStack() as pieces:
                start(build, scratch, pieces)
                check(machine() != before, f"{label}: started")
                raise BodyRaised()
        except BodyRaised:
            pass
        left = left_behind(before, machine())
        check(not left, f"{label}: nothing left once its block raised ({left})")


def network_links(pid):
    """The links of a process's network."""
    listed = subprocess.run(["nsenter", f"--net=/proc/{pid}/ns/net", "ip", "-o", "link"], capture_output=True,
                            text=True).stdout
    return {line.split(":")[1].strip().split("@")[0] for line in listed.splitlines()}


def case_namespaces_half_made(build, source, scratch):
    """An `ip` that fails at each step of the making in turn, and then none,
    for namespaces made and for one that names a running process's network:
    nothing made is left, and that network keeps only its own links."""
    run = subprocess.run
    steps = []

    def failing_at(step):
        def fake(command, *args, **kwargs):
            steps.append(command)
            if len(steps) == step:
                raise subprocess.CalledProcessError(1, command)
            return run(command, *args, **kwargs)
        return fake

    with subprocess.Popen(["unshare", "--net", "sleep", "600"]) as other:
        try:
            check(eventually(lambda: os.readlink(f"/proc/{other.pid}/ns/net") != os.readlink("/proc/self/ns/net")),
                  "a process in a network of its own")
            with NetNamespaces(attach=other.pid) as ns:
                check(ns.link_a in network_links(other.pid), "the attached network holds a's end of the pair")
            before = machine()
            for form, attach in (("made", None), ("attached", other.pid)):
                step, whole = 0, False
                while not whole:
                    step += 1
                    steps.clear()
                    netns.subprocess.run = failing_at(step)
                    try:
                        made = NetNamespaces(attach=attach)
                        whole = True
                    except subprocess.CalledProcessError:
                        pass
                    finally:
                        netns.subprocess.run = run
                    if whole:
                        made.close()
                    what = "made whole" if whole else f"ip failing at step {step} ({' '.join(steps[step - 1])})"
                    left = left_behind(before, machine())
                    check(not left, f"{form}, {what}: nothing left ({left})")
                    if attach:
                        check(eventually(lambda: network_links(attach) == {"lo"}),
                              f"{form}, {what}: the attached network keeps only its own ({network_links(attach)})")
        finally:
            other.kill()


def case_firmware_fails(build, source, scratch):
    """The firmware whose third channel cannot be served (a file stands
    where its socket goes) says so and fails, and the simulators of the two
    channels it started are gone with it."""
    dev = os.path.join(scratch, "dev-firmware")
    os.makedirs(dev)
    with open(os.path.join(dev, "copro_comms_app5"), "w"):
        pass
    before = machine()
    with copro.firmware(build, dev, scratch, stdout=subprocess.PIPE, text=True) as firmware:
        said, _ = firmware.communicate(timeout=TIMEOUT)
    check(firmware.returncode == 1, f"the firmware failed (status {firmware.returncode})")
    check("copro-sim on copro_comms_app5 did not start" in said, f"it named the channel ({said.strip()!r})")
    left = left_behind(before, machine())
    check(not left, f"nothing left once it failed ({left})")
    for pid in left.get("processes", []):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


CASES = {
    "body-raises": case_body_raises,
    "namespaces-half-made": case_namespaces_half_made,
    "firmware-fails": case_firmware_fails,
}


if __name__ == "__main__":
    # A network of its own (the sandbox's, with its own /etc/hosts): the
    # machine's links come and go with whatever else runs on it.
    if "--inside" in sys.argv:
        adopt_orphans()
    cases.main(CASES, __file__, "starters-system-", prepare={case: certificates.cloud_hosts for case in CASES})
