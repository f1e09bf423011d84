"""Free loopback ports, and what listens or waits on them. Starts nothing
and leaves nothing open.

A port is free when this returns; the caller binds it soon after (a peer,
a settings file that names it).
"""
import re
import socket
import subprocess


def free_port(kind=socket.SOCK_STREAM):
    """A TCP (or, with socket.SOCK_DGRAM, UDP) port of 127.0.0.1."""
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def listening(port, host="127.0.0.1"):
    """Whether something accepts TCP connections on the port."""
    with socket.socket() as sock:
        return sock.connect_ex((host, port)) == 0


def answers(port, command_prefix=()):
    """Whether something accepts TCP connections on the loopback's port,
    tried where `command_prefix` runs a command (another network)."""
    if not command_prefix:
        return listening(port)
    return subprocess.run(list(command_prefix) + ["bash", "-c", 'exec 3<>"/dev/tcp/127.0.0.1/$1"', "sh", str(port)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def udp_bound(port, command_prefix=()):
    """Whether a UDP socket is bound to the port (an SRT listener), seen
    where `command_prefix` runs a command."""
    done = subprocess.run(list(command_prefix) + ["ss", "-Hlun", f"sport = :{port}"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    return bool(done.stdout.strip())


def send_buffer_full(port):
    """Whether a TCP connection to the loopback's port has filled its send
    buffer so far that a writer waits (the kernel wakes it only once a third
    has gone): its peer has stopped reading and its window is shut."""
    done = subprocess.run(["ss", "-Htnm", "state", "established", f"dst = 127.0.0.1:{port}"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    return any(3 * int(queued) >= 2 * int(size)
               for size, queued in re.findall(r"skmem:\([^)]*?\btb(\d+),[^)]*?\bw(\d+)", done.stdout))
