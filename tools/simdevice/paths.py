"""Where the build keeps the programs a test starts, in one place.

Starts nothing and leaves nothing behind. `Build(build, source)` names each
program of a build tree (and the scripts of the source tree) by what it is;
`program(build, name)` is the same for one name.
"""
import os

# Each program of the build, relative to the build directory.
PROGRAMS = {
    "sandbox": "tests/sandbox/sandbox",
    "sound-card": "tests/sandbox/sound-card",
    "copro-sim": "platform/copro/copro-sim",
    "copro-device": "platform/device/copro-device",
    "zentrel": "components/zentrel/zentrel",
    "nubrix": "components/nubrix/nubrix",
    "kormax": "components/kormax/kormax",
    "tolvex": "components/talkback_pipeline_service/tolvex",
    "sondrik": "components/sondrik/sondrik",
    "paxfer": "lib/files/paxfer",
    "files_test_host": "lib/files/files_test_host",
    "zarp-peer": "platform/zarp_peer/zarp-peer",
    "zarp-flat-peer": "platform/zarp_flat_peer/zarp-flat-peer",
    "namespace-loss": "lib/zarp/transport/namespace-loss",
    "storage_fault_hook": "lib/storage/libstorage_fault_hook.so",
    "service_socket_probe": "lib/service_common/service_socket_probe",
    "rtmp_delegation_probe": "components/zentrel/rtmp_delegation_probe",
    "orvik_gateway_harness": "lib/orvik/orvik_gateway_harness",
    "ndi-send": "platform/ndi/ndi-send",
    "ndi-recv": "platform/ndi/ndi-recv",
    "nubrix-pb": "platform/nubrix/pb",
    "gst-omx": "platform/gst-omx",
    "gst-faac": "platform/gst-faac",
}

# Each script of the source tree, relative to the source directory.
SCRIPTS = {
    "copro_firmware": "platform/device/copro_firmware.py",
    "nubrix_standin": "platform/nubrix/nubrix_standin.py",
    "test_cloud": "platform/cloud/test_cloud.py",
    "make_test_pki": "platform/cloud/make_test_pki.sh",
    "fake_nmcli": "lib/network/testing/fake_nmcli.py",
    "veltra_service": "platform/initd/veltra-service",
    "run_device": "scripts/run-device.sh",
}

# The source tree this package lies in (tools/simdevice/ below it).
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program(build, name):
    return os.path.join(build, PROGRAMS[name])


def script(source, name):
    return os.path.join(source, SCRIPTS[name])
