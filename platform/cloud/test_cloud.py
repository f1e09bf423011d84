#!/usr/bin/python3
"""The test cloud: the device, account and show websocket endpoints over
TLS, and the object store that upload parts are PUT to.

    test_cloud.py --cert C --key K --scenario S.json --record R.jsonl
                  --storage DIR [--port 443] [--upload-port 8443] -- command...

It listens, runs the command, and exits with the command's status when the
command ends (or kills it after the scenario's "timeout" seconds; SIGTERM
ends the command, then the cloud). Every
handshake, opened connection, received frame (text, ping, pong, close) and
PUT is appended to the record as one JSON line with a monotonic time "t".

Which endpoint a connection reaches is the first label of its Host header
(device.qa.orvikcloud.com -> "device"). The scenario's rules act on events
of an endpoint's n-th connection (counted from 0 over handshakes, "*" for
any):

    {"endpoint": "device", "conn": 0, "on": "open",
     "do": [{"send": {...}}, {"wait": 0.2}, {"close": [1000, "unpaired"]}]}

Events: "handshake" (before the upgrade; "reject" and "stop_reading" act
there), "open", "action:<name>" (a text
frame whose "action" is <name>). Actions: "send" (a JSON object), "wait"
(seconds), "close" ([code, reason]), "abort" (drop the TCP connection),
"reject" (answer the handshake with this HTTP status), "stop_reading"
(seconds during which no frame is read, so pings get no pong), "finish"
(send SIGUSR1 to the command: the test host ends its run), "repeat"
({"times": N, "every": seconds, "do": [...]}: the actions again and again,
for pushes that go on while the client does something else), "set" (raise a
flag by name). A rule with "if": <flag> acts only once the flag is raised,
on any connection: a cloud that answers one way before an event and another
after it (links a device to a show once its upload is through, say).

The event "signal" comes to every open connection when the test cloud
receives SIGUSR2: the test says when a push starts (once the video flows,
say) rather than a timer guessing it.

The show endpoint has no built-in answers: scenarios push its
"connection-context-message" and answer "get-device-service-config",
"show", "devices" and "servers" with rules; every "post-stats" it receives
is in the record like any other frame.

The account endpoint answers "signed-part-url" and "recording-clean-up" by
itself from what the store holds, each "signed-part-url" after the scenario's
"grantDelay" seconds (none when not given). The store answers PUTs with 200, or as the
scenario's "upload" rules say: {"offset": N, "status": 403, "times": 1} or
{"offset": N, "delay": seconds} (every time, or "times" times). The scenario's "uploadCertificate"
({"cert": path, "key": path}) gives the store a certificate of its own. A PUT
whose body ends before its Content-Length is refused (400) and stores nothing.

With --upload-url BASE --upload-root DIR the part URLs point at another
upload server (BASE/c2c/<file id>/<offset>, nginx with DAV for one) that
stores each part as DIR/c2c/<file id>/<offset>; the account endpoint then
answers from those files.
"""

import argparse
import asyncio
import hashlib
import http
import http.server
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

import websockets
import websockets.legacy.server as legacy_server

STORAGE_HOST = "uploads.orvikcloud-storage.com"


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def write(self, **entry):
        entry["t"] = time.monotonic()
        with self.lock:
            self.file.write(json.dumps(entry, sort_keys=True) + "\n")
            self.file.flush()


class Store:
    """The object store: parts by file id and offset, and how to answer."""

    def __init__(self, directory, rules, upload_root=None):
        self.directory = directory
        self.upload_root = upload_root
        self.rules = [dict(r) for r in rules]
        self.lock = threading.Lock()
        self.parts = {}  # file id -> {offset: size}

    def answer_for(self, offset):
        with self.lock:
            for rule in self.rules:
                if rule.get("offset") != offset:
                    continue
                if "status" in rule:
                    if rule.get("times", 1) > 0:
                        rule["times"] = rule.get("times", 1) - 1
                        return rule["status"], 0
                    continue
                if "delay" in rule:
                    if "times" in rule:
                        if rule["times"] <= 0:
                            continue
                        rule["times"] -= 1
                    return 200, rule["delay"]
        return 200, 0

    def keep(self, file_id, offset, body):
        name = os.path.join(self.directory, "%s_%d" % (file_id, offset))
        with open(name, "wb") as out:
            out.write(body)
        with self.lock:
            self.parts.setdefault(file_id, {})[offset] = len(body)

    def stored(self, file_id):
        """Offset -> size of the parts held for the file."""
        if self.upload_root:
            directory = os.path.join(self.upload_root, "c2c", os.path.basename(file_id))
            try:
                names = os.listdir(directory)
            except OSError:
                return {}
            return {int(name): os.path.getsize(os.path.join(directory, name))
                    for name in names if name.isdigit()}
        with self.lock:
            return dict(self.parts.get(file_id, {}))

    def missing(self, file_id, file_size):
        parts = self.stored(file_id)
        ranges, position = [], 0
        for offset in sorted(parts):
            if offset > position:
                ranges.append((position, offset - position))
            position = max(position, offset + parts[offset])
        if position < file_size:
            ranges.append((position, file_size - position))
        return ranges


def signed_url(args, file_id, offset):
    base = args.upload_url or "https://%s:%d" % (STORAGE_HOST, args.upload_port)
    return "%s/c2c/%s/%d?X-Signature=%s" % (base, file_id, offset, secrets.token_hex(8))


def make_upload_handler(store, recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_PUT(self):
            parts = urlsplit(self.path).path.strip("/").split("/")
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if len(body) < length:
                # The sender went away mid-body: a part that short would
                # shift every later resume.
                recorder.write(event="put", endpoint="storage", path=self.path, size=len(body),
                               declared=length, status=400)
                self.send_response(400)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            try:
                file_id, offset = parts[1], int(parts[2])
            except (IndexError, ValueError):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status, delay = store.answer_for(offset)
            if delay:
                time.sleep(delay)
            if 200 <= status < 300:
                store.keep(file_id, offset, body)
            recorder.write(event="put", endpoint="storage", file=file_id, offset=offset,
                           size=len(body), status=status, content_type=self.headers.get("Content-Type"),
                           sha256=hashlib.sha256(body).hexdigest())
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Handler


class Cloud:
    def __init__(self, args, scenario, recorder):
        self.args = args
        self.rules = scenario.get("rules", [])
        self.grant_delay = scenario.get("grantDelay", 0)
        self.recorder = recorder
        self.store = Store(args.storage, scenario.get("upload", []), args.upload_root)
        self.counts = {}
        self.flags = set()
        self.child = None
        self.open = set()  # the connections the "signal" event reaches

    def matching(self, endpoint, conn, event):
        for rule in self.rules:
            if rule.get("endpoint") != endpoint or rule.get("on") != event:
                continue
            if rule.get("conn", "*") not in ("*", conn):
                continue
            if "if" in rule and rule["if"] not in self.flags:
                continue
            yield rule

    def protocol_factory(self):
        cloud = self

        class Protocol(legacy_server.WebSocketServerProtocol):
            endpoint = "unknown"
            conn = -1
            reading_resumes = 0.0

            async def process_request(self, path, headers):
                host = headers.get("Host", "")
                self.endpoint = host.split(".")[0]
                self.conn = cloud.counts.get(self.endpoint, 0)
                cloud.counts[self.endpoint] = self.conn + 1
                split = urlsplit(path)
                cloud.recorder.write(event="handshake", endpoint=self.endpoint, conn=self.conn,
                                     host=host, path=split.path,
                                     query={k: v[0] for k, v in parse_qs(split.query).items()})
                for rule in cloud.matching(self.endpoint, self.conn, "handshake"):
                    for action in rule["do"]:
                        if "stop_reading" in action:
                            # From before the first frame can arrive.
                            self.reading_resumes = time.monotonic() + action["stop_reading"]
                        if "reject" in action:
                            cloud.recorder.write(event="reject", endpoint=self.endpoint,
                                                 conn=self.conn, status=action["reject"])
                            return http.HTTPStatus(action["reject"]), [("Content-Length", "0")], b""
                return None

            async def read_frame(self, max_size):
                while time.monotonic() < self.reading_resumes:
                    await asyncio.sleep(0.05)
                frame = await super().read_frame(max_size)
                entry = dict(event="frame", endpoint=self.endpoint, conn=self.conn,
                             opcode=int(frame.opcode))
                if frame.opcode == 1:
                    entry["text"] = frame.data.decode("utf-8", "replace")
                elif frame.opcode == 8:
                    entry["code"] = int.from_bytes(frame.data[:2], "big") if len(frame.data) >= 2 else None
                    entry["reason"] = frame.data[2:].decode("utf-8", "replace")
                cloud.recorder.write(**entry)
                return frame

        return Protocol

    async def run_actions(self, ws, actions):
        try:
            await self.run_actions_until_closed(ws, actions)
        except websockets.ConnectionClosed:
            pass

    async def run_actions_until_closed(self, ws, actions):
        for action in actions:
            if "send" in action:
                await ws.send(json.dumps(action["send"]))
            elif "wait" in action:
                await asyncio.sleep(action["wait"])
            elif "close" in action:
                code, reason = action["close"]
                await ws.close(code, reason)
            elif "abort" in action:
                ws.transport.abort()
            elif "finish" in action:
                if self.child and self.child.returncode is None:
                    self.child.send_signal(signal.SIGUSR1)
            elif "stop_reading" in action:
                ws.reading_resumes = time.monotonic() + action["stop_reading"]
            elif "set" in action:
                self.flags.add(action["set"])
            elif "repeat" in action:
                repeat = action["repeat"]
                for _ in range(repeat.get("times", 1)):
                    await self.run_actions_until_closed(ws, repeat["do"])
                    await asyncio.sleep(repeat.get("every", 0))

    async def builtin(self, ws, message):
        action = message.get("action")
        if ws.endpoint != "account":
            return
        if action == "signed-part-url":
            if self.grant_delay:
                await asyncio.sleep(self.grant_delay)
            await ws.send(json.dumps({
                "type": "signed-part-url-return",
                "presignedUrl": signed_url(self.args, message["uniqueFileName"], message["offset"]),
                "uuid": message["uniqueFileName"], "offset": message["offset"],
                "size": message["size"], "recordingId": "rec-" + message["uniqueFileName"][:8]}))
        elif action == "recording-clean-up":
            file_id = message["uniqueFileName"]
            missing = self.store.missing(file_id, message["fileSize"])
            reply = {"type": "recording-clean-up-return", "uuid": file_id,
                     "remainingData": sum(size for _, size in missing)}
            if missing:
                offset, size = missing[0]
                reply["missingOffsetAndSizes"] = [{"offset": o, "size": s} for o, s in missing]
                reply["cleanUpPart"] = {"offset": offset, "size": size, "partStatus": "new",
                                        "presignedUrl": signed_url(self.args, file_id, offset),
                                        "requestedDate": time.time()}
            await ws.send(json.dumps(reply))

    def signalled(self):
        self.recorder.write(event="signal")
        for ws in list(self.open):
            for rule in self.matching(ws.endpoint, ws.conn, "signal"):
                asyncio.ensure_future(self.run_actions(ws, rule["do"]))

    async def handler(self, ws, path):
        self.recorder.write(event="open", endpoint=ws.endpoint, conn=ws.conn)
        self.open.add(ws)
        for rule in self.matching(ws.endpoint, ws.conn, "open"):
            asyncio.ensure_future(self.run_actions(ws, rule["do"]))
        try:
            async for text in ws:
                try:
                    message = json.loads(text)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                await self.builtin(ws, message)
                event = "action:%s" % message.get("action")
                for rule in self.matching(ws.endpoint, ws.conn, event):
                    asyncio.ensure_future(self.run_actions(ws, rule["do"]))
        except websockets.ConnectionClosed:
            pass
        self.open.discard(ws)
        self.recorder.write(event="closed", endpoint=ws.endpoint, conn=ws.conn,
                            code=ws.close_code, reason=ws.close_reason)


def start_store(args, store, recorder, context):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.upload_port),
                                             make_upload_handler(store, recorder))
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def end_child(child):
    if child.returncode is None:
        try:
            child.terminate()
        except ProcessLookupError:
            pass  # ended meanwhile


async def main_async(args, command):
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    recorder = Recorder(args.record)
    cloud = Cloud(args, scenario, recorder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    store_context = context
    if "uploadCertificate" in scenario:
        # The upload store under a certificate of its own (one the client
        # must refuse, say), the websockets unchanged.
        store_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        store_context.load_cert_chain(scenario["uploadCertificate"]["cert"], scenario["uploadCertificate"]["key"])
    if not args.upload_url:
        start_store(args, cloud.store, recorder, store_context)
    server = await websockets.serve(cloud.handler, "127.0.0.1", args.port, ssl=context,
                                    create_protocol=cloud.protocol_factory(),
                                    ping_interval=None, max_size=2 ** 24)
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR2, cloud.signalled)
    child = await asyncio.create_subprocess_exec(*command)
    cloud.child = child
    # Stopped, the test cloud ends its command first and then itself: a
    # command that waits for the cloud's end (sleep, say) would otherwise
    # outlive it.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, end_child, child)
    try:
        status = await asyncio.wait_for(child.wait(), scenario.get("timeout", 60))
    except asyncio.TimeoutError:
        child.kill()
        await child.wait()
        status = 124
    server.close()
    return status


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit("usage: test_cloud.py [options] -- command...")
    split = argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--storage", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--upload-port", type=int, default=8443)
    parser.add_argument("--upload-url", default=None)
    parser.add_argument("--upload-root", default=None)
    args = parser.parse_args(argv[:split])
    os.makedirs(args.storage, exist_ok=True)
    sys.exit(asyncio.run(main_async(args, argv[split + 1:])))


if __name__ == "__main__":
    main()
