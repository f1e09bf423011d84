#!/usr/bin/python3
"""paxfer's end-to-end cost against cat of the same file.

Both sides start one process per copy and end with the file's bytes in the
same store directory (a tmpfs). paxfer's side goes through kormax's file
handlers on a real router (files_test_host): the control-socket request,
the open, a co-processor buffer from the simulator (a memfd), the file read
into it, the data message, the simulator reading the buffer into the store,
the close and the answer. cat's side is one read and one write of the same
bytes. Runs interleave, one of each in turn; the report gives wall-clock
p50 and p99 per copy, MiB/s at the median, and the ratio of the medians.

It needs root (a private run directory for the control socket).

usage: paxfer_bench.py [--build DIR] [--runs N] [--sizes MiB,MiB,...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from simdevice import paths


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--sizes", default="1,5,32")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inner:
        # A private /run for the control socket, in a mount namespace of its own.
        script = os.path.abspath(__file__)
        inner = f"mount -t tmpfs tmpfs /run && exec /usr/bin/python3 {script} --inner " + " ".join(
            f"'{a}'" for a in sys.argv[1:])
        sys.exit(subprocess.call(["unshare", "-m", "--propagation", "private", "sh", "-c", inner]))

    build = os.path.abspath(args.build)
    paxfer = paths.program(build, "paxfer")
    host_binary = paths.program(build, "files_test_host")
    work = tempfile.mkdtemp(prefix="paxfer-bench-")
    store = tempfile.mkdtemp(prefix="paxfer-bench-store-", dir="/run")
    host = subprocess.Popen([host_binary, work, store], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    assert host.stdout.readline().strip() == "ready"
    print(f"cores: {os.cpu_count()}, runs: {args.runs} each, interleaved")
    print(f"{'size':>8} {'side':>7} {'p50 ms':>9} {'p99 ms':>9} {'MiB/s':>8}")
    try:
        for mib in (int(s) for s in args.sizes.split(",")):
            source = os.path.join("/run", f"bench-{mib}.bin")
            with open(source, "wb") as f:
                f.write(os.urandom(mib << 20))
            times = {"paxfer": [], "cat": []}
            for _ in range(args.runs):
                start = time.perf_counter()
                subprocess.run([paxfer, source], check=True, stdout=subprocess.DEVNULL)
                times["paxfer"].append(time.perf_counter() - start)
                start = time.perf_counter()
                with open(os.path.join(store, f"cat-{mib}.bin"), "wb") as out:
                    subprocess.run(["cat", source], check=True, stdout=out)
                times["cat"].append(time.perf_counter() - start)
            with open(source, "rb") as a, open(os.path.join(store, os.path.basename(source)), "rb") as b:
                assert a.read() == b.read(), "paxfer's copy differs"
            for side, values in times.items():
                p50 = statistics.median(values)
                print(f"{mib:>6}Mi {side:>7} {p50 * 1000:9.2f} {percentile(values, 0.99) * 1000:9.2f} {mib / p50:8.1f}")
            print(f"{mib:>6}Mi   ratio {statistics.median(times['paxfer']) / statistics.median(times['cat']):9.2f}")
            os.unlink(source)
    finally:
        host.stdin.close()
        host.wait(timeout=10)
        subprocess.call(["rm", "-rf", work, store])


if __name__ == "__main__":
    main()
