"""The device's own files in the run's scratch directory: the programs'
init scripts, the host tools' fakes (host.py) and the settings of nubrix,
tolvex and sondrik. The device's disk is the run directory's PROXY folder,
uploaded by nubrix in parts of 1 MiB."""
from simdevice import host, paths
from simdevice.scratch import device_tree

SERVICES = ("zentrel", "nubrix", "tolvex", "sondrik")


def lay(scratch, build):
    device_tree(scratch)
    host.init_scripts(scratch, SERVICES)
    host.private_host(scratch, state_directory="nmcli")
    for name in ("tolvex", "sondrik"):
        host.settings(scratch, name, DAEMON=paths.program(build, name), DAEMON_ARGS='"--verbose --syslog"')
    host.settings(scratch, "nubrix", DAEMON=paths.program(build, "nubrix"),
                  DAEMON_ARGS='"--verbose --syslog --filesystem-local --clips-root /run/nubrix.d --chunk-size 1"')
