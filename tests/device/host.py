"""The device's own files in a scratch directory, for programs that run in
the sandbox as on the device: the services' init scripts and settings, and
fakes of the host tools kormax's network and time handlers run (nmcli
answers from a state of disconnected devices, ntpdate fails, date never
sets the clock, /etc/localtime is a private copy). Starts nothing; the
files stay in the scratch directory.
"""
import json
import os
import shutil

from . import paths

# Refuses to set the clock (each try logged in /run/date-set.log); every
# other use is the real date's.
FAKE_DATE = """#!/bin/sh
for argument in "$@"; do
    case "$argument" in
    -s|--set|--set=*) echo "$*" >> /run/date-set.log; exit 0 ;;
    esac
done
exec /usr/bin/date "$@"
"""


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)


def private_host(scratch, interfaces=(("eth0", "ethernet"),), state_directory="nmcli-state", source=paths.SOURCE):
    """The fakes of nmcli (its state in <scratch>/<state_directory>, the
    given interfaces disconnected), date and ntpdate, and a private
    /etc/localtime."""
    state = os.path.join(scratch, state_directory)
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "state.json"), "w") as file:
        json.dump({"devices": {name: {"type": kind, "state": 30, "connection": ""} for name, kind in interfaces},
                   "profiles": {}, "networks": [], "dhcp": ["192.168.50.20/24", "192.168.50.1"]}, file)
    fake = paths.script(source, "fake_nmcli")
    write_program(os.path.join(scratch, "bin/nmcli"), f'#!/bin/sh\nexec /usr/bin/python3 {fake} {state} "$@"\n')
    write_program(os.path.join(scratch, "bin/date"), FAKE_DATE)
    write_program(os.path.join(scratch, "root/usr/sbin/ntpdate"), "#!/bin/sh\nexit 1\n")
    localtime = os.path.join(scratch, "root/etc/localtime")
    os.makedirs(os.path.dirname(localtime), exist_ok=True)
    if os.path.exists("/etc/localtime"):
        shutil.copyfile("/etc/localtime", localtime)
    else:
        open(localtime, "wb").close()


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
