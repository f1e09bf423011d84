#!/usr/bin/python3
"""The cloud gateway with its co-processor cloud handler, wired as nubrix
wires them (lib/orvik/testing/gateway_harness.cpp), in the test sandbox:
the co-processor simulator on "/dev/copro_comms_app3" played through its
cloud-set/cloud-get commands, and the test cloud (platform/cloud) as the
cloud.

usage: cloud_gateway_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: pairing | services | forged-texts | direct | tally | storm

tally and storm add zarp-peer as the show's ZARP server (behind a veth
pair) and let the harness feed 1080p50 H.264 through the gateway as zentrel would.
"""
import base64
import contextlib
import json
import os
import signal
import subprocess
import time
import urllib.parse

import cases
from simdevice import certificates, copro, paths
from cases import check
from simdevice.cloud import record as cloud_record, test_cloud
from simdevice.lines import Lines
from simdevice.waits import eventually
from simdevice.zarp_peer import SERVER_ADDRESS, ZarpServer

SECRET = "s3cr3t-Qx7"
REGISTER_TOKEN = "reg-Tk-19"
ACCOUNT_TOKEN = "acct-Tk-42"
DEVICE_ID = "device-0042"
RTMP_URL = "rtmp://ingest.example/live/" + "rtmpStreamKey-998"
RTMP_KEY = "rtmpStreamKey-998"
SRT_URL = "srt://ingest.example:9000?passphrase=SrtPassphrase77"
SRT_KEY = "SrtPassphrase77"
SHOW_TOKEN = "show-token-Q7x"


def prepare(scratch):
    pki = certificates.test_pki(os.path.join(scratch, "pki"))
    certificates.cloud_hosts(scratch, ["device.qa.orvikcloud.com", "account.qa.orvikcloud.com",
                                       "show.qa.orvikcloud.com"])
    certificates.trust(scratch, pki)


def pairing_scenario():
    return {"timeout": 300, "rules": [
        {"endpoint": "device", "conn": 0, "on": "open",
         "do": [{"wait": 0.1}, {"send": {"type": "generated-secret", "secret": SECRET}},
                {"wait": 0.1},
                {"send": {"type": "register-to-account", "token": REGISTER_TOKEN, "deviceId": DEVICE_ID}}]},
        {"endpoint": "device", "on": "action:registertoaccount",
         "do": [{"send": {"type": "registered-to-account", "deviceId": DEVICE_ID, "token": ACCOUNT_TOKEN}}]},
    ]}


def words_of(line):
    text = line.split("words=")[1].split(" (")[0]
    return [int(word, 16) for word in text.split()]


def key_of(words):
    """The key of a pairing-data request (199, 201, 203)."""
    raw = b"".join(word.to_bytes(4, "little") for word in words[:6])
    kind, length = int.from_bytes(raw[0:2], "little"), int.from_bytes(raw[2:4], "little")
    return kind, raw[4:4 + length].decode()


def fields(answer):
    return dict(word.split("=", 1) for word in answer.split()[2:])


class Coprocessor:
    """Plays the co-processor's side of the cloud messages: the device
    information and a pairing store."""

    def __init__(self, simulator, store):
        self.simulator = simulator
        self.store = store  # key -> (percent-encoded data, length)
        self.pushes = []
        self.stores = []
        self.destinations = []
        self.video_formats = []
        self.tallies = []  # 212: red | green << 8 | enabled << 16
        self.talkback = []  # 214: (channel, subscribed, mic, listen, level)

    def serve_until(self, done, what):
        while not done():
            line = self.simulator.expect(lambda ln: ln.startswith("sent "), what)
            message_id = int(line.split(" id=")[1].split()[0])
            words = words_of(line)
            if message_id == 205:
                answer = self.simulator.command(
                    "cloud-set 206 zid=VX-0042 model=Branteq user_name=cam version=2.4.1 flags=1",
                    lambda ln: ln.startswith("answer 206"))
                check(fields(answer)["result"] == "0", "device information taken")
            elif message_id == 199:
                kind, key = key_of(words)
                if key in self.store:
                    data, length = self.store[key]
                    command = (f"cloud-set 200 found=1 kind={kind} key={key} key_length={len(key)} "
                               f"data={data} data_length={length}")
                else:
                    command = f"cloud-set 200 found=0 kind={kind} key={key} key_length={len(key)}"
                answer = self.simulator.command(command, lambda ln: ln.startswith("answer 200"))
                check(fields(answer)["result"] == "0", f"read answer for {key} taken")
            elif message_id == 201:
                kind, key = key_of(words)
                answer = fields(self.simulator.command(f"cloud-set 202 key={key} key_length={len(key)}",
                                                       lambda ln: ln.startswith("answer 202")))
                check(answer["result"] == "0" and answer["kind"] == str(kind), f"store of {key} fetched")
                self.store[key] = (answer["data"], int(answer["data_length"]))
                self.stores.append(key)
            elif message_id == 203:
                self.store.pop(key_of(words)[1], None)
            elif message_id == 197:
                self.pushes.append(words[1])
            elif message_id == 198:
                self.destinations.append(words[0])
            elif message_id == 210:
                self.video_formats.append(words[:4])
            elif message_id == 212:
                self.tallies.append(words[0] & 0xFFFFFF)
            elif message_id == 214:
                self.talkback.append(tuple((words[0] >> shift) & 0xFF for shift in (0, 8, 16, 24))
                                     + (words[1] & 0xFF,))

    def serve_pending(self):
        """Serves what nubrix has sent so far (a restart's device
        information and pairing reads, say) without waiting for more."""
        self.serve_until(lambda: not any(line.startswith("sent ") for line in self.simulator.pending()), "pending")

    def ask(self, command):
        """A cloud-set/cloud-get and the fields of its answer, while the
        messages nubrix sends meanwhile are served."""
        message_id = command.split()[1]
        return fields(self.simulator.command(command, lambda ln: ln.startswith(f"answer {message_id} ")))


def run_gateway(build, source, scratch, scenario, store, until_code, then=None, until=None, log_holder=None,
                harness_options=()):
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        harness = [paths.program(build, "orvik_gateway_harness"), "--env", "1"] + list(harness_options)
        cloud = pieces.enter_context(test_cloud(scratch, scenario, command=harness, stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT))
        log = Lines(cloud)
        if log_holder is not None:
            log_holder["log"] = log
            log_holder["cloud"] = cloud
        running = log.expect(lambda line: "harness: running pid=" in line, "harness running")
        pid = int(running.split("pid=")[1].split()[0])
        coprocessor = Coprocessor(simulator, store)
        try:
            coprocessor.serve_until(lambda: until_code in coprocessor.pushes, f"status push {until_code}")
            if until:
                coprocessor.serve_until(lambda: until(coprocessor), "the awaited messages")
            if then:
                then(coprocessor)
        except AssertionError:
            log.drain()
            print("\n".join(["harness output:"] + log.seen[-60:]), flush=True)
            for entry in cloud_record(scratch)[-15:]:
                print(entry, flush=True)
            raise
        finally:
            os.kill(pid, signal.SIGTERM)
            status = cloud.wait(60)
        log.drain()
        if log_holder is not None:
            log_holder["status"] = status
        return coprocessor, log.seen


def case_pairing(build, source, scratch):
    """From an empty co-processor store to ConnectedPaired, then again after a
    restart without pairing."""
    store = {}
    first, log = run_gateway(build, source, scratch, pairing_scenario(), store, 2)
    check(first.pushes[-1] == 2, "ConnectedPaired pushed as code 2")
    check(1 in first.pushes, "ConnectedUnpaired pushed as code 1 on the way")
    check(len(store) == 3, f"three values stored on the co-processor: {sorted(store)}")
    check(sorted(key for key in store) == sorted(set(first.stores)), "every store fetched")
    text = "\n".join(log)
    for secret in (SECRET, REGISTER_TOKEN, ACCOUNT_TOKEN):
        check(secret not in text, f"{secret} never logged")
    # The pairing data as it crossed to the co-processor and back.
    for key, (data, length) in store.items():
        raw = urllib.parse.unquote_to_bytes(data).decode("latin-1")
        check(len(raw) >= 8 and raw not in text and data not in text, f"data of {key} never logged")
    devices = [e for e in cloud_record(scratch) if e.get("event") == "handshake" and e.get("endpoint") == "device"]
    check(len(devices) == 1, "paired through the device endpoint once")

    second, _ = run_gateway(build, source, scratch, {"timeout": 300, "rules": []}, store, 2)
    check(second.pushes[-1] == 2, "ConnectedPaired again after the restart")
    check(not second.stores, "nothing stored anew")
    devices = [e for e in cloud_record(scratch) if e.get("event") == "handshake" and e.get("endpoint") == "device"]
    check(len(devices) == 1, "the restart went straight to the account endpoint")


def profile_tables():
    return {"profileLUT": {"P1": {"name": "Standard", "canAllowFrameRateConforming": False,
                                  "encoderProfileLUT": {"1080p29.97": "7", "1080i25": "8"}}},
            "encoderProfiles": {
                "7": {"bFrames": 2, "bitrate": 8000000, "CBR": True, "gopLength": 60, "videoCodec": "hevc",
                      "audioBitrate": 128000, "audioChannels": 2, "audioEncoding": "aac", "audioSample": 48000,
                      "bpp": 10, "colorSpace": "cs_420"},
                "8": {"bFrames": 0, "bitrate": 6000000, "CBR": False, "gopLength": 50, "videoCodec": "h264",
                      "audioBitrate": 96000, "audioChannels": 2, "audioEncoding": "aac", "audioSample": 44100,
                      "bpp": 8, "colorSpace": "cs_422"}}}


def service_config(service):
    config = profile_tables()
    config["services"] = {"svc": service}
    return {"type": "get-device-service-config-return", "deviceServiceConfig": config}


def account_context():
    return {"type": "connection-context-message", "firmwareUpdateStatus": "latest",
            "user": {"accountName": "Studio North"}, "userId": "user-5", "device": {"name": "Camera 1"}}


def streaming_scenario(kind, url, key):
    service = {"id": kind.lower() + "-1", "type": kind, "userReadableService": "Restream",
               "userReadableServiceDescription": "To the platform", "url": url, "key": key,
               "location": "ingest", "profileId": "P1"}
    return {"timeout": 300, "rules": [
        {"endpoint": "account", "conn": 0, "on": "open", "do": [{"send": account_context()}]},
        {"endpoint": "account", "on": "action:get-device-service-config", "do": [{"send": service_config(service)}]},
    ]}


def zarp_scenario():
    link = {"type": "link-to-show", "showId": "show-31", "deviceId": DEVICE_ID, "zarpID": 4242,
            "createdAt": 1.5e9, "token": SHOW_TOKEN, "name": "Camera 1", "slot": "A",
            "websocketUrl": "wss://show.qa.orvikcloud.com:443/qa"}
    zarp = service_config({"id": "zarp-1", "type": "ZARP", "userReadableService": "Live show",
                           "userReadableServiceDescription": "Streams to the show", "showClass": "Live",
                           "showClassName": "Main", "profileId": "P1", "recordingMode": "SingleRecording",
                           "zarp": {"customLatencyMS": 650}})
    inner = {"tally": {"enabled": True}, "talkback": {"talkbackConfig": {"enabled": False}},
             "receiving": {"enabled": True}}
    capabilities = {"type": "connection-context-message", "capabilities": json.dumps(inner)}
    return {"timeout": 300, "rules": [
        {"endpoint": "account", "conn": 0, "on": "open", "do": [{"send": account_context()}]},
        {"endpoint": "account", "on": "action:get-link", "do": [{"send": link}]},
        {"endpoint": "show", "on": "open", "do": [{"wait": 0.1}, {"send": capabilities}]},
        {"endpoint": "show", "on": "action:get-device-service-config", "do": [{"send": zarp}]},
    ]}


def check_streaming_service(coprocessor, code, url, key, log_lines, label):
    service = coprocessor.ask("cloud-get 196")
    check(service["status"] == "0", f"{label}: 196 answered")
    check(service["destination_code"] == str(code), f"{label}: destination code {code}: {service}")
    check(urllib.parse.unquote(service.get("stream_key", "")) == key, f"{label}: the key reaches the co-processor")
    check(urllib.parse.unquote(service.get("url", "")) == url, f"{label}: the URL reaches the co-processor")


def check_zarp_service(coprocessor):
    service = coprocessor.ask("cloud-get 196")
    check(service["destination_code"] == "4" and service["show_class"] == "1",
          f"ZARP live: destination code 4, show class Live: {service}")
    check(service["show_class_name"] == "Main", "ZARP live: the show's name")


def case_services(build, source, scratch):
    """RTMP, SRT and ZARP live services selected by the cloud: the destination
    pushes, the streaming service 196 (key and passphrase never logged), the
    account information and the codec messages 209/211 with answers 0, 1 and 2
    through the real cloud client."""
    store = {}
    run_gateway(build, source, scratch, pairing_scenario(), store, 2)

    def rtmp_queries(coprocessor):
        check_streaming_service(coprocessor, 2, RTMP_URL, RTMP_KEY, None, "RTMP")
        account = coprocessor.ask("cloud-get 207")
        check(account["status"] == "0" and account["nickname"] == "Studio%20North", f"account information: {account}")
        request = "width=1920 height=1080 fps_num=30000 fps_den=1001 destination=2"
        check(coprocessor.ask("cloud-set 209 " + request)["status"] == "0", "209 1080p29.97 accepted")
        coprocessor.serve_until(lambda: coprocessor.video_formats, "the video format 210")
        check(coprocessor.video_formats[-1] == [1920 | 1080 << 16, 30000 | 1001 << 16, 0, 2],
              f"210 carries the input and RTMP: {coprocessor.video_formats[-1]}")
        table = coprocessor.ask("cloud-set 211 " + request)
        check(table["status"] == "1" and table["count"] == "1", f"211 filled: {table}")
        check(table["bitrate"] == "8000" and table["gop"] == "60" and table["b_frames"] == "2",
              "211 bitrate, GOP and B-frames from the profile")
        check(table["codec"] == "2" and table["rate_control"] == "2" and table["bit_depth"] == "2",
              "211 HEVC, CBR, 10 bits")
        check(coprocessor.ask("cloud-set 211 width=1920 height=1080 fps_num=25 fps_den=1 interlaced=1 "
                              "destination=2")["status"] == "2", "211 interlaced refused with 2")
        check(coprocessor.ask("cloud-set 209 width=1921 height=1080 fps_num=25 fps_den=1 destination=2")["status"]
              == "1", "209 1921 x 1080 refused with 1")
        check(coprocessor.ask("cloud-set 211 width=1921 height=1080 fps_num=25 fps_den=1 destination=2")["status"]
              == "2", "211 1921 x 1080 refused with 2")

    rtmp, log = run_gateway(build, source, scratch, streaming_scenario("RTMP", RTMP_URL, RTMP_KEY), store, 2,
                            then=rtmp_queries, until=lambda c: 2 in c.destinations)
    check(rtmp.destinations[-1] == 2, "RTMP selected: destination 2")
    srt, srt_log = run_gateway(build, source, scratch, streaming_scenario("SRT", SRT_URL, SRT_KEY), store, 2,
                               then=lambda c: check_streaming_service(c, 2, SRT_URL, SRT_KEY, None, "SRT"),
                               until=lambda c: 2 in c.destinations)
    check(srt.destinations[-1] == 2, "SRT selected: destination 2, as RTMP")
    zarp, zarp_log = run_gateway(build, source, scratch, zarp_scenario(), store, 2,
                                 then=lambda c: check_zarp_service(c),
                                 until=lambda c: 4 in c.destinations)
    check(zarp.destinations[-1] == 4, "ZARP live selected: destination 4")
    text = "\n".join(log + srt_log + zarp_log)
    for secret in (RTMP_KEY, SRT_KEY, SHOW_TOKEN, ACCOUNT_TOKEN):
        check(secret not in text, f"{secret} never logged")


def forged(field):
    """A cloud text that tries to write log records of its own: a line that
    looks like another program's, a carriage return, a terminal escape and
    a bell."""
    return f"{field}\nFORGED-{field} <3>kormax: fake record\r\x1b[2J\x07FORGED-{field}-CR"


def case_forged_texts(build, source, scratch):
    """The cloud's account name, user id, device name and a service's name,
    description and location with line breaks, carriage returns, ESC, BEL and
    a syslog priority through the gateway, as the co-processor asks for the
    account and the service: no log record begins with the cloud's text and
    no raw control character reaches the log."""
    store = {}
    run_gateway(build, source, scratch, pairing_scenario(), store, 2)
    context = {"type": "connection-context-message", "firmwareUpdateStatus": "latest",
               "user": {"accountName": forged("ACCOUNT")}, "userId": forged("USER"),
               "device": {"name": forged("DEVICE")}}
    service = {"id": "rtmp-1", "type": "RTMP", "userReadableService": forged("SERVICE"),
               "userReadableServiceDescription": forged("DESCRIPTION"), "url": RTMP_URL, "key": RTMP_KEY,
               "location": forged("LOCATION"), "profileId": "P1"}
    scenario = {"timeout": 300, "rules": [
        {"endpoint": "account", "conn": 0, "on": "open", "do": [{"send": context}]},
        {"endpoint": "account", "on": "action:get-device-service-config", "do": [{"send": service_config(service)}]},
    ]}

    def queries(coprocessor):
        check(coprocessor.ask("cloud-get 196")["status"] == "0", "the streaming service 196 answered")
        account = coprocessor.ask("cloud-get 207")
        check(account["status"] == "0", f"the account information 207 answered: {account}")

    _, log = run_gateway(build, source, scratch, scenario, store, 2, then=queries,
                         until=lambda c: 2 in c.destinations)
    text = "\n".join(log)
    for field in ("ACCOUNT", "USER", "DEVICE", "SERVICE", "DESCRIPTION"):
        check(f"FORGED-{field}" in text, f"the {field.lower()} text is logged (escaped)")
    begun = [(log[i - 1] if i else "", line) for i, line in enumerate(log)
             if line.lstrip().startswith(("FORGED-", "<3>", "\x1b", "\x07"))]
    check(not begun, f"no log record begins with the cloud's text: {[line for _, line in begun[:3]]}")
    for before, line in begun[:5]:
        print(f"  {before!r}\n    then {line!r}", flush=True)
    raw = sorted({hex(ord(c)) for c in text if c in "\r\x1b\x07"})
    check(not raw, f"no raw control character reaches the log: {raw}")


def case_direct(build, source, scratch):
    """The co-processor switches the direct mode at run time: the client
    restarts ZARP in direct transmit, then direct receive, then back in the
    cloud; a repeated mode restarts nothing."""
    store = {}
    run_gateway(build, source, scratch, pairing_scenario(), store, 2)

    def switch(coprocessor, log):
        answers = []
        for mode in (1, 1, 2, 0):
            pushes = len(coprocessor.pushes)
            answer = coprocessor.ask(f"cloud-set 225 mode={mode}")
            answers.append((answer["result"], answer["mode"]))
            if mode == 1:
                service = coprocessor.ask("cloud-get 196")
                check(service["transmit_supported"] == "1" and service["monitor_supported"] == "0",
                      f"direct transmit: transmit 1, monitor 0 in 196: {service}")
        check(answers == [("1", "1"), ("1", "1"), ("1", "2"), ("1", "0")], f"225 answers the mode in force: {answers}")
        # Back in the cloud: connected and paired again.
        coprocessor.serve_until(lambda: 2 in coprocessor.pushes[pushes:], "ConnectedPaired after the cloud restart")
        log.expect(lambda line: "Connecting in ZARP Direct Local TX Mode" in line, "direct TX start")
        log.expect(lambda line: "Connecting in ZARP Direct Local RX Mode" in line, "direct RX start")

        def restarts():
            log.drain()
            return len([line for line in log.seen if "ZARP Direct Mode has changed" in line])
        eventually(lambda: restarts() >= 3, 10)
        time.sleep(0.2)
        check(restarts() == 3, f"three restarts for three changes: {restarts()}")

    holder = {}
    run_gateway(build, source, scratch, streaming_scenario("RTMP", RTMP_URL, RTMP_KEY), store, 2,
                then=lambda c: switch(c, holder["log"]), log_holder=holder)
    accounts = [e for e in cloud_record(scratch) if e.get("event") == "handshake" and e.get("endpoint") == "account"]
    check(len(accounts) >= 3, f"back in the cloud after the direct modes: {len(accounts)} account handshakes")


def zarp_key():
    """The show's ZARP key as the server list carries it (base64)."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    return "".join(alphabet[(i * 37 + 11) % 64] for i in range(1468))


def show_reply():
    """A show whose output format is what the harness feeds: 1080p50 H.264."""
    format_ = {"audioFormat": {"format": "aac", "sampleRate": "hz48000", "channels": 2},
               "videoFormat": {"format": "h264_420", "framerate": "fps50", "frameSize": "size_1080",
                               "scan": "progressive"}}
    format_["allowableInputFormats"] = [dict(format_)]
    return {"type": "show-return",
            "show": {"title": "Evening News", "showId": "show-31", "avpsOutputFormatId": "fmt-a",
                     "showPackageDescription": {"avpsOutputFormats": {"fmt-a": format_}}}}


def zarp_service(class_name):
    return service_config({"id": "zarp-1", "type": "ZARP", "userReadableService": "Live show",
                           "userReadableServiceDescription": "Streams to the show", "showClass": "Live",
                           "showClassName": class_name, "profileId": "P1", "recordingMode": "SingleRecording",
                           "zarp": {"customLatencyMS": 650}})


def live_show_scenario(storm=(), receiving=False):
    """The ZARP live chain up to a running server (zarp-peer): link,
    capabilities (tally and talkback on), service, show, devices, servers.
    storm: what the show pushes when the test signals the cloud; receiving:
    the device is a monitor of the show."""
    link = {"type": "link-to-show", "showId": "show-31", "deviceId": DEVICE_ID, "zarpID": 4242,
            "createdAt": 1.5e9, "token": SHOW_TOKEN, "name": "Camera 1", "slot": "A",
            "websocketUrl": "wss://show.qa.orvikcloud.com:443/qa"}
    # Receiving off: the device transmits (receiving on makes it a monitor).
    inner = {"tally": {"enabled": True}, "talkback": {"talkbackConfig": {"enabled": True}},
             "receiving": {"enabled": receiving}}
    capabilities = {"type": "connection-context-message", "capabilities": json.dumps(inner)}
    devices = {"type": "device-return", "devices": [{"deviceId": DEVICE_ID, "name": "Camera 1", "slot": "A"}]}
    servers = {"type": "server-return", "servers": [{"serverId": "srv-1", "ipv4": SERVER_ADDRESS, "state": "running",
                                                     "zarpEncryptionKeyBase64": zarp_key()}]}
    rules = [
        {"endpoint": "account", "conn": 0, "on": "open", "do": [{"send": account_context()}]},
        {"endpoint": "account", "on": "action:get-link", "do": [{"send": link}]},
        {"endpoint": "show", "on": "open", "do": [{"wait": 0.1}, {"send": capabilities}]},
        {"endpoint": "show", "conn": 0, "on": "action:get-device-service-config",
         "do": [{"send": zarp_service("Main")}]},
        {"endpoint": "show", "on": "action:show", "do": [{"send": show_reply()}]},
        {"endpoint": "show", "on": "action:devices", "do": [{"send": devices}]},
        {"endpoint": "show", "on": "action:servers", "do": [{"send": servers}]},
    ]
    # A show connection made again (after a service change restarted the
    # client) is told the service the show has now: the storm's last.
    latest = zarp_service(f"Storm-{len(storm) - 1}" if storm else "Main")
    rules += [{"endpoint": "show", "conn": conn, "on": "action:get-device-service-config", "do": [{"send": latest}]}
              for conn in range(1, 40)]
    if storm:
        rules.append({"endpoint": "show", "on": "signal", "do": [{"send": push} for push in storm]})
    return {"timeout": 600, "rules": rules}


def show_server(build, scratch):
    """zarp-peer as the show's ZARP server, with the show's key."""
    return ZarpServer(build, scratch, base64.b64decode(zarp_key()))


def make_video(scratch):
    video = os.path.join(scratch, "feed.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=50",
                    "-frames:v", "100", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
                    "-bf", "0", "-f", "h264", video], check=True)
    return video


def check_no_sanitizer_report(log, status):
    text = "\n".join(log)
    for report in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
        check(report not in text, f"no {report} report")
        if report in text:
            start = text.index(report)
            print(text[max(0, start - 200):start + 6000], flush=True)
    check(status == 0, f"the harness ended cleanly: status {status}")


def talkback_state(listen_level):
    """A talkback state for device 7: channels 0 and 1, subscribed to 1
    (may speak), programme listen on at gain 5000 of 9999."""
    return [{"t": 8, "m": {"a": 7, "c": {"0": {"n": "Crew"}, "1": {"n": "Director"}},
                           "s": {"7": {"l": True, "g": 5000, "c": [{"i": 1, "l": listen_level, "k": True}]}}}}]


def case_tally(build, source, scratch):
    """Tally and talkback from the show's ZARP server (zarp-peer) through the
    live gateway to the co-processor: a tally nested without end first,
    which is no tally; 212 once per tally change, 214 once per changed
    channel, and a 215 request from the co-processor reaching the server as
    a talkback request."""
    with contextlib.ExitStack() as pieces:
        store = {}
        run_gateway(build, source, scratch, pairing_scenario(), store, 2)
        video = make_video(scratch)
        server = pieces.enter_context(show_server(build, scratch))

        def exchange(coprocessor):
            coprocessor.serve_until(lambda: 4 in coprocessor.destinations, "ZARP live selected")
            server.lines.expect(lambda line: line == "connected", "the gateway's ZARP client at the server", 60)
            eventually(lambda: server.bundles() >= 50, 60)

            # A server that nests without end (200 KB): no tally, and the
            # gateway's receive thread lives to take the next.
            tallies = len(coprocessor.tallies)
            server.netio('[{"t":22,"m":' + "[" * 100000 + "]" * 100000 + "}]")

            # Tally: red and green, the same again (nothing), then green only.
            server.netio([{"t": 22, "m": {"t": 3}}])
            coprocessor.serve_until(lambda: len(coprocessor.tallies) > tallies, "tally 212")
            server.netio([{"t": 22, "m": {"t": 3}}])
            server.netio([{"t": 22, "m": {"t": 2}}])
            coprocessor.serve_until(lambda: len(coprocessor.tallies) > tallies + 1, "the second tally 212")
            check(coprocessor.tallies[tallies:] == [0x010101, 0x010100],
                  f"212: red+green then green alone, the repeat not sent: {coprocessor.tallies[tallies:]}")

            # Talkback state: every channel and the programme once, then only
            # the channel that changed.
            first = len(coprocessor.talkback)
            server.netio(talkback_state(0.25))
            coprocessor.serve_until(lambda: len(coprocessor.talkback) >= first + 3, "three 214")
            check(coprocessor.talkback[first:first + 3] == [(255, 0, 0, 1, 50), (0, 0, 0, 0, 0), (1, 1, 1, 1, 25)],
                  f"214 for the programme, channel 0 and the subscribed channel 1: {coprocessor.talkback[first:]}")
            server.netio(talkback_state(0.25))
            server.netio(talkback_state(0.75))
            coprocessor.serve_until(lambda: len(coprocessor.talkback) >= first + 4, "the fourth 214")
            check(coprocessor.talkback[first + 3] == (1, 1, 1, 1, 75),
                  f"only channel 1's new level, the repeat not sent: {coprocessor.talkback[first + 3:]}")

            # A talkback request from the co-processor reaches the server.
            answer = coprocessor.ask("cloud-set 215 channel=1 control=1 value=1")
            check(answer["result"] == "0", f"215 speak on channel 1 taken: {answer}")
            request = '[{"m":{"r":{"p":{"bv":true,"ch":1},"r":11}},"t":9}]'
            eventually(lambda: request in server.received_netio(), 20)
            check(request in server.received_netio(), f"the speak request at the server: {server.received_netio()}")

        holder = {}
        _, log = run_gateway(build, source, scratch, live_show_scenario(), store, 2, then=exchange,
                             log_holder=holder, harness_options=["--feed", video])
        server.stop()
        check_no_sanitizer_report(log, holder.get("status"))


def case_storm(build, source, scratch):
    """100 service changes pushed by the show back to back while video
    flows: the ZARP service and none by turns, each ZARP one with a show
    class name of its own. The first change restarts the client, whose
    closing show connection drops the pushes still unread; the connection
    made again is told the show's service now, the last one. The gateway
    ends on it with video flowing again, and the harness ends cleanly (under
    the sanitizers: no report, nothing leaked)."""
    with contextlib.ExitStack() as pieces:
        store = {}
        run_gateway(build, source, scratch, pairing_scenario(), store, 2)
        video = make_video(scratch)
        server = pieces.enter_context(show_server(build, scratch))
        rtmp = {"id": "rtmp-1", "type": "RTMP", "userReadableService": "Restream",
                "userReadableServiceDescription": "To the platform", "url": RTMP_URL, "key": RTMP_KEY,
                "location": "ingest", "profileId": "P1"}
        storm = [zarp_service(f"Storm-{i}") if i % 2 == 0 or i == 99 else service_config(rtmp) for i in range(100)]

        def push_storm(coprocessor):
            coprocessor.serve_until(lambda: 4 in coprocessor.destinations, "ZARP live selected")
            server.lines.expect(lambda line: line == "connected", "the gateway's ZARP client at the server", 60)
            eventually(lambda: server.bundles() >= 50, 60)
            os.kill(holder["cloud"].pid, signal.SIGUSR2)
            # The restarts the pushes cause settle after them.
            time.sleep(3)

            def settled():
                coprocessor.serve_pending()
                service = coprocessor.ask("cloud-get 196")
                return service["destination_code"] == "4" and service["show_class_name"] == "Storm-99"
            eventually(settled, 90)
            service = coprocessor.ask("cloud-get 196")
            check(service["destination_code"] == "4" and service["show_class_name"] == "Storm-99",
                  f"the last service wins: {service}")
            before = server.bundles()
            eventually(lambda: coprocessor.serve_pending() or server.bundles() >= before + 100, 60)
            check(server.bundles() >= before + 100, "video flows again after the storm")

        holder = {}
        _, log = run_gateway(build, source, scratch, live_show_scenario(storm), store, 2, then=push_storm,
                             log_holder=holder, harness_options=["--feed", video])
        server.stop()
        signals = [e for e in cloud_record(scratch) if e.get("event") == "signal"]
        check(len(signals) == 1, "the storm was signalled once")
        changes = len([line for line in log if "OrvikClient: Configure Service: " in line])
        print(f"service changes configured: {changes}", flush=True)
        check_no_sanitizer_report(log, holder.get("status"))
        text = "\n".join(log)
        for secret in (RTMP_KEY, SHOW_TOKEN):
            check(secret not in text, f"{secret} never logged")


CASES = {"pairing": case_pairing, "services": case_services, "forged-texts": case_forged_texts,
         "direct": case_direct, "tally": case_tally, "storm": case_storm}

if __name__ == "__main__":
    cases.main(CASES, __file__, prefix="cloud-gateway-", prepare={case: prepare for case in CASES})
