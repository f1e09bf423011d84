#!/usr/bin/python3
"""A minimal NTP server for tests: answers every client request on the
given address with this machine's clock shifted by a fixed offset, so that
`ntpdate -q` against it reports that offset. Prints "ready" once bound."""
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def timestamp(seconds):
    whole = int(seconds)
    return struct.pack("!II", whole + NTP_EPOCH, int((seconds - whole) * (1 << 32)) & 0xFFFFFFFF)


def main():
    host, port, offset = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(1024)
        if len(data) < 48:
            continue
        received = time.time() + offset
        version = (data[0] >> 3) & 7
        header = struct.pack("!BBbb", (version << 3) | 4, 2, 4, -20)
        root = struct.pack("!II", 0x00000100, 0x00000100) + b"LOCL"
        answer = (header + root + timestamp(received - 1)
                  + data[40:48] + timestamp(received) + timestamp(time.time() + offset))
        sock.sendto(answer, peer)


if __name__ == "__main__":
    main()
