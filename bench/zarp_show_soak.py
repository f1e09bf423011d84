#!/usr/bin/python3
"""A show held for --minutes on a busy 2-core device: the main job's show
(tools/run_device: kormax boots the services in the sandbox, the test
cloud pairs the device and links it to a live show, zentrel streams the
camera over ZARP through nubrix, the talkback comes from the show and the
device's audio goes to it), with the show's server, zarp-peer, in a network
namespace of its own on cores of its own, as a real server has its own
machine. The server sets the show's latency and sends a 1080p50 monitor feed
beside the talkback for the whole show.

The device (the sandbox: kormax and every service it starts) runs on the two
--device-cores beside two busy loops on each; the co-processor's simulators
and the camera, which are hardware on the device, and the test cloud run on
the other cores. Loss is made in both directions by an iptables statistic
match inside the two namespaces (namespace-loss, the rules the ZARP
benchmarks use: this machine's kernel has no netem); every datagram each
side sent and the other received is counted, the achieved loss is printed,
and a row whose loss is off by more than 2 points is refused.

Per run (a camera format at a loss):
- frames: taken by zentrel from the camera, sent over ZARP (the span of the
  video bundles' sequence numbers at the server), whole at the server, on
  time (the bundle's age at its arrival, its capture time against the
  server's clock, within the show's latency + 50 ms), and the frames lost
  in between with what the logs say of them;
- link drops: each "disconnected" at the server, with the lines of the
  server and of the device that came with it;
- the bundles' age at the server, p95 per 10 s window (lowest and highest
  window), and the windows above latency + 50 ms;
- memory (VmRSS) and descriptors of kormax and each service, sampled every
  --interval seconds while the camera runs and judged as
  soak_judge.py judges them: the last third's median memory within 10 %
  of the first third's, the last third's fewest descriptors not above the
  first third's median.

Not part of the test suite: it takes as long as it is asked to. Run as root
(namespaces, iptables) from the repository root.

usage: bench/zarp_show_soak.py [--minutes M] [--formats 1080p50,2160p25] [--loss 0,10]
                               [--latency-ms N] [--device-cores 6,7] [--server-cores 0,1]
                               [--other-cores 2-5] [--interval S] [--logs DIR] [--build DIR]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import threading
import time

from simdevice import paths, zarp_peer
from simdevice.netns import NetNamespaces
from run_device.show_peers import Cloud
from run_device.job import Run, run_device
from run_device.logged import count, lines
from run_device.options import Options
from simdevice.processes import command_line, descendants, kill
from simdevice.scratch import scratch_directory
from run_device_soak import label, sample
from soak_judge import judge

BENCH = os.path.dirname(os.path.abspath(__file__))

FORMATS = {"1080p50": ("1920x1080", 50), "2160p25": ("3840x2160", 25)}
SERVICES = ("kormax", "zentrel", "nubrix", "tolvex", "sondrik")
MONITOR_SECONDS = 20
WINDOW_S = 10
# A ZARP sender that has more video frames staged than this drops them all
# (the transport's kMaxStagedPerChannel): a run of lost frames longer than
# it came from a sender that fell behind, not from the link.
STAGED_AT_MOST = 60
# The logs of a run that tell what happened in it.
LOGS = ("zarp-peer.log", "syslog.log", "kormax.log", "firmware.log", "device.log", "cloud.log")
# zarp-peer's lines that are its routine, not news about the link.
ROUTINE = ("arrival ", "bundle ", "time ", "stats ", "heartbeat ", "symbol ", "control ", "netio ")
# The device's lines that tell why a link or a frame went.
CAUSES = ("watchdog", "connectionTimeout", "time sync", "sync failed", "disconnect", "Disconnect", "inactive",
          "drop the video", "error code 60", "refused", "faster than the buffer", "popped faster than pushed",
          "not connected", "silence", "timed out", "no Observer registered")


def cores(text):
    return {int(core) for core in text.split(",")}


def pin_tree(root, cpus):
    """Every thread of root and of what runs below it on these cores; what
    they start later inherits them."""
    for pid in [root] + descendants(root):
        for task in glob.glob(f"/proc/{pid}/task/*"):
            try:
                os.sched_setaffinity(int(os.path.basename(task)), cpus)
            except OSError:
                pass


def namespace_loss(verb, sender, sender_link, receiver, receiver_link, percent, build):
    return subprocess.run([paths.program(build, "namespace-loss"), verb, sender, sender_link, receiver, receiver_link,
                           f"{percent:g}"], capture_output=True, text=True)


class SoakCloud(Cloud):
    """The show's cloud with zarp-peer in a namespace of its own, on the
    server's cores, and the loss on the link between it and the device."""

    settings = None

    def server_link(self, net):
        s = SoakCloud.settings
        self.namespaces = NetNamespaces(attach=net[net.index("--target") + 1], links=("zarp0", "zarp1"),
                                        addresses=(zarp_peer.DEVICE_ADDRESS, zarp_peer.SERVER_ADDRESS))
        self.device_ns, self.server_ns = self.namespaces.a, self.namespaces.b
        for path in self.paths():
            laid = namespace_loss("set", *path, s.loss, s.build)
            if laid.returncode != 0:
                raise SystemExit(laid.stderr.strip())
        return "zarp1", ["ip", "netns", "exec", self.server_ns, "taskset", "-c", s.server_cores]

    def paths(self):
        """The two directions: the device to the server, and back."""
        return ((self.device_ns, "zarp0", self.server_ns, "zarp1"), (self.server_ns, "zarp1", self.device_ns, "zarp0"))

    def loss_counts(self):
        """{direction: "sent N received N achieved P made yes|no"}."""
        s = SoakCloud.settings
        return {direction: namespace_loss("counts", *path, s.loss, s.build).stdout.strip()
                for direction, path in zip(("device to server", "server to device"), self.paths())}

    def stop(self):
        super().stop()
        if getattr(self, "namespaces", None):
            self.namespaces.close()


class SoakRun(Run):
    """The main job's run of one show, its device pinned, with the server's
    monitor feed and the samples of the services taken beside it."""

    cloud_type = SoakCloud

    def __init__(self, options, scratch, settings):
        super().__init__(options, scratch)
        self.settings = settings
        self.samples = {}
        self.losses = None
        self.done = threading.Event()
        self.monitor_file = None

    def boot(self):
        super().boot()
        pin_tree(self.kormax.process.pid, self.settings.device_cpus)
        threading.Thread(target=self.drive_server, daemon=True).start()
        threading.Thread(target=self.sample_services, daemon=True).start()

    def drive_server(self):
        """Once the device's link is up: the show's latency, then the monitor
        feed again and again until the show ends. zarp-peer's log grows by
        lines a frame: it is read on from where it was read to."""
        with open(self.cloud.peer_log, errors="replace") as log:
            while "connected\n" not in log.readlines():
                if self.done.wait(0.2):
                    return
            self.cloud.peer_command(f"latency 100 {self.settings.latency_ms}")
            frames, running = 0, False
            while not self.done.is_set():
                for line in log.readlines():
                    if line.startswith("monitor done "):
                        frames, running = frames + int(line.split()[2]), False
                if not running:
                    self.cloud.peer_command(f"monitor {self.monitor_file} 50 start={frames + 1}")
                    running = True
                self.done.wait(0.5)

    def sample_services(self):
        """(name, pid) -> [(seconds since the camera began, rss kB, fds)]
        while the camera's frames go in."""
        begin = None
        while not self.done.is_set():
            if self.device is not None and self.device.running():
                begin = begin or time.monotonic()
                now = time.monotonic() - begin
                for pid in descendants(self.kormax.process.pid):
                    name = label(command_line(pid))
                    taken = sample(pid) if name in SERVICES else None
                    if taken:
                        self.samples.setdefault((name, pid), []).append((now, *taken))
            elif begin is not None:
                return
            self.done.wait(self.settings.interval)

    def clean_stop(self):
        # The namespaces go with the sandbox: their counts first.
        self.done.set()
        self.losses = self.cloud.loss_counts()
        super().clean_stop()


def monitor_video(path):
    """The show's monitor feed: 1080p50 H.264, light (CRF 38) as a return
    feed is, a key frame a second."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=50",
                    "-frames:v", str(MONITOR_SECONDS * 50), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "38",
                    "-pix_fmt", "yuv420p", "-g", "50", "-bf", "0", "-x264-params", "aud=1", "-f", "h264", path],
                   check=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else None


def unwrap(sequences):
    """16-bit sequence numbers as a growing count."""
    out, base, last = [], 0, None
    for seq in sequences:
        if last is not None and seq < last - 32768:
            base += 65536
        last = seq
        out.append(seq + base)
    return out


def news(lines_between):
    return [line for line in lines_between if line and not line.startswith(ROUTINE)]


def device_causes(scratch, limit=6):
    """The device's lines (syslog, kormax) that tell of drops and losses,
    counted by their text, the most frequent first."""
    found = {}
    for log in ("syslog.log", "kormax.log"):
        for line in lines(os.path.join(scratch, log)):
            if any(word in line for word in CAUSES):
                key = line.split(": ", 1)[-1][:160]
                found[key] = found.get(key, 0) + 1
    return sorted(found.items(), key=lambda item: -item[1])[:limit]


def analyse(run, settings, fmt, rate):
    """The row of one run, and its report printed."""
    s = run.scratch
    peer = lines(run.cloud.peer_log)
    # The device's video comes on channel 0.
    arrivals = []
    for index, line in enumerate(peer):
        words = line.split()
        if words[:1] == ["arrival"] and len(words) >= 6 and words[2] == "0":
            age = (int(words[5]) - int(words[4])) % 2**32
            arrivals.append((index, int(words[1]), int(words[3]) / 1e9, age - 2**32 if age >= 2**31 else age))
    found = [re.match(r"^frames in: ([0-9]+), ([0-9.]+) s", line) for line in lines(os.path.join(s, "device.log"))]
    found = [match for match in found if match]
    taken = int(found[-1].group(1)) if found else 0
    camera_s = float(found[-1].group(2)) if found else 0
    sequences = unwrap([seq for _, seq, _, _ in arrivals])
    whole = len(set(sequences))
    span = max(sequences) - min(sequences) + 1 if sequences else 0
    bound = settings.latency_ms + 50
    on_time = sum(1 for _, _, _, age in arrivals if age <= bound)
    row = {"format": fmt, "loss": settings.loss, "taken": taken, "sent": span, "whole": whole, "on_time": on_time}

    print(f"\n=== {fmt}, loss {settings.loss:g} % asked, {settings.minutes:g} min ===")
    made = True
    achieved = []
    for direction, text in (run.losses or {}).items():
        print(f"loss {direction}: {text}")
        words = text.split()
        achieved.append(words[5] if len(words) >= 8 else "?")
        made = made and words[-1:] == ["yes"]
    row["achieved"] = "/".join(achieved) or "?"
    if not made:
        print("ROW REFUSED: the loss made is not the loss asked (within 2 points)")
    row["refused"] = not made

    # Link drops: each "disconnected" at the server while the camera's
    # frames still came; the one after the last is the show's end.
    last = arrivals[-1][0] if arrivals else 0
    drops = [i for i, line in enumerate(peer) if line == "disconnected" and i < last]
    row["drops"] = len(drops)
    print(f"link drops: {len(drops)}")
    for i in drops:
        after = next((seq for index, seq, _, _ in arrivals if index > i), None)
        print(f"  drop before frame {after}; zarp-peer's lines before it: {news(peer[max(0, i - 200):i])[-6:]}")

    # Frames lost beyond the fountain code: sequence numbers never whole.
    seen = set(sequences)
    gaps = [seq for seq in range(min(sequences), max(sequences) + 1) if seq not in seen] if sequences else []
    print(f"frames: {taken} taken from the camera ({taken / camera_s if camera_s else 0:.1f} a second of the "
          f"{rate} asked), {span} sent over ZARP, {whole} whole at the server, {on_time} on time "
          f"(age <= {bound} ms); {len(gaps)} lost on the link")
    refused = count(os.path.join(s, "syslog.log"), r"push buffer faster than the buffer is popped")
    if taken > span:
        print(f"  {taken - span} frame(s) taken but never sent: the valve refused {refused}; "
              "the rest the encoder or the link's state held back (the device's lines below)")
    # Each run of frames lost together, with the age of the frames around
    # it: a run of many frames is no loss the fountain code failed to
    # repair (random loss takes a datagram here and there), but frames that
    # never left the device or a link that stalled.
    ages = dict(zip(sequences, ((index, age) for index, _, _, age in arrivals)))
    bursts = []
    for seq in gaps:
        if bursts and bursts[-1][1] == seq - 1:
            bursts[-1][1] = seq
        else:
            bursts.append([seq, seq])
    for first_lost, last_lost in bursts[:20]:
        before, after = ages.get(first_lost - 1, (0, None)), ages.get(last_lost + 1, (len(peer), None))
        print(f"  frames {first_lost}..{last_lost} ({last_lost - first_lost + 1}) not whole; the frames around them "
              f"{before[1]} and {after[1]} ms old at the server; zarp-peer said in between: "
              f"{news(peer[before[0]:after[0]])[:4]}"
              + ("; more than the sender stages: it fell behind and dropped what it held"
                 if last_lost - first_lost + 1 > STAGED_AT_MOST else ""))
    if len(bursts) > 20:
        print(f"  ... and {len(bursts) - 20} more runs")
    for text, times in device_causes(s):
        print(f"  device said {times}x: {text}")

    # The bundles' age at the server per 10 s window.
    windows = {}
    first = arrivals[0][2] if arrivals else 0
    for _, _, at, age in arrivals:
        windows.setdefault(int((at - first) // WINDOW_S), []).append(age)
    p95s = [percentile(ages, 0.95) for _, ages in sorted(windows.items())]
    late = [w * WINDOW_S for w, ages in sorted(windows.items()) if percentile(ages, 0.95) > bound]
    row["p95"] = (min(p95s), max(p95s)) if p95s else (None, None)
    row["late_windows"] = len(late)
    print(f"age at the server, p95 per {WINDOW_S} s window: lowest {row['p95'][0]} ms, highest {row['p95'][1]} ms "
          f"over {len(p95s)} windows; above {bound} ms: {len(late)} {late[:10]}")
    print("p95 by window (ms): " + " ".join(str(p) for p in p95s))

    # Memory and descriptors of each service.
    settle = min(60.0, settings.minutes * 60 / 4)
    row["services"] = {}
    print(f"{'service':10s} {'pid':>7s} {'RSS MB 1st/3':>12s} {'last/3':>7s} {'drift':>6s} {'fds 1st/3':>9s} "
          f"{'fewest':>7s}  verdict")
    for (name, pid), series in sorted(run.samples.items()):
        verdict = judge(series, settle, 0.10)
        if verdict is None:
            # kormax's children carry its name until they run an init
            # script: they come and go between samples.
            if name != "kormax":
                print(f"{name:10s} {pid:7d}  (ran less than {settle:g} s: not judged)")
            continue
        rss_end = verdict["rss_end"]
        ok = verdict["flat"] and verdict["fds_ok"]
        row["services"][name] = (verdict["rss0"] / 1024, rss_end / 1024,
                                 verdict["fds_first_median"], verdict["fds_last_fewest"], ok)
        print(f"{name:10s} {pid:7d} {verdict['rss0'] / 1024:12.1f} {rss_end / 1024:7.1f} "
              f"{100 * verdict['drift']:5.1f}% {verdict['fds_first_median']:9g} {verdict['fds_last_fewest']:7g}  "
              + ("flat" if ok else ("RSS GROWS " if not verdict["flat"] else "") +
                 ("DESCRIPTORS GROW" if not verdict["fds_ok"] else "")))
    print(f"frame rate {rate} fps; talkback: {next((l for l in peer if l.startswith('talkback done')), 'not done')}; "
          f"monitor feed: {sum(int(l.split()[2]) for l in peer if l.startswith('monitor done '))} frames sent")
    return row


def soak(settings, fmt):
    size, rate = FORMATS[fmt]
    options = Options(build=settings.build, size=size, rate=rate, frames=int(settings.minutes * 60 * rate),
                      phases=("cloud",))
    SoakCloud.settings = settings
    with scratch_directory(prefix="zarp-show-soak.", mode=0o755) as scratch:
        options.output = os.path.join(scratch, "out", "device-cloud.h264")
        os.makedirs(os.path.dirname(options.output))
        work = os.path.join(scratch, "run-device")
        os.makedirs(work)
        run = SoakRun(options, work, settings)
        run.monitor_file = os.path.join(scratch, "monitor.h264")
        monitor_video(run.monitor_file)
        status = run_device(run)
        print(f"the main job's show ended with status {status}")
        if settings.logs:
            kept = os.path.join(settings.logs, f"{fmt}-loss{settings.loss:g}")
            os.makedirs(kept, exist_ok=True)
            for name in LOGS:
                if os.path.isfile(os.path.join(work, name)):
                    shutil.copy(os.path.join(work, name), kept)
            print(f"the run's logs are kept in {kept}")
        row = analyse(run, settings, fmt, rate)
        row["status"] = status
        return row


def table(rows, settings):
    bound = settings.latency_ms + 50
    print(f"\nZARP show soak, {settings.minutes:g} min a run; device on cores {settings.device_cores} beside "
          f"{2 * len(settings.device_cpus)} busy loops, server on {settings.server_cores}; on time: age <= {bound} ms")
    print(f"{'format':8s} {'loss asked/made (dev>srv / srv>dev)':36s} {'taken':>6s} {'sent':>6s} {'whole':>6s} "
          f"{'on time':>7s} {'drops':>5s} {'p95 min..max ms':>16s} {'late wins':>9s}")
    for r in rows:
        p95 = f"{r['p95'][0]}..{r['p95'][1]}"
        print(f"{r['format']:8s} {str(r['loss']) + ' / ' + r['achieved'] + (' REFUSED' if r['refused'] else ''):36s} "
              f"{r['taken']:6d} {r['sent']:6d} {r['whole']:6d} {r['on_time']:7d} {r['drops']:5d} {p95:>16s} "
              f"{r['late_windows']:9d}")
    print(f"\n{'format':8s} {'loss':>4s} " + " ".join(f"{name + ' RSS MB / fds':>26s}" for name in SERVICES))
    for r in rows:
        cells = []
        for name in SERVICES:
            v = r["services"].get(name)
            cells.append(f"{v[0]:.0f}>{v[1]:.0f} / {v[2]:g}>{v[3]:g}{'' if v[4] else ' !'}" if v else "-")
        print(f"{r['format']:8s} {r['loss']:4g} " + " ".join(f"{c:>26s}" for c in cells))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--formats", default="1080p50")
    parser.add_argument("--loss", default="0,10", help="percent lost in each direction, one run each")
    parser.add_argument("--latency-ms", type=int, default=500, help="the show's latency, which the server sets")
    parser.add_argument("--device-cores", default="6,7")
    parser.add_argument("--server-cores", default="0,1")
    parser.add_argument("--other-cores", help="cores of the camera, the simulators and the test cloud (default: the"
                        " rest)")
    parser.add_argument("--interval", type=float, default=5, help="seconds between samples of the services")
    parser.add_argument("--logs", help="a directory that keeps each run's logs")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(BENCH), "build"))
    settings = parser.parse_args()
    settings.build = os.path.realpath(settings.build)
    settings.device_cpus = cores(settings.device_cores)
    server = cores(settings.server_cores)
    unknown = [f for f in settings.formats.split(",") if f not in FORMATS]
    if unknown or settings.device_cpus & server or os.geteuid() != 0:
        parser.error(f"formats are {', '.join(FORMATS)}; the device's and the server's cores apart; run as root")
    # What is neither the device nor the server (the camera, the
    # co-processor's simulators, the test cloud) runs on the other cores.
    others = cores(settings.other_cores) if settings.other_cores else \
        set(os.sched_getaffinity(0)) - settings.device_cpus - server
    os.sched_setaffinity(0, others or set(os.sched_getaffinity(0)) - settings.device_cpus)
    os.umask(0o077)
    busy = [subprocess.Popen(["taskset", "-c", str(core), "/bin/sh", "-c", "while :; do :; done"])
            for core in sorted(settings.device_cpus) for _ in range(2)]
    rows = []
    losses = [float(loss) for loss in settings.loss.split(",")]
    try:
        for fmt in settings.formats.split(","):
            for loss in losses:
                settings.loss = loss
                rows.append(soak(settings, fmt))
    finally:
        for process in busy:
            kill(process)
    table(rows, settings)
    ok = all(not r["refused"] and r["status"] == 0 and r["drops"] == 0 and r["late_windows"] == 0
             and r["whole"] == r["sent"] and all(v[4] for v in r["services"].values()) for r in rows)
    print("\nsoak: " + ("no drop, no frame lost on the link, every window on time, every service flat" if ok
                        else "NOT HELD (see each run above)"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
