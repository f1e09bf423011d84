#!/usr/bin/python3
"""A stand-in for nubrix's control socket, for tests of its peers. It listens
on "<run dir>/nubrix_socket", accepts the service protocol's status requests
without answering (as nubrix does) and serves the peer IPC:

- interface 13: answers every RTMP information request with --url/--key;
- interface 12: maps the buffer of every video and audio frame (after
  checking that it holds the range the message names), writes the video to
  --video-out as it came (Annex-B) and each audio channel to
  "<--audio-out><channel>.aac" (an ADTS header is put in front of raw AAC);
  answers each video configuration with a VideoConfigFail (--fail-type, the
  wanted format 1080p30 H.264);
- interface 14: takes OnTalkbackEnabled without an answer;
- the first datagram of interface 12 or 14 on a connection is answered with
  ConnectionStatus on that interface (the state of the last `connection`
  command, down at the start), as nubrix's handlers announce themselves;
- an envelope that does not fill its datagram (bytes after a 0 tag, say)
  is refused, as nubrix refuses it;
- interface 15: maps each progressive-upload frame and writes it to
  --upload-out.

Commands on standard input, one a line, each answered "ok" (or "error ..."):

    connection 0|1            ConnectionStatus to every peer
    status S Q R              StreamingStatus {status, connQuality, numReceivers}
    input-format R            InputFormatRequest
    fail F                    the fail type of later video answers
    talkback ADTS [RATE_CODE]  sends each frame of the ADTS file as
                              OnTalkbackReceive (in a memfd, sample rate code
                              0 unless given, encoding 0, sequence ids from 0)
                              to the connection that most recently spoke on
                              interface 14, one frame per 1024 samples;
                              prints "talkback-sent N" when done
    talkback-shrink ADTS N    a peer that takes its buffers back: the first N
                              frames back to back, each in a memfd of exactly
                              its size, then every memfd truncated to 0;
                              prints "talkback-shrunk N" when done
    monitor-shrink H264 SIZE N  a peer that takes its monitor buffers back:
                              N non-IDR frames, each at the start of a
                              sparse memfd of SIZE bytes, then the first N
                              access units of the H.264 stream, each in a
                              memfd of exactly its size; every memfd is
                              truncated to 0 0 to 80 ms after it was sent
                              (the delay varying from frame to frame);
                              prints "monitor-shrunk N N" when done
    monitor-flood H264 SIZE N  a peer that sends frames at the size bound as
                              fast as they are taken: the stream's first
                              access unit (an IDR with its parameter sets),
                              zero-padded to SIZE bytes, N times back to
                              back, each in a memfd sealed against shrinking
                              and growing; prints "monitor-flooded N" when
                              done
    monitor-rewrite H264 OTHER N  a peer that writes over frames it has
                              handed over: the stream at 50 fps, each frame
                              in a sealed memfd; N frames (every fifth from
                              the fifth) are written over with the first
                              access unit of the stream OTHER and with their
                              own bytes, in turn, for 100 ms after they were
                              sent; prints "monitor-rewritten N M" when done
    replay H264 FPS SKIP [ADTS...]
                              sends the H.264 stream (split at its access unit
                              delimiters, the first SKIP units left out) as
                              MonitorVideoReceive at FPS frames a second, and
                              each ADTS file as one audio channel of
                              MonitorAudioReceive, every frame in a memfd;
                              prints "replayed V A" when done
    quit

It prints one line per event on standard output:

    ready <path>                connected <n>              closed <n>
    datagram <n> <hex bytes>    answered <n>
    configure-video <format> <codec> <rate>
    configure-audio <rate> <format> <channels>
    expected-channels <n>
    video <fds> <length> <timestamp>     audio <channel> <fds> <length> <timestamp>
    upload <fds> <length> <frameid>      talkback <enabled>
    status-sent <n> <interface> <connected>
    refused <reason>

The message classes come from protoc's Python output of the project's
orvik_ipc_interface.proto, found in --pb-dir.
"""
import argparse
import array
import fcntl
import mmap
import os
import select
import signal
import socket
import sys
import threading
import time

ZARP, RTMP, TALKBACK, UPLOAD = 12, 13, 14, 15
# 1080p30 H.264 4:2:0 8 bits, the format a refused configuration is told.
WANTED = dict(frameRate=2, resolution=138480, codec=1, pixelPacking=2, showFrameRate=2)
# FrameRate codes of whole rates.
RATE_CODES = {24: 0, 25: 1, 30: 2, 48: 3, 50: 4, 60: 5}

lock = threading.Lock()


def say(line):
    with lock:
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


def whole_envelope(data):
    """Whether the envelope's fields fill the bytes exactly: a 0 tag, a
    field running past the end or an unknown wire type refuse it."""
    at = 0
    while at < len(data):
        tag, at = read_varint(data, at)
        if tag is None or tag >> 3 == 0:
            return False
        kind = tag & 7
        if kind == 0:
            value, at = read_varint(data, at)
            if value is None:
                return False
        elif kind == 1:
            at += 8
        elif kind == 2:
            length, at = read_varint(data, at)
            if length is None:
                return False
            at += length
        elif kind == 5:
            at += 4
        else:
            return False
        if at > len(data):
            return False
    return True


def receive(sock):
    """One datagram and the descriptors that came with it."""
    fds = array.array("i")
    data, ancillary, flags, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16 * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - (len(payload) % fds.itemsize)])
    if flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC):
        say("refused truncated datagram")
    return data, list(fds)


def frame_bytes(fds, offset, length, inline):
    """The frame: from the first descriptor's buffer, when it holds the
    range, else the inline bytes when there are enough of them."""
    if fds:
        size = os.fstat(fds[0]).st_size
        if size < offset + length or length == 0:
            say(f"refused range {offset}+{length} beyond buffer of {size}")
            return None
        with mmap.mmap(fds[0], offset + length, mmap.MAP_SHARED, mmap.PROT_READ) as mapped:
            return mapped[offset:offset + length]
    if len(inline) < length or not inline:
        say(f"refused {len(inline)} of {length} inline bytes")
        return None
    return bytes(inline[:length])


def adts_header(length, rate_index=3, channels=1):
    full = length + 7
    return bytes([0xFF, 0xF1, (1 << 6) | (rate_index << 2) | (channels >> 2),
                  ((channels & 3) << 6) | (full >> 11), (full >> 3) & 0xFF, ((full & 7) << 5) | 0x1F, 0xFC])


def split_access_units(data):
    """H.264 Annex-B split before each access unit delimiter (NAL type 9)."""
    starts = []
    at = 0
    while True:
        at = data.find(b"\x00\x00\x01", at)
        if at < 0:
            break
        if at + 3 < len(data) and data[at + 3] & 0x1F == 9:
            starts.append(at - 1 if at > 0 and data[at - 1] == 0 else at)
        at += 3
    starts.append(len(data))
    return [data[starts[i]:starts[i + 1]] for i in range(len(starts) - 1)]


def split_adts(data):
    frames, at = [], 0
    while at + 7 <= len(data) and data[at] == 0xFF and data[at + 1] & 0xF0 == 0xF0:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if length < 7:
            break
        frames.append(data[at:at + length])
        at += length
    return frames


def memfd_with(data):
    fd = os.memfd_create("monitor", os.MFD_CLOEXEC)
    os.write(fd, data)
    return fd


def sealed_memfd_with(data):
    """A memfd of the bytes whose size is fixed for its life; its bytes stay
    writable to whoever holds it."""
    fd = os.memfd_create("monitor", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.write(fd, data)
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL)
    return fd


class Standin:
    def __init__(self, args, ipc):
        self.args = args
        self.ipc = ipc
        self.connections = {}
        self.fail_type = args.fail_type
        self.video_out = open(args.video_out, "wb") if args.video_out else None
        self.upload_out = open(args.upload_out, "wb") if args.upload_out else None
        self.audio_out = {}
        self.connected = False
        # Interfaces that have a handler on each connection.
        self.handlers = {}
        self.talkback_peer = None

    def to_client(self, interface, fill):
        message = self.ipc.OrvikIPCMessagesToClient()
        fill(message)
        return bytes([interface]) + message.SerializeToString()

    def broadcast(self, datagram, fds=()):
        for sock in list(self.connections):
            try:
                if fds:
                    sock.sendmsg([datagram], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
                else:
                    sock.send(datagram)
            except OSError:
                pass

    @staticmethod
    def answer(sock, datagram):
        """An answer to a program that has already gone is dropped, as the
        end of its connection comes next."""
        try:
            sock.send(datagram)
        except OSError:
            pass

    def on_datagram(self, sock, number, data, fds):
        say(f"datagram {number} {data.hex() if len(data) <= 64 else data[:64].hex() + '...'}")
        interface, at = read_varint(data)
        if interface in (ZARP, TALKBACK) and interface not in self.handlers.setdefault(sock, set()):
            # A handler is made on its interface's first datagram and
            # announces the connection state.
            self.handlers[sock].add(interface)
            connected = self.connected
            self.answer(sock, self.to_client(
                interface,
                lambda m: (m.connectionStatus.SetInParent(), setattr(m.connectionStatus, "connected", connected))))
            say(f"status-sent {number} {interface} {int(connected)}")
            if interface == TALKBACK:
                # The most recent talkback handler gets the talkback.
                self.talkback_peer = sock
        request = self.ipc.OrvikIPCMessages()
        try:
            if not whole_envelope(data[at:]):
                raise ValueError("envelope does not fill the datagram")
            request.ParseFromString(data[at:])
        except Exception:  # a malformed envelope is dropped, as nubrix does
            say("refused envelope")
            return
        body = request.WhichOneof("body")
        if interface == RTMP and body == "rtmpInfoRequest":
            self.answer(sock, self.to_client(RTMP, lambda m: (m.rtmpInfo.SetInParent(),
                                                              setattr(m.rtmpInfo, "url", self.args.url),
                                                              setattr(m.rtmpInfo, "key", self.args.key))))
            say(f"answered {number}")
        elif interface == TALKBACK and body == "onTalkbackEnabled":
            say(f"talkback {int(request.onTalkbackEnabled.enabled)}")
        elif interface == UPLOAD and body == "sendProgressiveUploadVideoData":
            frame = request.sendProgressiveUploadVideoData
            data = frame_bytes(fds, frame.offset, frame.dataLength, b"")
            if data is not None:
                if self.upload_out:
                    self.upload_out.write(data)
                    self.upload_out.flush()
                say(f"upload {len(fds)} {frame.dataLength} {frame.frameid}")
        elif interface == ZARP:
            self.on_zarp(sock, body, request, fds)

    def on_zarp(self, sock, body, request, fds):
        if body == "configureVideo":
            c = request.configureVideo
            say(f"configure-video {c.videoFormat} {c.videoCodec} {c.videoFrameRate}")

            def answer(m):
                m.videoConfigFail.SetInParent()
                m.videoConfigFail.failType = self.fail_type
                for name, value in WANTED.items():
                    setattr(m.videoConfigFail, name, value)
            self.answer(sock, self.to_client(ZARP, answer))
        elif body == "configureAudio":
            c = request.configureAudio
            say(f"configure-audio {c.audioSampleRate} {c.audioFormat} {c.audioChannels}")
        elif body == "audioExpectedChannels":
            say(f"expected-channels {request.audioExpectedChannels.channels}")
        elif body == "sendVideoData":
            frame = request.sendVideoData
            data = frame_bytes(fds, frame.offset, frame.dataLength, frame.frameData)
            if data is not None:
                if self.video_out:
                    self.video_out.write(data)
                    self.video_out.flush()
                say(f"video {len(fds)} {frame.dataLength} {frame.timestamp}")
        elif body == "sendAudioData":
            frame = request.sendAudioData
            data = frame_bytes(fds, frame.offset, frame.dataLength, frame.frameData)
            if data is not None:
                if self.args.audio_out:
                    out = self.audio_out.get(frame.channel)
                    if out is None:
                        out = open(f"{self.args.audio_out}{frame.channel}.aac", "wb")
                        self.audio_out[frame.channel] = out
                    if not (data[0] == 0xFF and data[1] & 0xF0 == 0xF0):
                        out.write(adts_header(len(data)))
                    out.write(data)
                    out.flush()
                say(f"audio {frame.channel} {len(fds)} {frame.dataLength} {frame.timestamp}")

    def command(self, line):
        words = line.split()
        if not words:
            return
        name, rest = words[0], words[1:]
        if name == "connection":
            self.connected = rest[0] == "1"
            self.broadcast(self.to_client(ZARP, lambda m: (m.connectionStatus.SetInParent(),
                                                           setattr(m.connectionStatus, "connected",
                                                                   rest[0] == "1"))))
        elif name == "status":
            def fill(m):
                m.streamingStatus.SetInParent()
                m.streamingStatus.status, m.streamingStatus.connQuality, m.streamingStatus.numReceivers = \
                    map(int, rest)
            self.broadcast(self.to_client(ZARP, fill))
        elif name == "input-format":
            self.broadcast(self.to_client(ZARP, lambda m: (m.inputFormatRequest.SetInParent(),
                                                           setattr(m.inputFormatRequest, "request",
                                                                   int(rest[0])))))
        elif name == "fail":
            self.fail_type = int(rest[0])
        elif name == "talkback":
            threading.Thread(target=self.talkback, args=(rest[0], int(rest[1]) if len(rest) > 1 else 0),
                             daemon=True).start()
        elif name == "talkback-shrink":
            threading.Thread(target=self.talkback_shrink, args=(rest[0], int(rest[1])), daemon=True).start()
        elif name == "monitor-shrink":
            threading.Thread(target=self.monitor_shrink, args=(rest[0], int(rest[1]), int(rest[2])),
                             daemon=True).start()
        elif name == "monitor-flood":
            threading.Thread(target=self.monitor_flood, args=(rest[0], int(rest[1]), int(rest[2])),
                             daemon=True).start()
        elif name == "monitor-rewrite":
            threading.Thread(target=self.monitor_rewrite, args=(rest[0], rest[1], int(rest[2])),
                             daemon=True).start()
        elif name == "replay":
            threading.Thread(target=self.replay, args=(rest[0], int(rest[1]), int(rest[2]), rest[3:]),
                             daemon=True).start()
        elif name == "quit":
            raise SystemExit(0)
        else:
            say(f"error unknown command {name}")
            return
        say("ok")

    def talkback_message(self, frame, rate_code, index):
        def fill(m):
            t = m.onTalkbackReceive
            t.SetInParent()
            t.size, t.sampleRate, t.encodingFormat, t.seqId, t.isConnected = len(frame), rate_code, 0, index, True
        return self.to_client(TALKBACK, fill)

    def talkback_shrink(self, path, count):
        with open(path, "rb") as f:
            frames = split_adts(f.read())[:count]
        peer = self.talkback_peer
        fds = []
        try:
            for index, frame in enumerate(frames):
                fd = memfd_with(frame)
                fds.append(fd)
                if peer is not None:
                    peer.sendmsg([self.talkback_message(frame, 0, index)],
                                 [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
            for fd in fds:
                os.ftruncate(fd, 0)
        except OSError:
            pass
        finally:
            for fd in fds:
                os.close(fd)
        say(f"talkback-shrunk {len(fds)}")

    def talkback(self, path, rate_code):
        """Each ADTS frame whole (header included) to the talkback peer,
        paced as the audio plays."""
        with open(path, "rb") as f:
            frames = split_adts(f.read())
        start = time.monotonic()
        sent = 0
        for index, frame in enumerate(frames):
            delay = start + index * 1024 / 48000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            peer = self.talkback_peer
            if peer is None:
                continue
            fd = memfd_with(frame)
            try:
                peer.sendmsg([self.talkback_message(frame, rate_code, index)],
                             [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
                sent += 1
            except OSError:
                pass
            finally:
                os.close(fd)
        say(f"talkback-sent {sent}")

    def monitor_video(self, size, timestamp, fps=50):
        def fill(m):
            v = m.monitorVideoReceive
            v.SetInParent()
            v.size, v.timestamp, v.isConnected = size, timestamp, True
            for name, value in WANTED.items():
                setattr(v, name, value)
            v.frameRate = v.showFrameRate = RATE_CODES.get(fps, 2)
        return self.to_client(ZARP, fill)

    def monitor_shrink(self, path, size, count):
        with open(path, "rb") as f:
            units = split_access_units(f.read())[:count]
        # A non-IDR slice whose end the parser looks for through the whole
        # buffer, and then the stream as it is.
        frames = [(b"\x00\x00\x00\x01\x41\x9a\x00\x00\x03\x01", size)] * count
        frames += [(unit, len(unit)) for unit in units]
        timestamp = 100000
        for index, (data, length) in enumerate(frames):
            fd = os.memfd_create("monitor", os.MFD_CLOEXEC)
            try:
                os.ftruncate(fd, length)
                os.pwrite(fd, data, 0)
                self.broadcast(self.monitor_video(length, timestamp), [fd])
                timestamp += 20
                time.sleep((index * 37 % 81) / 1000.0)
                os.ftruncate(fd, 0)
            finally:
                os.close(fd)
        say(f"monitor-shrunk {count} {len(units)}")

    def send_sealed(self, data, timestamp):
        """The frame in a sealed memfd to every peer; the memfd, still the
        caller's to close."""
        fd = sealed_memfd_with(data)
        self.broadcast(self.monitor_video(len(data), timestamp), [fd])
        return fd

    def monitor_flood(self, path, size, count):
        with open(path, "rb") as f:
            units = split_access_units(f.read())
        padded = units[0] + bytes(size - len(units[0]))
        timestamp = 100000
        for _ in range(count):
            # A blocking send: the next goes as soon as the peer has taken
            # this one off its socket.
            os.close(self.send_sealed(padded, timestamp))
            timestamp += 20
        say(f"monitor-flooded {count}")

    def monitor_rewrite(self, path, other_path, count):
        with open(path, "rb") as f:
            units = split_access_units(f.read())
        with open(other_path, "rb") as f:
            other = split_access_units(f.read())[0]
        timestamp = 100000
        start = time.monotonic()
        rewritten = 0
        for index, unit in enumerate(units):
            delay = start + index / 50.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            fd = self.send_sealed(unit, timestamp)
            timestamp += 20
            try:
                if rewritten < count and index >= 5 and index % 5 == 0:
                    rewritten += 1
                    over = (other + bytes(len(unit)))[:len(unit)]
                    until = time.monotonic() + 0.1
                    turn = 0
                    while time.monotonic() < until:
                        os.pwrite(fd, over if turn % 2 == 0 else unit, 0)
                        turn += 1
            finally:
                os.close(fd)
        say(f"monitor-rewritten {rewritten} {len(units)}")

    def replay(self, video_path, fps, skip, audio_paths):
        with open(video_path, "rb") as f:
            units = split_access_units(f.read())[skip:]
        channels = []
        for path in audio_paths:
            with open(path, "rb") as f:
                channels.append(split_adts(f.read()))
        # Every frame with its time in ms, sent in time order.
        events = [(i * 1000.0 / fps, 0, i, None) for i in range(len(units))]
        for c, frames in enumerate(channels):
            events += [(i * 1024 * 1000.0 / 48000, 1, i, c) for i in range(len(frames))]
        events.sort()
        start = time.monotonic()
        base = 100000  # protocol time of the first frame, ms
        video_rate = RATE_CODES.get(fps, 2)
        sent_video = sent_audio = 0
        for at, kind, index, channel in events:
            delay = start + at / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            timestamp = int(base + at)
            if kind == 0:
                data = units[index]

                def fill(m):
                    v = m.monitorVideoReceive
                    v.SetInParent()
                    v.size, v.timestamp, v.isConnected = len(data), timestamp, True
                    for name, value in WANTED.items():
                        setattr(v, name, value)
                    v.frameRate = v.showFrameRate = video_rate
                sent_video += 1
            else:
                data = channels[channel][index]

                def fill(m):
                    a = m.monitorAudioReceive
                    a.SetInParent()
                    a.size, a.channel, a.timestamp, a.isConnected = len(data), channel, timestamp, True
                sent_audio += 1
            fd = memfd_with(data)
            self.broadcast(self.to_client(ZARP, fill), [fd])
            os.close(fd)
        say(f"replayed {sent_video} {sent_audio}")


def read_connection(standin, source):
    """Handles a connection's next datagram, or its end."""
    number = standin.connections[source]
    try:
        data, fds = receive(source)
    except ConnectionResetError:
        # A program that ended without reading all it was sent is reported
        # before the datagrams it sent last; those are still queued, and
        # the connection's end comes after them.
        return
    if not data:
        say(f"closed {number}")
        del standin.connections[source]
        standin.handlers.pop(source, None)
        if standin.talkback_peer is source:
            standin.talkback_peer = None
        source.close()
        return
    try:
        standin.on_datagram(source, number, data, fds)
    finally:
        for fd in fds:
            os.close(fd)


def drain(standin):
    """Handles everything the connections sent before the stand-in was told
    to go: a program that ended just before the quit loses none of its
    frames to a stand-in that was behind. Shutting the reading side ends
    each connection after what is queued, however busy its peer."""
    for source in list(standin.connections):
        try:
            source.shutdown(socket.SHUT_RD)
        except OSError:
            pass
    while standin.connections:
        read_connection(standin, next(iter(standin.connections)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pb-dir", required=True)
    parser.add_argument("--run-dir", default="/var/run/veltra")
    parser.add_argument("--url", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--video-out")
    parser.add_argument("--audio-out")
    parser.add_argument("--upload-out")
    parser.add_argument("--fail-type", type=int, default=0)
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
    # SIGINT is the signal nubrix shuts down on (its init script's stop).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    standin = Standin(args, ipc)
    say(f"ready {path}")

    count = 0
    inputs = [listener, sys.stdin]
    try:
        while True:
            ready, _, _ = select.select(inputs + list(standin.connections), [], [])
            for source in ready:
                if source is listener:
                    conn, _ = listener.accept()
                    standin.connections[conn] = count
                    say(f"connected {count}")
                    count += 1
                    continue
                if source is sys.stdin:
                    line = sys.stdin.readline()
                    if not line:
                        inputs.remove(sys.stdin)
                    else:
                        standin.command(line)
                    continue
                read_connection(standin, source)
    except SystemExit:
        drain(standin)
        raise
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
