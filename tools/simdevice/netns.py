"""Network namespaces for peers that need links of their own.

`NetNamespaces()` makes two named namespaces joined by a veth pair (a holds
.1, b .2, of a 10.79.x.0/24 of their own); `close()` deletes both, and their
links with them, as the end of its block does. With `attach`, namespace a
is a running process's network, named for the while (the device's, for a
peer of its own beyond a link); its name goes at the end, the network stays
and loses its end of the pair. When a step of the making fails, what it
made goes before the failure goes on. `veth(command_prefix, ...)` joins two
new interfaces in the network a command prefix enters (nsenter into the
device's network): they go when that network goes. `throttled(namespace,
link)` slows what a link of a namespace sends to a trickle while its block
runs: a sender on it blocks once its socket's buffer is full.
"""
import contextlib
import random
import subprocess


class NetNamespaces:
    def __init__(self, attach=None, links=None, addresses=None):
        """attach: the id of a process whose network becomes namespace a
        (named, not made: it stays when the name goes); links and
        addresses: a's and b's, when not the made-up ones."""
        # A case runs in a pid namespace of its own, so its pid is the same
        # in every case that runs beside it, while link and namespace names
        # are the machine's: a random tag keeps them apart.
        tag = f"{random.SystemRandom().randrange(16**6):06x}"
        self.a, self.b = f"nbxa{tag}", f"nbxb{tag}"
        self.link_a, self.link_b = links or (f"nbxva{tag}", f"nbxvb{tag}")
        net = 10 + int(tag, 16) % 200
        self.address_a, self.address_b = addresses or (f"10.79.{net}.1", f"10.79.{net}.2")
        self.made = []
        try:
            for ns, command in ((self.a, f"ip netns attach {self.a} {attach}" if attach else f"ip netns add {self.a}"),
                                (self.b, f"ip netns add {self.b}")):
                subprocess.run(command.split(), check=True)
                self.made.append(ns)
            # The pair is made in b, so that it never has the machine's own
            # network as a home, and goes with b.
            for command in (f"ip -n {self.b} link add {self.link_b} type veth peer name {self.link_a} netns {self.a}",
                            f"ip -n {self.a} addr add {self.address_a}/24 broadcast + dev {self.link_a}",
                            f"ip -n {self.b} addr add {self.address_b}/24 broadcast + dev {self.link_b}",
                            f"ip -n {self.a} link set {self.link_a} up", f"ip -n {self.b} link set {self.link_b} up",
                            f"ip -n {self.a} link set lo up", f"ip -n {self.b} link set lo up"):
                subprocess.run(command.split(), check=True)
        except BaseException:
            self.close()
            raise

    def close(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns])
        self.made = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def veth(command_prefix, first, second, first_address, second_address, prefix_length=24):
    """Two joined interfaces, up, with their addresses, in one network."""
    for command in (["ip", "link", "add", first, "type", "veth", "peer", "name", second],
                    ["ip", "addr", "add", f"{first_address}/{prefix_length}", "broadcast", "+", "dev", first],
                    ["ip", "addr", "add", f"{second_address}/{prefix_length}", "broadcast", "+", "dev", second],
                    ["ip", "link", "set", first, "up"], ["ip", "link", "set", second, "up"]):
        subprocess.run(list(command_prefix) + command, check=True)


@contextlib.contextmanager
def throttled(namespace, link, rate="100kbit"):
    """What `link` of `namespace` sends leaves at `rate`, the rest queued
    (up to a minute's worth) rather than dropped, so that a sender on it
    waits in its sends, as one on a congested uplink does; the link's own
    pace comes back at the end of the block."""
    subprocess.run(["tc", "-n", namespace, "qdisc", "add", "dev", link, "root", "tbf", "rate", rate, "burst", "4kb",
                    "latency", "60s"], check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "-n", namespace, "qdisc", "del", "dev", link, "root"])
