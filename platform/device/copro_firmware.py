#!/usr/bin/python3
"""The co-processor's firmware as the device boots, on every channel but the
video one (which copro-device plays): copro-sim on "copro_comms_ctrl"
(kormax), "copro_comms_app3" (nubrix) and "copro_comms_app5" (tolvex and
sondrik). Once kormax answers ("kormax answers") and the boot command comes,
the firmware switches the service programs on in their start-up order
through kormax's service switch (message 160) and then asks for their states every second, printing a line whenever one
changes (kormax answers each query by running the program's init script:
every two seconds leaves its supervision time for its own work):

    services: nubrix running, zentrel running, tolvex running, sondrik running

Commands on standard input, one a line:

    boot [NAMES]  switch the programs on (or only those of the comma list
             NAMES), in their start-up order
    on NAME  switch one program on ("switched on zentrel: changing", then
             the states line)
    off NAME switch one program off and wait until it has stopped
             ("stopped zentrel after 0.4 s", or "zentrel did not stop")
    stop     switch the programs off in the reverse order, each waited for
             ("stopped zentrel after 0.4 s", or "zentrel did not stop"),
             then sum up what each channel's simulator holds and end
    states   print the states line now
    audio SECONDS FREQUENCY
             the device's audio to sondrik: SECONDS of a FREQUENCY Hz sine
             (48 kHz stereo, 24 bits) in blocks on message 9 at the
             audio's own pace, while other commands go on ("audio sent N
             blocks"; stop ends it)

On "copro_comms_app3" it keeps nubrix's cloud pairing data as the firmware
does, in --pairing-store (a JSON file of key to data; the data are secrets
and are never printed): it answers a read (199) with message 200, fetches a
store (201) with message 202, removes a key (203), answers the device
information request (205) with message 206 and reads the account
information (207) when told it changed (208). Each exchange prints a
"cloud: ..." line.

usage: copro_firmware.py --copro-sim PATH --dev DIR [--dump-dir DIR]
                         [--services nubrix,zentrel,tolvex,sondrik]
                         [--pairing-store FILE] [--work DIR]
"""
import contextlib
import json
import math
import struct
import argparse
import os
import queue
import re
import signal
import sys
import threading
import time

from simdevice.copro_sim import Simulator, is_answer, words_of

SERVICE_IDS = {"zentrel": 1, "strevan": 2, "nubrix": 3, "tolvex": 4, "sondrik": 5}
# The switch's commands and answer codes.
QUERY, DISABLE, ENABLE = 0, 3, 4
STATES = {0: "unknown", 1: "changing", 2: "failed", 3: "stopped", 4: "running"}
STOPPED, RUNNING = 3, 4
SWITCH = 160
# Who talks on each channel of the firmware's.
CHANNEL_PROGRAMS = {"ctrl": "kormax", "app3": "nubrix", "app5": "tolvex, sondrik"}
PING = 0
# How long a buffer handed to a program may take to come back: only a hang
# ends the wait, a busy machine must not.
RETURN_WAIT_S = 60


def say(text):
    print(text, flush=True)


def next_sent(channel, message_id, timeout):
    """The words of the next message the programs sent on an id, or None."""
    line = channel.take(lambda line: line.startswith("sent ") and f" id={message_id} " in line, max(timeout, 0))
    return words_of(line) if line else None


class Switch:
    """kormax's service switch as the firmware uses it."""

    def __init__(self, ctrl):
        self.ctrl = ctrl
        self.lock = threading.Lock()

    def ask(self, name, command):
        service = SERVICE_IDS[name]
        with self.lock:
            # Answers to earlier questions are no answer to this one.
            self.ctrl.forget()
            self.ctrl.ask(f"send {SWITCH} {service | command << 16} 0 0 0 0 0 0")
            end = time.monotonic() + 5
            while time.monotonic() < end:
                words = next_sent(self.ctrl, SWITCH, end - time.monotonic())
                if words and words[0] & 0xFFFF == service:
                    return words[0] >> 16
        return None

    def wait_for_kormax(self, timeout=180):
        """kormax drops what came before it drained its channel: ping until
        it answers, then until the switch does."""
        end = time.monotonic() + timeout
        if not self.ctrl.ask(f"wait-connections 1 {timeout * 1000}", timeout=timeout + 5).startswith("ok"):
            return False
        while time.monotonic() < end:
            self.ctrl.ask(f"send {PING}")
            if next_sent(self.ctrl, PING, 0.3) is not None:
                break
        while time.monotonic() < end:
            if self.ask("zentrel", QUERY) is not None:
                return True
        return False


PAIRING_KEY_FRAGMENTS = ("qsat", "qdid", "qsc")
PAIRING_SIZE, DEVICE_INFO_SIZE, ACCOUNT_INFO_SIZE = 544, 108, 260


def pairing_key(words):
    """The key of a pairing-data request (199, 201, 203): kind, length and
    up to 19 characters in words 0 to 5."""
    raw = struct.pack("<6I", *words[:6])
    kind, length = struct.unpack_from("<HH", raw)
    return kind, raw[4:4 + min(length, 19)].decode("ascii", "replace")


class Cloud:
    """nubrix's cloud messages on copro_comms_app3, answered as the
    firmware answers them."""

    def __init__(self, channel, store_path, work):
        self.channel = channel
        self.store_path = store_path
        self.work = work
        self.store = {}
        if store_path and os.path.exists(store_path):
            with open(store_path) as file:
                self.store = json.load(file)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def save(self):
        if self.store_path:
            with open(self.store_path, "w") as file:
                json.dump(self.store, file)

    def send_buffer(self, message_id, payload):
        path = os.path.join(self.work, f"cloud-{message_id}.bin")
        with open(path, "wb") as file:
            file.write(payload)
        answer = self.channel.ask(f"buffer {message_id} {path}")
        return int(answer.split()[1], 16) if answer.startswith("key ") else None

    def returned(self, key, size):
        """The buffer's bytes once the program has handed it back."""
        path = os.path.join(self.work, "cloud-back.bin")
        waited = self.channel.ask(f"wait-return {key:#x} {RETURN_WAIT_S * 1000}", timeout=RETURN_WAIT_S + 5)
        if not waited.startswith("ok"):
            return None
        if not self.channel.ask(f"dump {key:#x} 0 {size} {path}").startswith("ok"):
            return None
        with open(path, "rb") as file:
            return file.read()

    def on_message(self, message_id, words):
        if message_id == 199:
            kind, key = pairing_key(words)
            # Stored as latin-1 text: the same bytes back, whatever they are.
            data = self.store.get(key, "").encode("latin-1")[:512]
            payload = struct.pack("<HHHH20s512sI", 1 if key in self.store else 0, kind, len(key), len(data),
                                  key.encode(), data, 0)
            self.send_buffer(200, payload)
            say(f"cloud: nubrix reads pairing key {key}: {'found' if key in self.store else 'not found'}")
        elif message_id == 201:
            kind, key = pairing_key(words)
            payload = struct.pack("<HHHH20s512sI", 0, kind, len(key), 0, key.encode(), b"", 0)
            buffer = self.send_buffer(202, payload)
            back = self.returned(buffer, PAIRING_SIZE) if buffer else None
            if back and len(back) == PAIRING_SIZE and struct.unpack_from("<I", back, 540)[0] == 0:
                length = min(struct.unpack_from("<H", back, 6)[0], 512)
                self.store[key] = back[28:28 + length].decode("latin-1")
                self.save()
                say(f"cloud: nubrix stored pairing key {key} ({length} bytes)")
            else:
                say(f"cloud: nubrix announced pairing key {key} but the fetch failed")
        elif message_id == 203:
            _, key = pairing_key(words)
            self.store.pop(key, None)
            self.save()
            say(f"cloud: nubrix removed pairing key {key}")
        elif message_id == 205:
            payload = struct.pack("<32s32s16s16sIII", b"VELTRA-SIM-0001", b"Veltra simulated", b"run-device",
                                  b"1.0.0", 0, 0, 0)
            self.send_buffer(206, payload)
            say("cloud: device information sent to nubrix")
        elif message_id == 208:
            buffer = self.send_buffer(207, bytes(ACCOUNT_INFO_SIZE))
            back = self.returned(buffer, ACCOUNT_INFO_SIZE) if buffer else None
            if back and struct.unpack_from("<I", back, 256)[0] == 0:
                account = back[:128].split(b"\0")[0].decode("utf-8", "replace")
                say(f"cloud: paired with account {account}")

    def run(self):
        while not self.stopping.is_set():
            line = self.channel.take(lambda line: line.startswith("sent "), 0.5)
            if line is None:
                continue
            found = re.search(r" id=(\d+) words=((?:0x[0-9a-f]+ ?|0 ?)+)", line)
            if found:
                self.on_message(int(found.group(1)), [int(word, 16) for word in found.group(2).split()[:7]])

    def stop(self):
        self.stopping.set()
        self.thread.join(5)


def switch_off(switch, name):
    """Switches a program off and waits until kormax reports it stopped."""
    started = time.monotonic()
    switch.ask(name, DISABLE)
    state = None
    while time.monotonic() - started < 30:
        state = switch.ask(name, QUERY)
        if state == STOPPED:
            say(f"stopped {name} after {time.monotonic() - started:.1f} s")
            return True
        time.sleep(0.1)
    say(f"{name} did not stop: {STATES.get(state, state)}")
    return False


def wait_running(switch, states, names, timeout=60):
    """Asks until the programs named run (or the time is up), printing the
    states line at every change."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        changed = False
        for name in names:
            state = switch.ask(name, QUERY)
            changed |= state != states.get(name)
            states[name] = state
        if changed:
            say(states_line(states))
        if all(states[name] == RUNNING for name in names):
            return True
        time.sleep(0.2)
    return False


def states_line(states):
    return "services: " + ", ".join(f"{name} {STATES.get(state, state)}" for name, state in states.items())


AUDIO_BLOCK = 6144
AUDIO_INPUT = 9
# The co-processor's ring of audio input buffers: a block goes out in a
# buffer that has come back, as the firmware does, so a long run holds a
# fixed set of buffers and not one per block.
AUDIO_RING = 16


def feed_audio(channel, work, seconds, frequency, stopping, rate=48000):
    """The co-processor's audio input as it reaches sondrik: blocks of
    interleaved 24-bit stereo PCM, each message 9 with address 0, size,
    bytes written and frame id; paced at the audio's own rate, until the
    firmware stops. A block for which no buffer of the ring is back is
    dropped (an overrun), as the firmware would; the summary counts them."""
    path = os.path.join(work, "audio-block.pcm")
    samples_per_block = AUDIO_BLOCK // 6
    total = int(seconds * rate)
    began = time.monotonic()
    count = 0
    ring = []
    turn = 0
    dropped = 0
    for first in range(0, total, samples_per_block):
        if stopping.is_set():
            break
        block = bytearray()
        for n in range(first, min(first + samples_per_block, total)):
            sample = struct.pack(
                "<i", int(round(0.5 * (2 ** 23 - 1) * math.sin(2 * math.pi * frequency * n / rate))))[:3]
            block += sample + sample
        words = f"0 {len(block)} 0 0 {len(block)} {count}"
        sent = False
        with open(path, "wb") as file:
            file.write(block)
        for attempt in range(len(ring)):
            key = ring[(turn + attempt) % len(ring)]
            if channel.ask(f"reuse-raw {key:#x} {AUDIO_INPUT} {path} {words}").startswith("key "):
                turn = (turn + attempt + 1) % len(ring)
                sent = True
                break
        if not sent and len(ring) < AUDIO_RING:
            # A new buffer of the ring is made a whole block long, whatever
            # this block's length, so that every later block fits it.
            with open(path, "wb") as file:
                file.write(block + bytes(AUDIO_BLOCK - len(block)))
            answer = channel.ask(f"buffer-raw {AUDIO_INPUT} {path} {words}")
            if answer.startswith("key "):
                ring.append(int(answer.split()[1], 16))
                sent = True
        if sent:
            count += 1
        else:
            dropped += 1
        ahead = began + first / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    return f"{count} blocks" + (f" ({dropped} dropped: no buffer of the ring was back)" if dropped else "")


def main():
    with contextlib.ExitStack() as pieces:
        return serve(pieces)


def serve(pieces):
    """The firmware's run; whatever it started ends with `pieces`, however
    the run ends."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--copro-sim", required=True)
    parser.add_argument("--dev", required=True)
    parser.add_argument("--dump-dir")
    parser.add_argument("--services", default="nubrix,zentrel,tolvex,sondrik")
    parser.add_argument("--pairing-store")
    parser.add_argument("--work", default=".")
    args = parser.parse_args()
    services = args.services.split(",")

    audio = ["--release", "8", "--release", "10"]
    if args.dump_dir:
        audio += ["--dump-dir", args.dump_dir]
    channels = {}

    # Ended from outside, the simulators end with it (at once: the audio
    # feeds would hold an orderly exit up).
    def end(*_):
        for channel in channels.values():
            channel.process.kill()
            with contextlib.suppress(ChildProcessError):
                os.waitpid(channel.process.pid, 0)
        os._exit(1)
    signal.signal(signal.SIGTERM, end)
    # Each simulator is in a session of its own, out of reach of a
    # terminal's Ctrl-C, and keeps serving when its input closes: whatever
    # ends this run (a failure, an exception) ends them here.
    for key, channel, extra in (("ctrl", "copro_comms_ctrl", []), ("app3", "copro_comms_app3", []),
                                ("app5", "copro_comms_app5", audio)):
        channels[key] = pieces.enter_context(Simulator(args.copro_sim, args.dev, channel, extra, new_session=True,
                                                       history=False))
    for channel in channels.values():
        ready = channel.take(is_answer, 30) or "no answer"
        if not ready.startswith("ready "):
            say(f"copro-sim on {channel.channel} did not start: {ready}")
            return 1
    cloud = Cloud(channels["app3"], args.pairing_store, args.work)
    say("ready")

    commands = queue.Queue()

    def read_commands():
        for line in sys.stdin:
            commands.put(line.strip())
        commands.put("stop")
    threading.Thread(target=read_commands, daemon=True).start()

    switch = Switch(channels["ctrl"])
    if not switch.wait_for_kormax():
        say("kormax did not answer on copro_comms_ctrl")
        return 1
    say("kormax answers")
    states = {}
    feeds = []
    stopping = threading.Event()
    # The audio feeds stop first, whatever ends the run.
    pieces.callback(stopping.set)

    while True:
        try:
            command = commands.get(timeout=2)
        except queue.Empty:
            command = None
        if command == "stop":
            break
        verb, _, name = (command or "").partition(" ")
        if verb == "boot":
            wanted = [n for n in services if not name or n in name.split(",")]
            say("switching on " + ", ".join(wanted))
            for service in wanted:
                states[service] = switch.ask(service, ENABLE)
            say(states_line(states))
            wait_running(switch, states, wanted)
            continue
        if verb == "audio":
            seconds, _, frequency = name.partition(" ")
            audio = threading.Thread(target=lambda: say(
                f"audio sent {feed_audio(channels['app5'], args.work, float(seconds), float(frequency), stopping)}"))
            audio.start()
            feeds.append(audio)
            continue
        if verb in ("on", "off") and name not in services:
            say(f"no service {name}")
        elif verb == "on":
            states[name] = switch.ask(name, ENABLE)
            say(f"switched on {name}: {STATES.get(states[name], '?')}")
            # The states line now, as at the boot: kormax may answer the
            # switch with the program already running, and the wait below
            # tells only of changes after that answer.
            say(states_line(states))
            wait_running(switch, states, [name])
        elif verb == "off":
            switch_off(switch, name)
        changed = False
        for name in states:
            state = switch.ask(name, QUERY)
            changed |= state != states[name]
            states[name] = state
        if changed or command == "states":
            say(states_line(states))

    stopping.set()
    for audio in feeds:
        audio.join()
    result = 0
    for name in reversed(list(states)):
        if not switch_off(switch, name):
            result = 1
    cloud.stop()
    for key, channel in channels.items():
        every = channel.buffers()
        exchanged = len(every)
        held = [line for line in every if "outstanding=0" not in line]
        status = channel.ask("status")
        # The programs are off by now: what the channel saw over the run is
        # the connections it took and the buffers that went either way; a
        # channel that exchanged none has nothing to come back.
        accepted = re.search(r"accepted=(\d+)", status)
        if held:
            buffers = f"{len(held)} of {exchanged} still held"
        elif exchanged:
            buffers = f"{exchanged} exchanged, every one back"
        else:
            buffers = "none exchanged"
        say(f"{channel.channel} ({CHANNEL_PROGRAMS[key]}): {accepted.group(1) if accepted else '?'} connection(s) over"
            f" the run; {status}; buffers: {buffers}")
        if held:
            result = 1
        channel.stop(10)
    return result


if __name__ == "__main__":
    sys.exit(main())
