#!/usr/bin/python3
"""A stateful stand-in for NetworkManager's nmcli, for tests.

Usage: fake_nmcli.py STATE_DIR [nmcli arguments...]

STATE_DIR/state.json holds the devices, the stored profiles and the
networks in reach; every run appends its arguments as one JSON list to
STATE_DIR/argv.log. It answers the command forms that kormax uses, with
nmcli's terse output (":" and "\\" escaped with a backslash) and its exit
codes (0 success, 2 bad arguments, 4 activation failed, 10 not found).
"""
import fcntl
import json
import os
import sys

STATES = {20: "unavailable", 30: "disconnected", 70: "connecting (getting IP configuration)", 100: "connected"}


def esc(text):
    return text.replace("\\", "\\\\").replace(":", "\\:")


class Nmcli:
    def __init__(self, directory):
        self.path = os.path.join(directory, "state.json")
        with open(self.path) as f:
            self.state = json.load(f)
        self.out = []

    def save(self):
        with open(self.path + ".tmp", "w") as f:
            json.dump(self.state, f, indent=1)
        os.replace(self.path + ".tmp", self.path)

    def say(self, line):
        self.out.append(line)

    def fail(self, code, message):
        self.say(message)
        return code

    # --- helpers -----------------------------------------------------------
    def device(self, name):
        return self.state["devices"].get(name)

    def profile(self, name):
        return self.state["profiles"].get(name)

    def network(self, ssid):
        for net in self.state["networks"]:
            if net["ssid"] == ssid:
                return net
        return None

    def activate(self, name, secrets):
        prof = self.profile(name)
        if prof is None:
            return self.fail(10, "Error: unknown connection '%s'." % name)
        dev = self.device(prof.get("iface", ""))
        if dev is None or dev["state"] == 20:
            return self.fail(4, "Error: Connection activation failed: No suitable device found.")
        if prof["type"] == "802-11-wireless" and prof.get("mode", "infrastructure") == "infrastructure":
            net = self.network(prof["ssid"])
            if net is None:
                return self.fail(4, "Error: Connection activation failed: No network with SSID '%s' found."
                                 % prof["ssid"])
            if net.get("psk"):
                psk = secrets.get("802-11-wireless-security.psk", prof.get("psk"))
                if prof.get("key-mgmt") != "wpa-psk" or psk != net["psk"]:
                    return self.fail(4, "Error: Connection activation failed: Secrets were required, but not provided.")
                prof["psk"] = psk
            dev["address"], dev["gateway"] = net.get("address", "192.168.8.50/24"), net.get("gateway", "192.168.8.1")
        elif prof["type"] == "802-3-ethernet":
            if prof.get("method") == "manual":
                dev["address"], dev["gateway"] = prof["address"], prof["gateway"]
            else:
                dev["address"], dev["gateway"] = self.state.get("dhcp", ["192.168.50.20/24", "192.168.50.1"])
        else:
            dev["address"], dev["gateway"] = "10.42.0.1/24", ""
        dev["state"] = 100
        dev["connection"] = name
        self.say("Connection successfully activated "
                 "(D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/1)")
        return 0

    # --- commands ----------------------------------------------------------
    def run(self, args):
        if self.state.get("down"):
            return self.fail(8, "Error: NetworkManager is not running.")
        for key, answer in self.state.get("failures", {}).items():
            if " ".join(args).startswith(key):
                return self.fail(answer[0], answer[1])
        a = args
        if a == ["-w", "1", "--terse", "d", "status"]:
            for name, dev in self.state["devices"].items():
                self.say(":".join([esc(name), dev["type"], STATES.get(dev["state"], "unknown").split(" ")[0],
                                   esc(dev.get("connection") or "--")]))
            self.say("lo:loopback:unmanaged:--")
            return 0
        if a[:4] == ["-t", "-f", "GENERAL.STATE", "d"] and len(a) == 6 and a[4] == "show":
            dev = self.device(a[5])
            if dev is None:
                return self.fail(10, "Error: Device '%s' not found." % a[5])
            self.say("GENERAL.STATE:%d (%s)" % (dev["state"], STATES.get(dev["state"], "unknown")))
            return 0
        if a[:4] == ["-t", "-f", "GENERAL.CONNECTION", "d"] and len(a) == 6 and a[4] == "show":
            dev = self.device(a[5])
            if dev is None:
                return self.fail(10, "Error: Device '%s' not found." % a[5])
            self.say("GENERAL.CONNECTION:" + esc(dev.get("connection", "") if dev["state"] == 100 else ""))
            return 0
        if a[:4] == ["-w", "20", "d", "connect"] and len(a) == 5:
            for name, prof in self.state["profiles"].items():
                if prof.get("iface") == a[4]:
                    return self.activate(name, {})
            return self.fail(4, "Error: Connection activation failed: no profile")
        if a[:2] == ["d", "disconnect"] and len(a) == 3:
            dev = self.device(a[2])
            if dev is None:
                return self.fail(10, "Error: Device '%s' not found." % a[2])
            dev["state"], dev["connection"] = 30, ""
            self.say("Device '%s' successfully disconnected." % a[2])
            return 0
        if a[:4] == ["-w", "20", "c", "up"] and len(a) == 6 and a[4] == "ifname":
            for name, prof in self.state["profiles"].items():
                if prof.get("iface") == a[5]:
                    return self.activate(name, {})
            return self.fail(10, "Error: no profile for %s" % a[5])
        if a[:4] == ["-w", "20", "c", "up"] and len(a) in (5, 7):
            secrets = {}
            if len(a) == 7:
                if a[5] != "passwd-file":
                    return self.fail(2, "Error: invalid extra argument '%s'." % a[5])
                with open(a[6]) as f:
                    for line in f.read().splitlines():
                        key, _, value = line.partition(":")
                        secrets[key] = value
            return self.activate(a[4], secrets)
        if a[:2] == ["c", "delete"] and len(a) == 3:
            if a[2] not in self.state["profiles"]:
                return self.fail(10, "Error: unknown connection '%s'." % a[2])
            del self.state["profiles"][a[2]]
            self.say("Connection '%s' successfully deleted." % a[2])
            return 0
        if a == ["--terse", "-f", "ipv4,IP4", "c", "show", a[-1]] and len(a) == 6:
            prof = self.profile(a[5])
            if prof is None:
                return self.fail(10, "Error: %s - no such connection profile." % a[5])
            self.say("ipv4.method:" + prof.get("method", "auto"))
            self.say("ipv4.dns:" + esc(prof.get("dns", "")))
            for dev in self.state["devices"].values():
                if dev.get("connection") == a[5] and dev["state"] == 100:
                    self.say("IP4.ADDRESS[1]:" + dev["address"])
                    self.say("IP4.GATEWAY:" + dev.get("gateway", ""))
            return 0
        if a in (["-t", "c", "show"], ["--terse", "c", "show"]):
            for name, prof in self.state["profiles"].items():
                active = [d for d, dev in self.state["devices"].items() if dev.get("connection") == name]
                self.say(":".join([esc(name), "uuid-" + str(abs(hash(name)) %
                         10000), prof["type"], active[0] if active else ""]))
            return 0
        if a[:3] == ["--terse", "c", "show"] and len(a) == 4:
            prof = self.profile(a[3])
            if prof is None:
                return self.fail(10, "Error: %s - no such connection profile." % a[3])
            self.say("connection.id:" + esc(a[3]))
            self.say("connection.type:" + prof["type"])
            self.say("connection.interface-name:" + esc(prof.get("iface", "")))
            return 0
        if a[:2] == ["c", "mod"] and len(a) >= 5:
            prof = self.profile(a[2])
            if prof is None:
                return self.fail(10, "Error: unknown connection '%s'." % a[2])
            rest = a[3:]
            if len(rest) % 2:
                return self.fail(2, "Error: value for '%s' is missing." % rest[-1])
            for key, value in zip(rest[::2], rest[1::2]):
                key = key.lstrip("+")
                names = {"ipv4.method": "method", "ipv4.address": "address",
                         "ipv4.gateway": "gateway", "ipv4.dns": "dns"}
                prof[names.get(key, key)] = value
            return 0
        if a[:5] == ["--terse", "-f", "802-11-wireless", "c", "show"] and len(a) == 6:
            prof = self.profile(a[5])
            if prof is None:
                return self.fail(10, "Error: %s - no such connection profile." % a[5])
            self.say("802-11-wireless.ssid:" + esc(prof.get("ssid", "")))
            self.say("802-11-wireless.mode:" + prof.get("mode", "infrastructure"))
            return 0
        if a == ["--terse", "d", "wifi", "show-password"]:
            for dev in self.state["devices"].values():
                if dev["type"] == "wifi" and dev["state"] == 100:
                    prof = self.profile(dev["connection"]) or {}
                    self.say("SSID: " + prof.get("ssid", ""))
                    self.say("Password: " + prof.get("psk", ""))
                    return 0
            return self.fail(10, "Error: No Wi-Fi device found.")
        if (a[:5] == ["--terse", "--escape", "no", "-f", "SECURITY,FREQ,SIGNAL,BARS,SSID"]
                and a[5:9] == ["d", "wifi", "list", "--rescan"]):
            for net in self.state["networks"]:
                if net.get("hidden"):
                    continue
                self.say(":".join([net.get("security", ""), net.get("freq", "2437 MHz"), str(net.get("signal", 50)),
                                   net.get("bars", "▂▄__"), net["ssid"]]))
            return 0
        if (a[:6] == ["-w", "20", "d", "wifi", "hotspot", "ifname"] and len(a) == 11 and a[7] == "ssid"
                and a[9] == "password"):
            self.state["profiles"]["Hotspot"] = {"type": "802-11-wireless",
                                                 "iface": a[6], "ssid": a[8], "mode": "ap", "psk": a[10]}
            return self.activate("Hotspot", {})
        if (a[:8] == ["c", "add", "type", "wifi", "wifi.hidden", "yes", "con-name", a[7] if len(a) > 7 else ""]
                and len(a) >= 12):
            if a[8] != "ifname" or a[10] != "ssid":
                return self.fail(2, "Error: invalid arguments")
            prof = {"type": "802-11-wireless", "iface": a[9], "ssid": a[11], "mode": "infrastructure"}
            rest = a[12:]
            for key, value in zip(rest[::2], rest[1::2]):
                prof[key.replace("wifi-sec.", "")] = value
            self.state["profiles"][a[7]] = prof
            self.say("Connection '%s' successfully added." % a[7])
            return 0
        if a == ["-t", "-e", "no", "-f", "type,name", "c", "show"]:
            for name, prof in self.state["profiles"].items():
                self.say(prof["type"] + ":" + name)
            return 0
        return self.fail(2, "Error: argument not understood: %s" % " ".join(a))


def main():
    directory, args = sys.argv[1], sys.argv[2:]
    # One run at a time: the program runs nmcli from several threads.
    lock = open(os.path.join(directory, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    with open(os.path.join(directory, "argv.log"), "a") as log:
        log.write(json.dumps(args) + "\n")
    nmcli = Nmcli(directory)
    code = nmcli.run(args)
    nmcli.save()
    text = "\n".join(nmcli.out)
    if text:
        (sys.stdout if code == 0 else sys.stderr).write(text + "\n")
    sys.exit(code)


if __name__ == "__main__":
    main()
