#!/usr/bin/python3
"""The audio programs against their peers, in the test sandbox.

sondrik: 10 s of a 1 kHz S24LE stereo sine, fed by copro-sim in 6144-byte
blocks as fast as the simulator takes them, encoded to AAC at 128 kb/s,
against gst-launch-1.0 encoding the same PCM with the same encoder ("faac",
the stand-in) from a file. Whole runs, start-up included on both sides, runs
interleaved: wall time, blocks per second and processor time per block
(user + system of the process, from wait4).

tolvex: talkback ADTS frames sent by a minimal nubrix (this script, on
"nubrix_socket") at the audio's own pace; latency from the datagram that
completes a block (the parser holds each frame until the next one begins)
to the block's message 8 as copro-sim reports it. p50 and p99.

usage: audio_bench.py [--build DIR] [--runs N]
"""
import argparse
import array
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/system"))
import audio_testing as audio  # noqa: E402

BLOCK = 6144


def run_and_measure(command, **kwargs):
    """Wall seconds and processor seconds (user + system) of one run."""
    started = time.monotonic()
    process = subprocess.Popen(command, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - started, usage.ru_utime + usage.ru_stime, process


def sondrik_run(build, source, scratch, pcm_path, blocks):
    simulator = audio.start_simulator(build, source, "--release", "10")
    work = tempfile.mkdtemp(dir=scratch)
    result = {}

    def run():
        result["wall"], result["cpu"], result["process"] = run_and_measure(
            [os.path.join(build, "components/sondrik/sondrik"), "--verbose", "--aud-codec-type=AAC",
             "--aud-enc-br=128000"],
            cwd=work, env=audio.plugin_env(build), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log = open(os.path.join(work, "sondrik.log"), "w")
    thread = threading.Thread(target=run)
    thread.start()
    simulator.command("wait-connections 1 20000")
    end = time.monotonic() + 30
    while "configuration: " not in open(os.path.join(work, "sondrik.log")).read() and time.monotonic() < end:
        time.sleep(0.02)

    # The encoder settings are answered with the codec once the pipeline is configured.
    while True:
        simulator.command("send 12 2 128000 0")
        line = simulator.expect(lambda l: " id=12 " in l and "flags=0x80" in l, "reply")
        if int(line.split("words=")[1].split()[0], 16) & 0xFF == 2:
            break
        time.sleep(0.05)
    with open(pcm_path, "rb") as f:
        pcm = f.read()
    path = os.path.join(scratch, "block.pcm")
    fed = time.monotonic()
    for i in range(blocks):
        chunk = pcm[i * BLOCK:(i + 1) * BLOCK]
        with open(path, "wb") as f:
            f.write(chunk)
        simulator.command(f"buffer-raw 9 {path} 0 {len(chunk)} 0 0 {len(chunk)} {i}")
    simulator.command("send 11")
    thread.join()
    feeding = time.monotonic() - fed
    audio.quit(simulator.process)
    return result["wall"], result["cpu"], feeding


def gst_run(build, pcm_path):
    wall, cpu, _ = run_and_measure(
        ["gst-launch-1.0", "-q", "filesrc", f"location={pcm_path}", "blocksize=6144", "!", "rawaudioparse",
         "pcm-format=s24le", "sample-rate=48000", "num-channels=2", "!", "audioconvert", "!",
         "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved", "!", "queue", "!",
         "faac", "bitrate=128000", "midside=false", "!",
         "audio/mpeg,mpegversion=4,stream-format=raw", "!", "queue", "!", "fakesink"],
        env=audio.plugin_env(build), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wall, cpu


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def tolvex_latency(build, source, scratch, seconds=10):
    sys.path.insert(0, os.path.join(build, "platform/nubrix/pb"))
    import orvik_ipc_interface_pb2 as ipc
    adts = os.path.join(scratch, "talkback.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                    "-t", str(seconds), "-ac", "2", "-c:a", "aac", "-f", "adts", adts], check=True)
    with open(adts, "rb") as f:
        data = f.read()
    frames, at = [], 0
    while at + 7 <= len(data):
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames.append(data[at:at + length])
        at += length

    os.makedirs("/var/run/veltra", exist_ok=True)
    path = "/var/run/veltra/nubrix_socket"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    listener.listen(1)
    simulator = audio.start_simulator(build, source, "--release", "8")
    arrivals = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                line = simulator.lines.get(timeout=0.2)
            except Exception:
                continue
            if line.startswith("sent ") and " id=8 " in line:
                arrivals.append(time.monotonic())
    watcher = threading.Thread(target=watch, daemon=True)
    work = tempfile.mkdtemp(dir=scratch)
    tolvex = subprocess.Popen([os.path.join(build, "components/talkback_pipeline_service/tolvex")], cwd=work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    conn, _ = listener.accept()
    conn.settimeout(20)
    while True:  # until the talkback request
        datagram = conn.recv(4096)
        message = ipc.OrvikIPCMessages()
        message.ParseFromString(datagram[1:])
        if datagram[0] == 14 and message.WhichOneof("body") == "onTalkbackEnabled":
            break
    watcher.start()
    sent = []
    start = time.monotonic()
    for index, frame in enumerate(frames):
        delay = start + index * 1024 / 48000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        envelope = ipc.OrvikIPCMessagesToClient()
        body = envelope.onTalkbackReceive
        body.size, body.sampleRate, body.encodingFormat, body.seqId, body.isConnected = len(frame), 0, 0, index, True
        fd = os.memfd_create("talkback")
        os.write(fd, frame)
        sent.append(time.monotonic())
        conn.sendmsg([bytes([14]) + envelope.SerializeToString()],
                     [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
        os.close(fd)
    time.sleep(1)
    stop.set()
    tolvex.send_signal(2)
    tolvex.wait(30)
    audio.quit(simulator.process)
    conn.close()
    listener.close()
    os.unlink(path)
    # Block k comes out when frame k + 1 arrives.
    latencies = [(arrivals[k] - sent[k + 1]) * 1000 for k in range(min(len(arrivals), len(sent) - 1))]
    return latencies, len(frames), len(arrivals)


def inside(args):
    build, source, scratch = args.build, args.source, args.scratch
    pcm = os.path.join(scratch, "tone.pcm")
    with open(pcm, "wb") as f:
        f.write(audio.sine_s24le_stereo(1000, 10))
    blocks = -(-os.path.getsize(pcm) // BLOCK)
    ours, theirs = [], []
    for _ in range(args.runs):
        ours.append(sondrik_run(build, source, scratch, pcm, blocks))
        theirs.append(gst_run(build, pcm))
    wall = statistics.median(r[0] for r in ours)
    cpu = statistics.median(r[1] for r in ours)
    feed = statistics.median(r[2] for r in ours)
    gwall = statistics.median(r[0] for r in theirs)
    gcpu = statistics.median(r[1] for r in theirs)
    print(f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}, "
          f"load average {os.getloadavg()[0]:.1f}; {args.runs} runs each, medians")
    print(f"sondrik    AAC 128k: {blocks} blocks, wall {wall:.2f} s (feeding {feed:.2f} s), "
          f"{blocks / wall:.0f} blocks/s, cpu {cpu * 1000 / blocks:.3f} ms/block")
    print(f"gst-launch AAC 128k: {blocks} blocks, wall {gwall:.2f} s, {blocks / gwall:.0f} blocks/s, "
          f"cpu {gcpu * 1000 / blocks:.3f} ms/block")
    print(f"ratio sondrik/gst-launch: wall {wall / gwall:.2f}, cpu {cpu / gcpu:.2f}")
    latencies, frames, blocks_out = tolvex_latency(build, source, scratch)
    print(f"tolvex latency datagram -> message 8 ({frames} frames, {blocks_out} blocks): "
          f"p50 {pct(latencies, 50):.2f} ms, p99 {pct(latencies, 99):.2f} ms, max {max(latencies):.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--source", default=os.path.join(HERE, ".."))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--scratch")
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    args.source = os.path.realpath(args.source)
    if args.inside:
        os.environ["AUDIO_TEST_SCRATCH"] = args.scratch
        return inside(args)
    with tempfile.TemporaryDirectory(prefix="audio-bench-") as scratch:
        os.chmod(scratch, 0o755)
        return subprocess.run([os.path.join(args.build, "tests/sandbox/sandbox"), scratch, "--", "/usr/bin/python3",
                               os.path.abspath(__file__), "--inside", "--build", args.build, "--source", args.source,
                               "--runs", str(args.runs), "--scratch", scratch]).returncode


if __name__ == "__main__":
    sys.exit(main())
