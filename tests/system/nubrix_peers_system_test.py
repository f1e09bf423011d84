#!/usr/bin/python3
"""The real nubrix and the peers of its interfaces 12 to 15, in the test
sandbox with the co-processor simulator (copro-sim).

usage: nubrix_peers_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: direct | peers | shrinking-video | shrinking-upload | huge-frames | reconnects

direct: two nubrix in network namespaces of their own, one in direct
transmit mode fed by the real zentrel (stream_tx_zarp), the other in direct
receive mode (with its own run directory and co-processor channel) handing
the monitor feed to a peer written here; ffprobe reads what arrived. The
monitor peer vanishes mid-stream and a new one takes over; then
zarp-flat-peer transmits talkback audio, which reaches a talkback peer.

peers: honest, lying and vanishing peers on interfaces 12 to 15: nubrix
keeps serving the others, frees what a vanished peer held and takes new
peers.

shrinking-video, shrinking-upload: a peer that truncates its video or
progressive-upload buffers after sending them, while nubrix still reads
them.

huge-frames: frames whose length is 2^32-1 in a sparse 4 GiB buffer, sealed
and not, on the video, audio and upload roads: each is dropped unread while
an honest peer goes on being answered, and nubrix's memory stays flat.

reconnects: a peer that connects 2,000 times, each time sending a datagram
too long for the socket, a ZARP hello and two refused frames, and leaving
without reading its answer: nubrix's lines (at --verbose) stay under 60 a
minute, and it serves an honest peer afterwards.
"""
import array
import collections
import contextlib
import fcntl
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time

import cases
from simdevice import copro, gst, paths, probe, programs
from cases import check, step
from simdevice.netns import NetNamespaces
from simdevice.processes import open_descriptors, quit, resident_kb, stop_timed as stop_nubrix
from simdevice.waits import TIMEOUT, eventually
from simdevice.zarp_flat_peer import zarp_flat_peer
from nubrix_system_test import ask, connect, read_file

ZARP, RTMP, TALKBACK, UPLOAD = 12, 13, 14, 15


def ipc_classes(build):
    sys.path.insert(0, paths.program(build, "nubrix-pb"))
    import orvik_ipc_interface_pb2
    return orvik_ipc_interface_pb2


class Peer:
    """One connection to a nubrix control socket speaking the peer IPC:
    every datagram it receives is kept as (interface, message, descriptors)
    in arrival order; buffer contents are read at once and the descriptors
    closed, so that nothing of nubrix's stays open here."""

    def __init__(self, ipc, path=None):
        self.ipc = ipc
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path or "/var/run/veltra/nubrix_socket")
        self.queue = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            fds = array.array("i")
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(8 * fds.itemsize))
            except OSError:
                return
            if not data:
                return
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(payload[:len(payload) - (len(payload) % fds.itemsize)])
            message = self.ipc.OrvikIPCMessagesToClient()
            message.ParseFromString(data[1:])
            buffers = []
            for fd in fds:
                size = os.fstat(fd).st_size
                buffers.append((size, os.pread(fd, size, 0)))
                os.close(fd)
            self.queue.put((data[0], message, buffers))

    def send(self, interface, fill, fds=(), tail=b""):
        message = self.ipc.OrvikIPCMessages()
        fill(message)
        datagram = bytes([interface]) + message.SerializeToString() + tail
        if fds:
            socket.send_fds(self.sock, [datagram], list(fds))
        else:
            self.sock.send(datagram)

    def expect(self, predicate, what, timeout=TIMEOUT, fresh=False):
        """The first message that matches; with fresh, only one that has
        not arrived yet."""
        for item in [] if fresh else self.seen:
            if predicate(item):
                return item
        end = time.monotonic() + timeout
        while True:
            try:
                item = self.queue.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError(
                    f"no message {what}; seen: {[(i, m.WhichOneof('body')) for i, m, _ in self.seen[-10:]]}")
            self.seen.append(item)
            if predicate(item):
                return item

    def drain(self, quiet=1.0, limit=30):
        """Everything that arrives until no media came for `quiet` seconds
        (the streaming status goes on every second), or for `limit`."""
        end = time.monotonic() + limit
        last_media = time.monotonic()
        while time.monotonic() < min(end, last_media + quiet):
            try:
                item = self.queue.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(item)
            if item[1].WhichOneof("body") != "streamingStatus":
                last_media = time.monotonic()
        return self.seen

    def of(self, body):
        return [(m, b) for _, m, b in self.seen if m.WhichOneof("body") == body]

    def close(self):
        # The reader thread's recvmsg holds the socket open past a bare
        # close: the shutdown ends it, and nubrix sees the peer gone.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(TIMEOUT)


def is_status(interface):
    return lambda item: item[0] == interface and item[1].WhichOneof("body") == "connectionStatus"


def hello_zarp(peer):
    """A receiving zentrel's first word: the multi-mono layout."""
    peer.send(ZARP, lambda m: m.audioExpectedChannels.SetInParent())
    return peer.expect(is_status(ZARP), "the ZARP handler's connection status")


def hello_talkback(peer):
    peer.send(TALKBACK, lambda m: setattr(m.onTalkbackEnabled, "enabled", True))
    return peer.expect(is_status(TALKBACK), "the talkback handler's connection status")


def memfd_with(data):
    fd = os.memfd_create("frame", os.MFD_CLOEXEC)
    os.write(fd, data)
    return fd


def adts_frames(path):
    with open(path, "rb") as file:
        data = file.read()
    frames, at = [], 0
    while at + 7 <= len(data) and data[at] == 0xFF and data[at + 1] & 0xF0 == 0xF0:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if length < 7:
            break
        frames.append(data[at:at + length])
        at += length
    return frames


def announce_device(simulator):
    """The client connects once the co-processor has told it the device."""
    simulator.expect(lambda line: line.startswith("sent ") and " id=205 " in line, "the device-info request")
    simulator.command("cloud-set 206 zid=VX-0042 model=Branteq user_name=cam version=2.4.1 flags=1",
                      lambda line: line.startswith("answer 206"))


class Receiver:
    """nubrix in direct receive mode in network namespace `netns`, with a
    private run directory and the co-processor channel of its own simulator
    at the device path; its control socket is reached through its root."""

    def __init__(self, build, work, netns, link, transmitter, channel_dir):
        setup = ("mkdir -p /var/run/veltra && mount -t tmpfs -o mode=0755 tmpfs /var/run/veltra"
                 f" && mount --bind {channel_dir}/copro_comms_app3 /dev/copro_comms_app3 && exec \"$0\" \"$@\"")
        self.process, self.out = programs.nubrix(
            build, work, "--zarp-local-rx", "--zarp-iface", link, "--zarp-ipaddr", transmitter,
            command_prefix=["ip", "netns", "exec", netns, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                            setup])
        # Absolute symbolic links (/var/run) would resolve in this namespace:
        # the real path is walked from the receiver's root.
        self.socket = f"/proc/{self.process.pid}/root" + os.path.realpath("/var/run/veltra") + "/nubrix_socket"

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.process.__exit__(*failure)


def frame_sizes_match(items):
    """Every buffer holds exactly the bytes its message names."""
    return all(len(buffers) == 1 and buffers[0][0] == message_size(m) for m, buffers in items)


def message_size(message):
    return getattr(message, message.WhichOneof("body")).size


def write_video(items, path):
    with open(path, "wb") as file:
        for _, buffers in items:
            file.write(buffers[0][1])


def case_direct(build, source, scratch):
    ipc = ipc_classes(build)
    channel_dir = os.path.join(scratch, "receiver-dev")
    os.makedirs(channel_dir)
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    with contextlib.ExitStack() as pieces:
        transmit_sim = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        receive_sim = pieces.enter_context(copro.simulator(build, "copro_comms_app3", directory=channel_dir))
        pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        ns = pieces.enter_context(NetNamespaces())
        receiver = pieces.enter_context(Receiver(build, work, ns.b, ns.link_b, ns.address_a, channel_dir))
        announce_device(receive_sim)
        first = Peer(ipc, receiver.socket)
        status = hello_zarp(first)
        check(not status[1].connectionStatus.connected, "the receiver's monitor peer is told: not connected yet")
        talkback = Peer(ipc, receiver.socket)
        hello_talkback(talkback)

        transmitter, transmitter_out = pieces.enter_context(programs.nubrix(
            build, work, "--zarp-local-tx", "--zarp-iface", ns.link_a, "--zarp-ipaddr", ns.address_b,
            command_prefix=["ip", "netns", "exec", ns.a]))
        announce_device(transmit_sim)
        first.expect(lambda item: is_status(ZARP)(item) and item[1].connectionStatus.connected,
                     "the direct link up, told to the monitor peer", timeout=TIMEOUT)
        step("the receiver tells its monitor peer when the transmitter's link is up")

        zentrel, zentrel_out = pieces.enter_context(programs.start(
            build, "zentrel", "--verbose", "--type=stream_tx_zarp", "--fakesrc", "--h264", "--count=300", cwd=work,
            env=gst.plugin_env(build)))
        # The first monitor peer takes part of the stream and vanishes.
        # The bounds here only end a hang: zentrel encodes 1080p with x264,
        # which a loaded machine may make many times slower than real time.
        first.expect(lambda item: len(first.of("monitorVideoReceive")) >= 60, "60 monitor frames", timeout=600)
        first.close()
        second = Peer(ipc, receiver.socket)
        hello_zarp(second)
        try:
            status = zentrel.wait(600)
        except subprocess.TimeoutExpired:
            status = None
        log = zentrel_out.drain()
        check(status == 0, f"zentrel sends its 300 frames through the transmitter and ends with 0 ({status})"
              + ("" if status == 0 else "; last lines:\n" + "\n".join(log.split("\n")[-30:])))
        # On a loaded machine the transmitter's valve may still be releasing.
        second.drain(5.0, limit=60)
        first.drain(0.1)

        for label, peer in (("first", first), ("second", second)):
            videos = peer.of("monitorVideoReceive")
            check(frame_sizes_match(videos), f"{label} peer: every monitor video buffer is its message's size")
            path = os.path.join(scratch, f"{label}.h264")
            write_video(videos, path)
            check(len(videos) > 0, f"{label} peer: {len(videos)} monitor video frames")
        videos = second.of("monitorVideoReceive")
        # The transport may lose frames on a loaded machine; most arrive.
        check(len(first.of("monitorVideoReceive")) + len(videos) >= 150,
              f"together the two monitor peers got most of the 300 frames ({len(first.of('monitorVideoReceive'))}"
              f" + {len(videos)})")
        info = probe.fields(os.path.join(scratch, "second.h264"), "stream=codec_name,width,height,nb_read_frames",
                            count_frames=True)
        check(info.get("codec_name") == "h264" and info.get("width") == "1920" and info.get("height") == "1080"
              and int(info.get("nb_read_frames", "0")) >= 30,
              f"the second peer's monitor video probes as H.264 1920x1080 ({info})")
        check(all(m.monitorVideoReceive.isConnected for m, _ in videos), "each frame marked connected")
        audio = second.of("monitorAudioReceive")
        channels = sorted({m.monitorAudioReceive.channel for m, _ in audio})
        check(frame_sizes_match(audio) and channels == [0, 1],
              f"monitor audio arrives on channels 0 and 1, each buffer its message's size ({channels}, {len(audio)})")
        path = os.path.join(scratch, "monitor0.aac")
        with open(path, "wb") as file:
            for m, buffers in audio:
                if m.monitorAudioReceive.channel == 0:
                    file.write(buffers[0][1])
        info = probe.fields(path, "stream=codec_name,sample_rate,nb_read_frames", count_frames=True)
        check(info.get("codec_name") == "aac" and info.get("sample_rate") == "48000"
              and int(info.get("nb_read_frames", "0")) > 200,
              f"monitor audio channel 0 probes as AAC 48 kHz with its ADTS headers ({info})")
        receiver_log = receiver.out.drain()
        check("Could not allocate buffer" not in receiver_log and "Failed to map" not in receiver_log,
              "every monitor buffer was allocated and mapped")

        # The receiver's link may have been down and up before: its first
        # time sync goes before the transmitter is there to answer, and when
        # that sync fails the link is down until the next one. Only a "down"
        # told after the stop is the transmitter's.
        second.drain(0.1)
        status, took = stop_nubrix(transmitter)
        check(status == 0, f"Ctrl-C ends the transmitter, status {status} after {took:.2f} s")
        # The receiver takes a new sender once its watchdog has given up the
        # transmitter's link; a talkback sent before that is not its peer's.
        second.expect(lambda item: is_status(ZARP)(item) and not item[1].connectionStatus.connected,
                      "the direct link down, told to the monitor peer", timeout=TIMEOUT, fresh=True)
        step("the receiver tells its monitor peer when the transmitter's link is lost")
        try:
            case_direct_talkback(build, ns, second, talkback, scratch)
        except AssertionError:
            print("the receiver's last lines:\n" + "\n".join(receiver.out.drain().split("\n")[-80:]))
            raise
        status, took = stop_nubrix(receiver.process)
        check(status == 0, f"Ctrl-C ends the receiver, status {status} after {took:.2f} s")
        if os.environ.get("NUBRIX_TEST_LOG"):
            print(receiver.out.drain())


def case_direct_talkback(build, ns, monitor, talkback, scratch):
    """zarp-flat-peer in the transmitter's place sends talkback audio: the
    receiver hands every frame, with its ADTS header, to the talkback
    peer. The receiver takes the new sender's link at its watchdog's next
    round, which may come after the last frame was sent: it holds what came
    before and hands it over once the link is up (the monitor peer is told)."""
    tone = os.path.join(scratch, "talkback.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                    "-i", "sine=frequency=700:sample_rate=48000:duration=3",
                    "-ac", "2", "-c:a", "aac", "-f", "adts", tone], check=True)
    frames = adts_frames(tone)
    with zarp_flat_peer(build, ns.link_a, ns.address_b, "--talkback", tone, "--fps", "46.875",
                        command_prefix=["ip", "netns", "exec", ns.a], ready=False) as sender:
        sender.lines.expect(lambda line: line.startswith("talkback sent "), "the talkback sent", timeout=60)
        monitor.expect(lambda item: is_status(ZARP)(item) and item[1].connectionStatus.connected,
                       "the link to zarp-flat-peer up, told to the monitor peer", timeout=TIMEOUT, fresh=True)
        talkback.drain(2.0)
        quit(sender)
    received = talkback.of("onTalkbackReceive")
    check(len(received) >= len(frames) * 8 // 10 and frame_sizes_match(received),
          f"talkback frames reach the talkback peer, each buffer its message's size ({len(received)} of {len(frames)})")
    path = os.path.join(scratch, "talkback-received.aac")
    with open(path, "wb") as file:
        for _, buffers in received:
            file.write(buffers[0][1])
    info = probe.fields(path, "stream=codec_name,sample_rate,nb_read_frames", count_frames=True)
    check(info.get("codec_name") == "aac" and info.get("sample_rate") == "48000"
          and int(info.get("nb_read_frames", "0")) >= len(frames) * 8 // 10,
          f"the talkback peer's audio probes as AAC 48 kHz ({info})")
    check(all(m.onTalkbackReceive.isConnected for m, _ in received), "each talkback frame marked connected")


def rtmp_answered(peer):
    """Whether an RTMP information request on the connection is answered."""
    peer.send(RTMP, rtmp_request)
    try:
        peer.expect(lambda item: item[1].WhichOneof("body") == "rtmpInfo", "the RTMP answer", fresh=True)
        return True
    except AssertionError:
        return False


def video_frame(offset, length, inline=b""):
    def fill(m):
        m.sendVideoData.offset, m.sendVideoData.dataLength, m.sendVideoData.timestamp = offset, length, 1000
        m.sendVideoData.frameData = inline
    return fill


def audio_frame(offset, length):
    def fill(m):
        m.sendAudioData.channel, m.sendAudioData.offset, m.sendAudioData.dataLength = 0, offset, length
        m.sendAudioData.timestamp = 1000
    return fill


def upload_frame(offset, length):
    def fill(m):
        frame = m.sendProgressiveUploadVideoData
        frame.offset, frame.dataLength, frame.frameid = offset, length, 7
    return fill


def rtmp_request(m):
    m.rtmpInfoRequest.SetInParent()


def talkback_enabled(m):
    m.onTalkbackEnabled.enabled = True


# Peers that lie: (label, interface, message, bytes after it, sizes of the
# buffers passed alongside).
LIARS = [
    ("a video frame longer than its buffer", ZARP, video_frame(0, 1 << 20), b"", [1000]),
    ("a video frame past its buffer's end", ZARP, video_frame(5000, 10), b"", [1000]),
    ("a video frame whose offset and length wrap", ZARP, video_frame(0xFFFFFFF0, 0x20), b"", [1000]),
    ("inline video shorter than its length", ZARP, video_frame(0, 5000, b"x" * 10), b"", []),
    ("an audio frame longer than its buffer", ZARP, audio_frame(0, 1 << 20), b"", [100]),
    ("an upload frame longer than its buffer", UPLOAD, upload_frame(0, 1 << 20), b"", [1000]),
    ("an upload frame past its buffer's end", UPLOAD, upload_frame(4000, 100), b"", [1000]),
    ("an upload frame without its buffer", UPLOAD, upload_frame(0, 100), b"", []),
    ("junk after a valid RTMP request", RTMP, rtmp_request, b"\x00\x00\xff\xff", []),
    ("a field running past the datagram", RTMP, lambda m: None, b"\xc2\x01\x10\x08", []),
    ("junk after a valid talkback switch", TALKBACK, talkback_enabled, b"\x00junk", []),
    ("descriptors that belong to no message", RTMP, rtmp_request, b"", [10, 10, 10]),
]


def serving_nubrix(pieces, build, scratch):
    """The peer IPC classes, copro-sim on nubrix's channel, and nubrix
    connected to it, the two in the case's pieces."""
    ipc = ipc_classes(build)
    simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    nubrix, out = pieces.enter_context(programs.nubrix(build, work))
    simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
    return ipc, simulator, nubrix, out


def case_peers(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        ipc, simulator, nubrix, out = serving_nubrix(pieces, build, scratch)
        standing = Peer(ipc)
        check(rtmp_answered(standing), "an honest RTMP peer is answered")
        monitor = Peer(ipc)
        hello_zarp(monitor)
        talkback = Peer(ipc)
        hello_talkback(talkback)
        disk = connect()
        check(ask(disk, read_file("A.MOV", "a.mov")) == 2, "an honest disk peer is answered (no such file)")
        baseline = open_descriptors(nubrix.pid)

        for label, interface, fill, tail, sizes in LIARS:
            liar = Peer(ipc)
            buffers = [memfd_with(bytes(size)) for size in sizes]
            liar.send(interface, fill, buffers, tail)
            for fd in buffers:
                os.close(fd)
            liar.drain(0.3)
            answered = [m for _, m, _ in liar.seen if m.WhichOneof("body") == "rtmpInfo"]
            if tail:
                check(not answered, f"{label}: refused without an answer")
            liar.close()
            check(nubrix.poll() is None and rtmp_answered(standing),
                  f"{label}: nubrix keeps serving the others")
            check(eventually(lambda: open_descriptors(nubrix.pid) == baseline),
                  f"{label}: nothing of it stays open ({open_descriptors(nubrix.pid)} of {baseline} descriptors)")

        # Peers that vanish mid-stream: a zentrel in the middle of its
        # frames, a tolvex, a disk peer in the middle of a listing.
        log = out.drain()
        overwritten = log.count("Overwriting mZarpMonitorObserver!")
        talkback_overwritten = log.count("Overwriting mZarpTalkbackReceiveObserver!")
        sender = Peer(ipc)
        hello_zarp(sender)
        for frame in range(100):
            buffer = memfd_with(bytes(4000))
            sender.send(ZARP, video_frame(0, 4000), [buffer])
            os.close(buffer)
        sender.close()
        listener = Peer(ipc)
        hello_talkback(listener)
        listener.close()
        lister = connect()
        lister.send(read_file("A.MOV", "vanished.mov"))
        lister.close()
        check(nubrix.poll() is None and rtmp_answered(standing),
              "peers that vanish mid-stream: nubrix keeps serving the others")
        check(ask(disk, read_file("A.MOV", "a.mov")) == 2, "and the disk peer")
        check(eventually(lambda: open_descriptors(nubrix.pid) == baseline),
              f"the vanished peers leave nothing open ({open_descriptors(nubrix.pid)} of {baseline} descriptors)")

        newcomer = Peer(ipc)
        hello_zarp(newcomer)
        new_listener = Peer(ipc)
        hello_talkback(new_listener)
        log = out.drain()
        # Each liar and vanished peer cleared the slot it held as it went:
        # the newcomers find the slots free.
        check(log.count("Overwriting mZarpMonitorObserver!") == overwritten,
              "the vanished peers' monitor slot was freed for the newcomer")
        check(log.count("Overwriting mZarpTalkbackReceiveObserver!") == talkback_overwritten,
              "the vanished peers' talkback slot was freed for the newcomer")
        check(overwritten >= 1 and talkback_overwritten >= 1,
              f"while a liar arrived with the slot held, it was taken over ({overwritten}, {talkback_overwritten})")
        for peer in (standing, monitor, talkback, newcomer, new_listener):
            peer.close()
        disk.close()
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")


def shrinking_rounds(rounds, head, size, send):
    """`rounds` buffers of `size` bytes that begin with `head`, each sent by
    send(index, fd) and truncated 0 to 80 ms later, the delay varying from
    round to round; the rounds sent before the receiver went away."""
    for index in range(rounds):
        fd = os.memfd_create("frame", os.MFD_CLOEXEC)
        try:
            os.ftruncate(fd, size)
            os.pwrite(fd, head, 0)
            send(index, fd)
            time.sleep((index * 37 % 81) / 1000.0)
            os.ftruncate(fd, 0)
        except OSError:
            return index
        finally:
            os.close(fd)
    return rounds


def shrinking_case(build, scratch, road):
    """A zentrel that takes its buffers back: 100 frames on `road`, "video"
    (interface 12, split into access units) or "upload" (interface 15, the
    live chunker's pieces), each filling a memfd of the largest size the
    road takes (32 MiB for a video frame, 16 MiB for a piece) that is
    truncated 0 to 80 ms after it was sent, while nubrix reads it. nubrix
    lives, counts the frames it could not read, serves the others and ends
    on Ctrl-C."""
    size = {"video": 32 << 20, "upload": 16 << 20}[road]
    rounds = 100
    with contextlib.ExitStack() as pieces:
        ipc, simulator, nubrix, out = serving_nubrix(pieces, build, scratch)
        standing = Peer(ipc)
        check(rtmp_answered(standing), "an honest RTMP peer is answered")
        sender = Peer(ipc)
        hello_zarp(sender)

        def send_frame(index, fd):
            sender.send(ZARP, video_frame(0, size), [fd])

        def send_piece(index, fd):
            # The piece's place (158) first, so that each piece completes
            # and its run leaves the chunker (padded a byte past the
            # largest chunk, it is dropped there).
            frame_id = 1000 + index
            if nubrix.poll() is not None:
                raise OSError("nubrix has gone")
            simulator.command(f"send 158 {frame_id} 0 0 0 0 {size + 1} 0")

            def fill(m):
                upload_frame(0, size)(m)
                m.sendProgressiveUploadVideoData.frameid = frame_id
            sender.send(UPLOAD, fill, [fd])

        # A video frame is an IDR slice whose end the splitter looks for
        # through the whole buffer.
        head, send, dropped = {
            "video": (b"\x00\x00\x00\x01\x65\x88\x84\x00\x33", send_frame, "(any more), frame dropped ("),
            "upload": (b"live" * 1024, send_piece, "while it was read, dropped ("),
        }[road]
        sent = shrinking_rounds(rounds, head, size, send)
        check(sent == rounds and nubrix.poll() is None and rtmp_answered(standing),
              f"{road}: nubrix lives while {rounds} buffers shrink under it ({sent} sent, status {nubrix.poll()})")
        sender.close()
        standing.close()
        status, took = stop_nubrix(nubrix)
        log = out.drain()
        print(f"{log.count(dropped)} of {rounds} dropped as shrunk while they were read")
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")


class Prober:
    """An honest peer asking nubrix for its RTMP information over and over,
    each question once the last is answered, on a thread of its own; the
    longest it waited for an answer."""

    def __init__(self, ipc):
        self.peer = Peer(ipc)
        self.longest = 0.0
        self.answers = 0
        self.failed = None
        self.running = True
        self.thread = threading.Thread(target=self._ask, daemon=True)
        self.thread.start()

    def _ask(self):
        while self.running:
            asked = time.monotonic()
            try:
                self.peer.send(RTMP, rtmp_request)
                self.peer.expect(lambda item: item[1].WhichOneof("body") == "rtmpInfo", "the RTMP answer", fresh=True)
            except (AssertionError, OSError) as error:
                self.failed = str(error)
                return
            self.longest = max(self.longest, time.monotonic() - asked)
            self.answers += 1
            self.peer.seen.clear()
            time.sleep(0.05)

    def answered_since(self, count):
        return eventually(lambda: self.answers > count or self.failed is not None)

    def stop(self):
        self.running = False
        self.thread.join(TIMEOUT)
        self.peer.close()


HUGE = (1 << 32) - 1
# An IDR slice at the start, so that a splitter would look for its end.
HUGE_HEAD = b"\x00\x00\x00\x01\x65\x88\x84\x00\x33"
# (road, interface, message, what nubrix says as it drops the frame)
HUGE_ROADS = [
    ("video", ZARP, video_frame(0, HUGE), f"Video frame of {HUGE} bytes is longer than any encoded frame"),
    ("audio", ZARP, audio_frame(0, HUGE), f"Audio frame of {HUGE} bytes is longer than any audio frame"),
    ("upload", UPLOAD, upload_frame(0, HUGE), f"LiveChunker: piece of {HUGE} bytes is longer than any chunk"),
]
# A frame read whole would cost nubrix 4 GiB; what it may grow by instead.
FLAT_KB = 64 << 10
# Only a hang ends the wait for an answer: the old reading of a 4 GiB frame
# kept nubrix from answering for 22 to 71 s.
HANG_S = 15.0


def sparse_buffer(sealed):
    """A memfd of 4 GiB that holds HUGE_HEAD and nothing else (it costs no
    memory), sealed against shrinking or not."""
    fd = os.memfd_create("huge", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.ftruncate(fd, 1 << 32)
    os.pwrite(fd, HUGE_HEAD, 0)
    if sealed:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK)
    return fd


def case_huge_frames(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        ipc, simulator, nubrix, out = serving_nubrix(pieces, build, scratch)
        prober = Prober(ipc)
        check(prober.answered_since(0) and prober.failed is None, "an honest peer is answered")
        sender = Peer(ipc)
        hello_zarp(sender)
        baseline = open_descriptors(nubrix.pid)
        for road, interface, fill, dropped in HUGE_ROADS:
            for sealed in (False, True):
                label = f"{road}, {'sealed' if sealed else 'unsealed'}"
                # Each row's peak from where it starts: 5 resets the peak to
                # what the process holds now.
                with open(f"/proc/{nubrix.pid}/clear_refs", "w") as refs:
                    refs.write("5")
                peak = resident_kb(nubrix.pid, "VmHWM")
                answers = prober.answers
                fd = sparse_buffer(sealed)
                sender.send(interface, fill, [fd])
                os.close(fd)
                check(prober.answered_since(answers) and prober.failed is None,
                      f"{label}: the honest peer is answered meanwhile ({prober.failed or 'answered'})")
                check(nubrix.poll() is None, f"{label}: nubrix lives")
                grown = resident_kb(nubrix.pid, "VmHWM") - peak
                check(grown < FLAT_KB, f"{label}: nubrix's memory stays flat (its peak grew by {grown} kB)")
                check(eventually(lambda: open_descriptors(nubrix.pid) == baseline),
                      f"{label}: the buffer is not kept ({open_descriptors(nubrix.pid)} of {baseline} descriptors)")
            # The line is rate-limited: the second drop of a road is counted
            # in the next line that gets out.
            check(eventually(lambda: dropped in out.drain()), f"{road}: the drop is logged")
        prober.stop()
        check(prober.longest < HANG_S,
              f"the honest peer never waited long for an answer (at most {prober.longest:.2f} s)")
        sender.close()
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")


# A peer's visits for the reconnect flood, and the lines nubrix may write a
# minute however often a peer comes back.
RECONNECTS = 2000
LINES_A_MINUTE = 60


def flood_once(ipc):
    """One visit of the reconnecting peer: a datagram longer than nubrix's
    receive buffer, the ZARP hello, a frame longer than its buffer and one
    shorter than its length; then it leaves with its answer unread."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.connect("/var/run/veltra/nubrix_socket")
    sock.send(bytes([ZARP]) + bytes(70000))

    def datagram(fill):
        message = ipc.OrvikIPCMessages()
        fill(message)
        return bytes([ZARP]) + message.SerializeToString()

    sock.send(datagram(lambda m: m.audioExpectedChannels.SetInParent()))
    buffer = memfd_with(bytes(1000))
    socket.send_fds(sock, [datagram(video_frame(0, 1 << 20))], [buffer])
    os.close(buffer)
    sock.send(datagram(video_frame(0, 5000, b"x" * 10)))
    sock.close()


def case_reconnects(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        ipc, simulator, nubrix, out = serving_nubrix(pieces, build, scratch)
        standing = Peer(ipc)
        check(rtmp_answered(standing), "an honest RTMP peer is answered")
        baseline = open_descriptors(nubrix.pid)
        out.drain()
        before = len(out.timed())
        started = time.monotonic()
        for _ in range(RECONNECTS):
            flood_once(ipc)
        check(rtmp_answered(standing), "the honest peer is answered after the flood")
        elapsed = time.monotonic() - started
        check(nubrix.poll() is None, "nubrix lives")
        # A new peer's connection makes nubrix reap the last visits' clients.
        newcomer = Peer(ipc)
        check(bool(hello_zarp(newcomer)), "a ZARP peer after the flood gets its connection status")
        check(eventually(lambda: open_descriptors(nubrix.pid) == baseline + 1),
              f"the visits leave nothing open ({open_descriptors(nubrix.pid)} of {baseline} + 1 descriptors)")
        out.drain(1.0)
        lines = [line for _, line in out.timed()[before:]]
        # A slow machine spreads the visits wider: the bound is per minute,
        # and a run shorter than a minute still has a minute's allowance.
        allowed = LINES_A_MINUTE * max(1.0, elapsed / 60)
        common = collections.Counter(re.sub(r"\d+", "N", line) for line in lines).most_common(8)
        check(len(lines) < allowed,
              f"{RECONNECTS} visits in {elapsed:.1f} s cost {len(lines)} lines (fewer than {allowed:.0f}): {common}")
        newcomer.close()
        standing.close()
        status, took = stop_nubrix(nubrix)
        check(status == 0, f"Ctrl-C ends nubrix, status {status} after {took:.2f} s")


CASES = {
    "direct": case_direct,
    "peers": case_peers,
    "shrinking-video": lambda build, source, scratch: shrinking_case(build, scratch, "video"),
    "shrinking-upload": lambda build, source, scratch: shrinking_case(build, scratch, "upload"),
    "huge-frames": case_huge_frames,
    "reconnects": case_reconnects,
}


if __name__ == "__main__":
    cases.main(CASES, __file__, "nubrix-peers-")
