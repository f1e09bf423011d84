"""The cloud, in the device's own network, where the cloud's host names are
the loopback's and the test CA is trusted: the test cloud's websocket
endpoints (pairing as the cloud pairs a new device) with its store, nginx
taking uploads by PUT over TLS, and zarp-peer as the far end of ZARP."""
import base64
import glob
import json
import os
import subprocess

from simdevice import certificates, cloud, netns, nginx, ports, processes, zarp_peer
from .commands import tell
from .errors import check_running, peer_failed, wait_up
from .logged import count, lines

DEVICE = "run-device-0001"
UPLOAD_PORT = 9443
# The test cloud's websocket endpoints, in the device's network.
CLOUD_PORT = 443


def prepare(scratch):
    """Before the boot: the test PKI, whose CA the device trusts, the
    cloud's host names on the loopback, and nubrix on the QA cloud."""
    pki = certificates.test_pki(os.path.join(scratch, "pki"))
    certificates.trust(scratch, pki)
    certificates.cloud_hosts(scratch)
    with open(os.path.join(scratch, "etc-default/nubrix"), "a") as settings:
        settings.write("ENVIRONMENT=qa\n")


def scenario(options, key):
    """Pairing as the cloud pairs a new device; the account offers
    camera-to-cloud, and once the device's clip is uploaded (its clean-up
    asked) links the device to a live show, whose ZARP server is zarp-peer:
    the device serves one of the two at a time. Every other rule holds for
    every connection: a nubrix that kormax starts again finds the same
    cloud."""
    fmt = {"audioFormat": {"format": "aac", "sampleRate": "hz48000", "channels": 2},
           "videoFormat": {"format": "h264_420", "framerate": options.show_rate, "frameSize": options.show_size,
                           "scan": "progressive"}}
    show_format = dict(fmt, allowableInputFormats=[fmt])
    link = {"send": {"type": "link-to-show", "showId": "show-1", "deviceId": DEVICE, "zarpID": 1,
                     "createdAt": 1.5e9, "token": "run-device-show", "name": "Camera 1", "slot": "A",
                     "websocketUrl": "wss://show.qa.orvikcloud.com:443/qa"}}
    capabilities = json.dumps({"talkback": {"talkbackConfig": {"enabled": True}}, "receiving": {"enabled": False}})

    def service_config(services):
        return {"send": {"type": "get-device-service-config-return",
                         "deviceServiceConfig": {"profileLUT": {}, "encoderProfiles": {}, "services": services}}}

    return {"timeout": 86400, "rules": [
        {"endpoint": "device", "conn": 0, "on": "open", "do": [
            {"wait": 0.1}, {"send": {"type": "generated-secret", "secret": "run-device-secret"}},
            {"wait": 0.1}, {"send": {"type": "register-to-account", "token": "run-device-register",
                                     "deviceId": DEVICE}}]},
        {"endpoint": "device", "on": "action:registertoaccount", "do": [
            {"send": {"type": "registered-to-account", "deviceId": DEVICE, "token": "run-device-account"}}]},
        {"endpoint": "account", "on": "open", "do": [
            {"send": {"type": "connection-context-message", "firmwareUpdateStatus": "latest",
                      "user": {"accountName": "Run Device Studio"}, "userId": "user-1",
                      "device": {"name": "Camera 1"}}}]},
        {"endpoint": "account", "on": "action:get-device-service-config", "do": [service_config(
            {"svc": {"id": "c2c-1", "type": "C2C", "userReadableService": "Camera to cloud",
                     "userReadableServiceDescription": "Clips to the cloud", "cameraSettingFormat": "any",
                     "uploadType": "EndOfFileCreation"}})]},
        {"endpoint": "account", "on": "action:recording-clean-up", "do": [{"set": "uploaded"}, {"wait": 1}, link]},
        {"endpoint": "account", "on": "action:get-link", "if": "uploaded", "do": [link]},
        {"endpoint": "show", "on": "open", "do": [
            {"wait": 0.1}, {"send": {"type": "connection-context-message", "capabilities": capabilities}}]},
        {"endpoint": "show", "on": "action:get-device-service-config", "do": [service_config(
            {"svc": {"id": "zarp-1", "type": "ZARP", "userReadableService": "Live show",
                     "userReadableServiceDescription": "Streams to the show", "showClass": "Live",
                     "showClassName": "Main", "stats": {"level": "none", "interval": 3}}})]},
        {"endpoint": "show", "on": "action:show", "do": [
            {"send": {"type": "show-return", "show": {
                "title": "Run Device", "showId": "show-1", "avpsOutputFormatId": "out-1",
                "showPackageDescription": {"avpsOutputFormats": {"out-1": show_format}}}}}]},
        {"endpoint": "show", "on": "action:devices", "do": [
            {"send": {"type": "device-return", "devices": [{"deviceId": DEVICE, "name": "Camera 1", "slot": "A"}]}}]},
        {"endpoint": "show", "on": "action:servers", "do": [
            {"send": {"type": "server-return", "servers": [{
                "serverId": "zarp-peer", "ipv4": "10.77.0.2", "state": "running",
                "zarpEncryptionKeyBase64": base64.b64encode(key).decode()}]}}]}]}


class Cloud:
    def __init__(self, scratch, options):
        self.scratch = scratch
        self.options = options
        self.processes = []
        self.zarp_peer = self.test_cloud = self.dav = self.first = None
        self.cloud_log = os.path.join(scratch, "cloud.log")
        self.dav_log = os.path.join(scratch, "dav-nginx", "error.log")
        self.peer_log = os.path.join(scratch, "zarp-peer.log")
        self.dump = os.path.join(scratch, "zarp-dump")
        self.record = os.path.join(scratch, "cloud-record.jsonl")
        self.uploads = os.path.join(scratch, "dav")

    def start(self, net):
        s = self.scratch
        # The show's ZARP server is zarp-peer, on a link of its own; the key
        # the show hands out is the one zarp-peer decrypts with.
        key = os.urandom(1100)
        key_file = os.path.join(s, "zarp.key")
        with open(key_file, "wb") as file:
            file.write(key)
        with open(self.cloud_log, "w") as log:
            self.test_cloud = cloud.test_cloud(
                s, scenario(self.options, key), "--upload-url", f"https://{certificates.UPLOADS}:{UPLOAD_PORT}",
                "--upload-root", self.uploads, command=["sleep", "86400"], scenario_file="cloud-scenario.json",
                record_file="cloud-record.jsonl", storage="cloud-store", command_prefix=net, stdout=log,
                stderr=subprocess.STDOUT)
        self.processes.append(self.test_cloud)
        wait_up("the test cloud", lambda: ports.answers(CLOUD_PORT, net), self.test_cloud, self.cloud_log)
        try:
            self.dav = nginx.dav(os.path.dirname(self.dav_log), UPLOAD_PORT, f"{s}/pki/server.pem",
                                 f"{s}/pki/server.key", store=self.uploads, max_body="64m", command_prefix=net,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except AssertionError:
            peer_failed("nginx (uploads)", "did not start", self.dav_log)
        self.processes.append(self.dav)
        self.start_server(net)

    def start_server(self, net):
        """zarp-peer as the show's ZARP server, with the show's key."""
        s = self.scratch
        key_file = os.path.join(s, "zarp.key")
        interface, prefix = self.server_link(net)
        # zarp-peer writes what it receives, one file a stream, and takes
        # its commands (the talkback it sends) on its standard input.
        os.makedirs(self.dump, exist_ok=True)
        with open(self.peer_log, "w") as log:
            self.zarp_peer = zarp_peer.zarp_peer(self.options.build, interface, 1, key_file, "--arrivals", "--dump",
                                                 self.dump, command_prefix=prefix, stdout=log)
        self.processes.append(self.zarp_peer)
        wait_up("zarp-peer", lambda: count(self.peer_log, r"^ready") > 0, self.zarp_peer, self.peer_log)

    @staticmethod
    def server_link(net):
        """(zarp-peer's interface, the prefix that runs it): zarp-peer binds
        an interface's own address, a link of its own (10.77.0.2, the
        device's end 10.77.0.1) in the device's network."""
        netns.veth(net, "zarp0", "zarp1", zarp_peer.DEVICE_ADDRESS, zarp_peer.SERVER_ADDRESS)
        return "zarp1", net

    def check(self):
        """The show's peers still run: the test cloud, nginx taking the
        uploads, zarp-peer."""
        check_running("the test cloud", self.test_cloud, self.cloud_log)
        check_running("nginx (uploads)", self.dav, self.dav_log)
        check_running("zarp-peer", self.zarp_peer, self.peer_log)

    def peer_command(self, text):
        tell(self.zarp_peer, text)

    def video_dump(self):
        """zarp-peer's dump of the device's video: stream 1 (Annex B access
        units), else the first video stream it kept; None before any."""
        dump = os.path.join(self.dump, "s1-1.bin")
        if os.path.isfile(dump) and os.path.getsize(dump) > 0:
            return dump
        found = sorted(glob.glob(os.path.join(self.dump, "s1-*.bin")))
        return found[0] if found else None

    def received(self):
        """The frames and bytes zarp-peer holds of the device's video."""
        dump = self.video_dump()
        sizes = lines(dump[:-len(".bin")] + ".len") if dump else []
        return len(sizes), sum(int(size) for size in sizes if size.isdigit())

    def first_arrival(self):
        """The monotonic time (as time.monotonic() reads it) the first
        bundle of the device's video came to zarp-peer, or None before it:
        zarp-peer's "arrival SEQUENCE CHANNEL NANOSECONDS ..." lines."""
        if self.first is None:
            for line in lines(self.peer_log):
                words = line.split()
                if words[:1] == ["arrival"] and len(words) >= 4 and words[2] == "0" and words[3].isdigit():
                    self.first = int(words[3]) / 1e9
                    break
        return self.first

    def uploaded_files(self):
        found = []
        for directory, _, names in os.walk(os.path.join(self.uploads, "c2c")):
            found += [os.path.join(directory, name) for name in names]
        return found

    def uploaded_size(self):
        """The bytes nginx holds of the clip's parts."""
        return sum(os.path.getsize(path) for path in self.uploaded_files())

    def stop(self):
        for process in self.processes:
            processes.stop(process)
        self.processes = []
