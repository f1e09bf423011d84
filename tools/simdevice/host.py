"""The device's own files in a scratch directory, for programs that run in
the sandbox as on the device: the services' init scripts and settings, and
the fake of nmcli that kormax's network handler runs (it answers from a
state of devices kept in the scratch directory). The clock's tools and
/etc/localtime need nothing here: the sandbox itself fakes the one and
keeps the other private. Starts nothing; the files stay in the scratch
directory.
"""
import json
import os
import shutil

from . import paths


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


def private_host(scratch, interfaces=(("eth0", "ethernet"),), state_directory="nmcli-state", source=paths.SOURCE,
                 connected=()):
    """The fake of nmcli, its state in <scratch>/<state_directory>: the
    given interfaces, disconnected but those named in `connected`."""
    state = os.path.join(scratch, state_directory)
    os.makedirs(state, exist_ok=True)
    devices = {name: {"type": kind, "state": 100 if name in connected else 30,
                      "connection": f"{name}-profile" if name in connected else ""}
               for name, kind in interfaces}
    with open(os.path.join(state, "state.json"), "w") as file:
        json.dump({"devices": devices, "profiles": {}, "networks": [],
                   "dhcp": ["192.168.50.20/24", "192.168.50.1"]}, file)
    fake = paths.script(source, "fake_nmcli")
    write_program(os.path.join(scratch, "bin/nmcli"), f'#!/bin/sh\nexec /usr/bin/python3 {fake} {state} "$@"\n')


def init_scripts(scratch, names, source=paths.SOURCE):
    """The device's init script (platform/initd/veltra-service) for each
    service, at /etc/init.d/<name> in the sandbox."""
    directory = os.path.join(scratch, "root/etc/init.d")
    os.makedirs(directory, exist_ok=True)
    for name in names:
        path = os.path.join(directory, name)
        shutil.copyfile(paths.script(source, "veltra_service"), path)
        os.chmod(path, 0o755)


def settings(scratch, name, **values):
    """/etc/default/<name> in the sandbox: one NAME=value line each, in
    the order given, values written as they are (quote them yourself)."""
    directory = os.path.join(scratch, "etc-default")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "w") as file:
        file.write("".join(f"{key}={value}\n" for key, value in values.items()))
