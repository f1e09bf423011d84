#!/usr/bin/python3
"""The cloud gateway with its co-processor cloud handler, wired as nubrix
wires them (lib/orvik/testing/gateway_harness.cpp), in the test sandbox:
the co-processor simulator on "/dev/copro_comms_app3" played through its
cloud-set/cloud-get commands, and the test cloud (platform/cloud) as the
cloud.

usage: cloud_gateway_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: pairing
"""
import json
import os
import signal
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandboxed_cases  # noqa: E402
from sandboxed_cases import check  # noqa: E402
from zentrel_system_test import Lines  # noqa: E402

SECRET = "s3cr3t-Qx7"
REGISTER_TOKEN = "reg-Tk-19"
ACCOUNT_TOKEN = "acct-Tk-42"
DEVICE_ID = "device-0042"


def prepare(scratch):
    source = os.environ.get("VELTRA_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "../.."))
    subprocess.run([os.path.join(source, "platform/cloud/make_test_pki.sh"), os.path.join(scratch, "pki")],
                   check=True, capture_output=True)
    with open(os.path.join(scratch, "etc-hosts"), "w") as hosts:
        hosts.write("127.0.0.1 localhost\n127.0.0.1 device.qa.orvikcloud.com account.qa.orvikcloud.com "
                    "show.qa.orvikcloud.com uploads.orvikcloud-storage.com\n")
    subprocess.run(["cp", os.path.join(scratch, "pki/ca-certificates.crt"),
                    os.path.join(scratch, "ca-certificates.crt")], check=True)


def pairing_scenario():
    return {"timeout": 60, "rules": [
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

    def serve_until(self, done, what):
        while not done():
            line = self.simulator.expect(lambda l: l.startswith("sent "), what)
            message_id = int(line.split(" id=")[1].split()[0])
            words = words_of(line)
            if message_id == 205:
                answer = self.simulator.command(
                    "cloud-set 206 zid=VX-0042 model=Branteq user_name=cam version=2.4.1 flags=1",
                    lambda l: l.startswith("answer 206"))
                check(fields(answer)["result"] == "0", "device information taken")
            elif message_id == 199:
                kind, key = key_of(words)
                if key in self.store:
                    data, length = self.store[key]
                    command = (f"cloud-set 200 found=1 kind={kind} key={key} key_length={len(key)} "
                               f"data={data} data_length={length}")
                else:
                    command = f"cloud-set 200 found=0 kind={kind} key={key} key_length={len(key)}"
                answer = self.simulator.command(command, lambda l: l.startswith("answer 200"))
                check(fields(answer)["result"] == "0", f"read answer for {key} taken")
            elif message_id == 201:
                kind, key = key_of(words)
                answer = fields(self.simulator.command(f"cloud-set 202 key={key} key_length={len(key)}",
                                                       lambda l: l.startswith("answer 202")))
                check(answer["result"] == "0" and answer["kind"] == str(kind), f"store of {key} fetched")
                self.store[key] = (answer["data"], int(answer["data_length"]))
                self.stores.append(key)
            elif message_id == 203:
                self.store.pop(key_of(words)[1], None)
            elif message_id == 197:
                self.pushes.append(words[1])


def run_gateway(build, source, scratch, scenario, store, until_code):
    sys.path.insert(0, os.path.join(source, "platform/copro"))
    from copro_sim_sandbox_test import Simulator
    simulator = Simulator(os.path.join(build, "platform/copro/copro-sim"), "/dev", "copro_comms_app3")
    simulator.expect(lambda line: line.startswith("ready "), "ready")
    with open(os.path.join(scratch, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    cloud = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(source, "platform/cloud/test_cloud.py"),
         "--cert", os.path.join(scratch, "pki/server.pem"), "--key", os.path.join(scratch, "pki/server.key"),
         "--scenario", os.path.join(scratch, "scenario.json"), "--record", os.path.join(scratch, "record.jsonl"),
         "--storage", os.path.join(scratch, "storage"), "--",
         os.path.join(build, "lib/orvik/orvik_gateway_harness"), "--env", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = Lines(cloud)
    running = log.expect(lambda line: "harness: running pid=" in line, "harness running")
    pid = int(running.split("pid=")[1].split()[0])
    coprocessor = Coprocessor(simulator, store)
    try:
        coprocessor.serve_until(lambda: until_code in coprocessor.pushes, f"status push {until_code}")
    finally:
        os.kill(pid, signal.SIGTERM)
        cloud.wait(30)
        simulator.process.stdin.write("quit\n")
        simulator.process.stdin.flush()
        simulator.process.wait(10)
    log.drain()
    return coprocessor, log.seen


def record(scratch):
    with open(os.path.join(scratch, "record.jsonl")) as f:
        return [json.loads(line) for line in f]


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
    for secret in (REGISTER_TOKEN, ACCOUNT_TOKEN):
        check(secret not in text, f"{secret} never logged")
    # The pairing data as it crossed to the co-processor and back.
    for key, (data, length) in store.items():
        raw = urllib.parse.unquote_to_bytes(data).decode("latin-1")
        check(len(raw) >= 8 and raw not in text and data not in text, f"data of {key} never logged")
    devices = [e for e in record(scratch) if e.get("event") == "handshake" and e.get("endpoint") == "device"]
    check(len(devices) == 1, "paired through the device endpoint once")

    second, _ = run_gateway(build, source, scratch, {"timeout": 60, "rules": []}, store, 2)
    check(second.pushes[-1] == 2, "ConnectedPaired again after the restart")
    check(not second.stores, "nothing stored anew")
    devices = [e for e in record(scratch) if e.get("event") == "handshake" and e.get("endpoint") == "device"]
    check(len(devices) == 1, "the restart went straight to the account endpoint")


CASES = {"pairing": case_pairing}

if __name__ == "__main__":
    sandboxed_cases.main(CASES, __file__, prefix="cloud-gateway-", prepare={"pairing": prepare})
