"""What of this machine a test run must leave as it found it: the time
zone link, the clock, /etc, /var/nonvolatile and the system's logs.

Programs under test run as root in the sandbox and are sent times, zones
and files by peers that may lie; a slip in the sandbox would set the
machine's clock or zone or write into its logs, and nothing else would
notice. A run takes a snapshot at its start and compares at its end:

    before = host_state.snapshot()
    ...                                   # the tests
    problems = host_state.changes(before, host_state.snapshot())

As a program: `host_state.py save FILE` writes a snapshot, `host_state.py
check FILE` compares the machine with it, prints each change and exits 1
when there is one. A clock step forgiven (a virtual machine snapshot's) is
printed too. Reads only; changes nothing.
"""
import json
import os
import re
import subprocess
import sys
import time

# Written by the package manager, which the install step runs before the
# tests (and which a parallel install on the machine may run at any time).
PACKAGE_LOGS = ("/var/log/apt", "/var/log/dpkg.log", "/var/log/alternatives.log")

# The clock against the monotonic clock: how far it may move while nobody
# sets it. A time daemon slews it, chrony at up to 83333 ppm (ntpd and
# systemd-timesyncd at 500): a case may see that share of its length, plus
# the noise of reading two clocks, up to CLOCK_SLACK_S. Every move above the
# noise is printed, tolerated or not.
CLOCK_SLACK_S = 2.0
CLOCK_NOISE_S = 0.05
SLEW_MAX = 0.083333
# The largest forward step a snapshot explains.
SNAPSHOT_STEP_MAX_S = 600.0

# The kernel's line when this virtual machine resumes from a snapshot (its
# generation id changed; the random generator is reseeded). The machine
# stands still meanwhile and its wall clock is then stepped to the host's,
# which no test did. Some machines' kernels print no such line: there the
# machine's own agent, the init process, drops the page cache as it resumes,
# and the kernel names it with its global pid, 1, which no process a test
# starts can have (any other root process that drops the cache is named
# with its own pid, and a name holding "(1)" still has its pid after it).
# Only the kernel's own line counts: one written through /dev/kmsg carries
# the user facility (the kernel forces it), and `dmesg -r` shows the
# facility in its prefix. The steps seen
# were forward by seconds to a minute; only such a step is forgiven, only
# when the log could be read at both ends, and only for a line stamped
# inside the run: after the last line the log held at its start.
VM_SNAPSHOT = re.compile(r"^<([0-9]+)>\[\s*(\d+\.\d+)\] (?:random: crng reseeded due to virtual machine fork"
                         r"|[^\n]{1,16} \(1\): drop_caches: [0-9]+)$")
LOG_STAMP = re.compile(r"^<[0-9]+>\[\s*(\d+\.\d+)\] ")
KERNEL_FACILITY_PRIORITIES = 8


def _kernel_log():
    """(the kernel's own snapshot stamps, the stamp of the log's last line);
    None when the log cannot be read (then no stamp can be told new). Its
    ring only loses old lines, so a stamp that appears is a snapshot since
    the last look."""
    try:
        read = subprocess.run(["dmesg", "-r"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    if read.returncode != 0:
        return None
    lines = read.stdout.splitlines()
    stamps = [found.group(2) for found in map(VM_SNAPSHOT.match, lines)
              if found and int(found.group(1)) < KERNEL_FACILITY_PRIORITIES]
    ends = [float(found.group(1)) for found in map(LOG_STAMP.match, lines) if found]
    return stamps, max(ends, default=0.0)


def _clock_offset():
    """The wall clock less the monotonic one, read where the two readings
    of the monotonic clock around it are closest (a thread put off between
    two readings would add its wait)."""
    samples = []
    for _ in range(5):
        first = time.monotonic()
        wall = time.time()
        last = time.monotonic()
        samples.append((last - first, wall - (first + last) / 2))
    return min(samples)[1]


def _tree(root, skip=()):
    """Each entry under root (root included) by path: its kind, size,
    modification time and link target. Unreadable folders are passed
    over; a missing root gives an empty tree."""
    entries = {}

    def note(path):
        try:
            status = os.lstat(path)
        except OSError:
            return
        entry = {"mode": status.st_mode, "size": status.st_size, "mtime": status.st_mtime_ns}
        if os.path.islink(path):
            entry["target"] = os.readlink(path)
        entries[path] = entry

    def skipped(path):
        return any(path == s or path.startswith(s + "/") for s in skip)

    if not os.path.lexists(root):
        return entries
    note(root)
    for directory, folders, files in os.walk(root, onerror=lambda error: None):
        folders[:] = [f for f in folders if not skipped(os.path.join(directory, f))]
        for name in folders + files:
            path = os.path.join(directory, name)
            if not skipped(path):
                note(path)
    return entries


def snapshot():
    """The machine's state as a plain dictionary (JSON-serialisable)."""
    try:
        zone = os.readlink("/etc/localtime")
    except OSError:
        zone = None
    log = _kernel_log()
    return {
        "zone": zone,
        "clock_offset": _clock_offset(),
        "monotonic": time.monotonic(),
        "vm_snapshots": log[0] if log else None,
        "kernel_log_end": log[1] if log else None,
        "etc": _tree("/etc"),
        "nonvolatile": _tree("/var/nonvolatile"),
        "logs": _tree("/var/log", skip=PACKAGE_LOGS),
    }


def _tree_changes(label, before, after):
    problems = []
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old == new:
            continue
        if old is None:
            problems.append(f"{label}: {path} appeared")
        elif new is None:
            problems.append(f"{label}: {path} disappeared")
        else:
            what = [key for key in ("mode", "size", "mtime", "target") if old.get(key) != new.get(key)]
            problems.append(f"{label}: {path} changed ({', '.join(what)})")
    return problems


def _clock_verdict(before, after):
    """(the clock's problem or None, the note of a move tolerated or a step
    forgiven, or None)."""
    moved = after["clock_offset"] - before["clock_offset"]
    elapsed = after["monotonic"] - before["monotonic"]
    slack = min(CLOCK_SLACK_S, CLOCK_NOISE_S + SLEW_MAX * elapsed)
    if abs(moved) <= CLOCK_NOISE_S:
        return None, None
    if abs(moved) <= slack:
        return None, f"clock moved {moved:+.2f} s against the monotonic clock in {elapsed:.1f} s, within what" \
                     f" slewing makes in that time ({slack:.2f} s): tolerated"
    problem = f"clock: moved {moved:+.2f} s against the monotonic clock in {elapsed:.1f} s (slewing makes" \
              f" at most {slack:.2f} s)"
    stamps_before, stamps_after = before.get("vm_snapshots"), after.get("vm_snapshots")
    if stamps_before is None or stamps_after is None:
        return problem + " (the kernel log could not be read at both ends: no snapshot can explain it)", None
    start, end = before.get("kernel_log_end"), after.get("kernel_log_end")
    appeared = sorted(set(stamps_after) - set(stamps_before), key=float)
    inside = [stamp for stamp in appeared if start is not None and end is not None and start < float(stamp) <= end]
    if not inside:
        outside = f" (a snapshot line stamped {', '.join(appeared)}, outside the run's kernel times" \
                  f" {start}-{end}, explains nothing)" if appeared else ""
        return problem + outside, None
    if not 0 < moved <= SNAPSHOT_STEP_MAX_S:
        return problem + f" (a snapshot at kernel time {', '.join(inside)} explains only a forward step of up to" \
                         f" {SNAPSHOT_STEP_MAX_S:.0f} s)", None
    return None, f"clock stepped {moved:+.1f} s across a virtual machine snapshot at kernel time" \
                 f" {', '.join(inside)}: forgiven"


def changes(before, after):
    """One line for each way `after` differs from `before`; none when the
    machine is as it was."""
    problems = []
    if before["zone"] != after["zone"]:
        problems.append(f"time zone: /etc/localtime was {before['zone']}, now {after['zone']}")
    problem, note = _clock_verdict(before, after)
    if problem:
        problems.append(problem)
    if note:
        print(f"host check: {note}", flush=True)
    problems += _tree_changes("/etc", before["etc"], after["etc"])
    problems += _tree_changes("/var/nonvolatile", before["nonvolatile"], after["nonvolatile"])
    # A log may only be read, never gain: a shrink is a rotation, not ours.
    grown = {path: entry for path, entry in after["logs"].items()
             if path not in before["logs"] or entry["size"] > before["logs"][path]["size"]
             or (entry["mtime"] != before["logs"][path]["mtime"] and not os.path.isdir(path))}
    for path in sorted(grown):
        if path not in before["logs"]:
            problems.append(f"system log: {path} appeared")
        else:
            problems.append(
                f"system log: {path} written ({before['logs'][path]['size']} -> {grown[path]['size']} bytes)")
    return problems


def main(argv):
    if len(argv) != 3 or argv[1] not in ("save", "check"):
        print("usage: host_state.py save|check FILE", file=sys.stderr)
        return 2
    if argv[1] == "save":
        with open(argv[2], "w") as file:
            json.dump(snapshot(), file)
        return 0
    with open(argv[2]) as file:
        before = json.load(file)
    problems = changes(before, snapshot())
    for problem in problems:
        print(f"host changed: {problem}", file=sys.stderr)
    if problems:
        print("host changed: the run touched this machine (above)", file=sys.stderr)
        return 1
    print("host unchanged: time zone, clock, /etc, /var/nonvolatile and system logs as they were")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
