"""Free loopback ports. Starts nothing and leaves nothing open.

A port is free when this returns; the caller binds it soon after (a peer,
a settings file that names it).
"""
import socket


def free_port(kind=socket.SOCK_STREAM):
    """A TCP (or, with socket.SOCK_DGRAM, UDP) port of 127.0.0.1."""
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def listening(port, host="127.0.0.1"):
    """Whether something accepts TCP connections on the port."""
    with socket.socket() as sock:
        return sock.connect_ex((host, port)) == 0
