#!/usr/bin/python3
"""A stand-in for nubrix's control socket, for tests of its peers: it listens
on "<run dir>/nubrix_socket", accepts the service protocol's status requests
without answering (as nubrix does), and answers every RTMP information
request (interface 13) with the destination given on its command line. It
prints one line per event on standard output:

    ready <path>
    connected <n>
    datagram <n> <hex bytes>
    answered <n>
    closed <n>

usage: nubrix_standin.py --pb-dir DIR [--run-dir /var/run/veltra]
                         [--url URL] [--key KEY]

The message classes come from protoc's Python output of the project's
orvik_ipc_interface.proto, found in --pb-dir.
"""
import argparse
import os
import select
import signal
import socket
import sys


def say(line):
    print(line, flush=True)


def read_varint(data, at=0):
    value, shift = 0, 0
    while at < len(data):
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if not byte & 0x80:
            return value, at
        shift += 7
    return None, at


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pb-dir", required=True)
    parser.add_argument("--run-dir", default="/var/run/veltra")
    parser.add_argument("--url", default="")
    parser.add_argument("--key", default="")
    args = parser.parse_args()
    sys.path.insert(0, args.pb_dir)
    import orvik_ipc_interface_pb2 as ipc

    os.makedirs(args.run_dir, mode=0o755, exist_ok=True)
    path = os.path.join(args.run_dir, "nubrix_socket")
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(8)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say(f"ready {path}")

    answer = ipc.OrvikIPCMessagesToClient()
    answer.rtmpInfo.url = args.url
    answer.rtmpInfo.key = args.key
    answer_bytes = bytes([13]) + answer.SerializeToString()

    connections = {}
    count = 0
    try:
        while True:
            ready, _, _ = select.select([listener] + list(connections), [], [])
            for sock in ready:
                if sock is listener:
                    conn, _ = listener.accept()
                    connections[conn] = count
                    say(f"connected {count}")
                    count += 1
                    continue
                number = connections[sock]
                try:
                    data = sock.recv(65536)
                except ConnectionResetError:
                    data = b""
                if not data:
                    say(f"closed {number}")
                    del connections[sock]
                    sock.close()
                    continue
                say(f"datagram {number} {data.hex()}")
                interface, at = read_varint(data)
                if interface != 13:
                    continue
                request = ipc.OrvikIPCMessages()
                request.ParseFromString(data[at:])
                if request.WhichOneof("body") == "rtmpInfoRequest":
                    sock.send(answer_bytes)
                    say(f"answered {number}")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
