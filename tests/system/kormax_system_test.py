#!/usr/bin/python3
"""The real kormax in the test sandbox with the co-processor simulator on
"/dev/copro_comms_ctrl", supervising programs through real init scripts
(start-stop-daemon around zentrel and around service_socket_probe, which
stands in for every program that answers on a control socket).

usage: kormax_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
"""
import contextlib
import os
import shlex
import signal
import subprocess
import sys
import time

import cases
from simdevice import copro, host, paths, programs
from cases import check, step
from simdevice.kormax import CHANGING, FAILED, RUNNING, STOPPED, Kormax
from simdevice.waits import TIMEOUT, eventually
from zentrel_system_test import read

BUILD = os.path.abspath(sys.argv[sys.argv.index("--build") + 1])
PROBE = paths.program(BUILD, "service_socket_probe")
ZENTREL = paths.program(BUILD, "zentrel")

INIT_SCRIPT = """#!/bin/sh
# {name}: a service program run by start-stop-daemon.
NAME={name}
PIDFILE=/run/$NAME.pid
[ -r /etc/default/$NAME ] && . /etc/default/$NAME
case "$1" in
start)
    echo "$(date +%s.%N)" >> /run/$NAME.starts
    {start_check}
    eval "set -- $STREAM_OPTS"
    exec start-stop-daemon --start --quiet --oknodo --background --make-pidfile --pidfile $PIDFILE \\
        --startas {daemon} -- {arguments} "$@"
    ;;
stop)
    start-stop-daemon --stop --quiet --oknodo --retry TERM/5/KILL/2 --remove-pidfile --pidfile $PIDFILE
    state=$?
    echo "$NAME $(date +%s.%N)" >> /run/stopped.log
    exit $state
    ;;
status)
    start-stop-daemon --status --pidfile $PIDFILE
    state=$?
    {status_hook}
    exit $state
    ;;
esac
exit 3
"""


def write_script(scratch, name, daemon, arguments="", start_check=":", status_hook=":"):
    directory = os.path.join(scratch, "root/etc/init.d")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "w") as file:
        file.write(INIT_SCRIPT.format(name=name, daemon=daemon, arguments=arguments, start_check=start_check,
                                      status_hook=status_hook))
    os.chmod(path, 0o755)


def probe_scripts(scratch, names):
    for name in names:
        write_script(scratch, name, PROBE, f"{name}_socket")


def crash_loop(scratch, name):
    """A program that dies as soon as a status query has seen it running,
    for ever: each run is seen once running and once stopped, however slow
    the machine. The mark carries the pid of the run that was seen, so that
    a query landing while a run is on its way out cannot mark the next run
    too (which would then end before any query saw it)."""
    seen = f"/run/{name}.seen"
    write_script(scratch, name, "/bin/sh",
                 f"-c 'while [ ! -e {seen}.$$ ]; do sleep 0.02; done; exit 3'",
                 status_hook=f'[ $state -eq 0 ] && touch {seen}.$(cat $PIDFILE)')


def starts(name):
    try:
        return [float(line) for line in read(f"/run/{name}.starts").split()]
    except FileNotFoundError:
        return []


def pid_of(name):
    try:
        return int(read(f"/run/{name}.pid"))
    except (FileNotFoundError, ValueError):
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def prepare_switch(scratch):
    probe_scripts(scratch, ["strevan", "nubrix", "tolvex", "sondrik"])
    write_script(scratch, "zentrel", ZENTREL, "--verbose --type=srt_rx")
    os.makedirs(os.path.join(scratch, "etc-default"), exist_ok=True)
    # zentrel writes each option single-quoted; the script keeps blanks.
    with open(os.path.join(scratch, "etc-default/zentrel"), "w") as file:
        file.write("STREAM_OPTS=" + shlex.quote("'--model=Cam One' '--user-name=O'\\''Hara'") + "\n")
    dump = os.path.join(scratch, "root/usr/share/kormax/dump")
    os.makedirs(dump)
    with open(os.path.join(dump, "logs"), "w") as file:
        file.write("echo collecting; sleep 1.5; echo done\n")


def case_switch(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        data = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        kormax = pieces.enter_context(Kormax(build))
        kormax.simulator.command("send 0 1 2 3")
        kormax.simulator.expect_sent(0, [], flags=0x80)
        step("a ping on id 0 is answered by an empty reply")

        check(kormax.switch("tolvex", 0) == STOPPED, "a program never started is reported stopped")
        check(kormax.switch(9, 4) == 0, "an unknown service id is answered 0")
        kormax.out.expect(lambda line: "Failed to set enable status on service 9" in line, "the enable failure line")
        kormax.switch("tolvex", 2, answer=False)
        check(kormax.switch("tolvex", 1) == STOPPED, "command 2 got no answer; the next query is answered")

        state = kormax.switch("tolvex", 4)
        check(state in (CHANGING, RUNNING), f"enable answers changing or running ({state})")
        check(kormax.wait_state("tolvex", RUNNING), "tolvex runs once its control socket is connected")
        kormax.out.expect(lambda line: "status 2 -> 0 service tolvex" in line, "the watchdog's first status answer")

        first = pid_of("tolvex")
        os.kill(first, 9)
        killed = time.monotonic()
        check(eventually(lambda: pid_of("tolvex") not in (None, first) and alive(pid_of("tolvex"))),
              "kill -9: the program is started again")
        print(f"restarted {time.monotonic() - killed:.2f} s after kill -9")
        # kormax's own target is 2 s (its one-second tick); the bound leaves room
        # for a loaded machine, and the time itself is printed for the record.
        check(time.monotonic() - killed < 10.0, "within seconds")
        check(kormax.wait_state("tolvex", RUNNING), "and is reported running again")

        check(kormax.switch("tolvex", 4) in (CHANGING, RUNNING), "enable of an enabled program runs nothing")
        check(len(starts("tolvex")) == 2, "no further start for a second enable")
        kormax.switch("tolvex", 3)
        check(kormax.wait_state("tolvex", STOPPED), "disable stops it")
        check(not alive(first) and pid_of("tolvex") is None, "no tolvex process is left")

        kormax.switch("zentrel", 4)
        check(kormax.wait_state("zentrel", RUNNING, timeout=TIMEOUT), "zentrel is supervised for real")
        arguments = read(f"/proc/{pid_of('zentrel')}/cmdline").split("\0")
        check("--model=Cam One" in arguments and "--user-name=O'Hara" in arguments,
              "options with blanks and quotes stay one argument each")
        kormax.switch("zentrel", 3)
        check(kormax.wait_state("zentrel", STOPPED, timeout=TIMEOUT), "and stopped")

        kormax.simulator.command(f"send 161 {1 | (7 << 16)} 9 9 9 9 9 9")
        kormax.simulator.command(f"send 161 {2} 8 8 8 8 8 8")
        kormax.simulator.expect_sent(161, [2 | (1 << 16), 8, 8, 8, 8, 8, 8], flags=0x80)
        step("a dump while one runs is answered 1 at once")
        kormax.simulator.expect_sent(161, [1, 9, 9, 9, 9, 9, 9], flags=0x80)
        step("the logs dump is answered 0 when its helper ends")
        kormax.simulator.command(f"send 161 {3} 0 0 0 0 0 0")
        kormax.simulator.expect_sent(161, [3 | (1 << 16)], flags=0x80)
        kormax.out.expect(lambda line: "onDump { id=<unknown> status=0 }" in line, "the unknown type's name")
        step("type 3 is answered 1")

        kormax.end()
        data.stop()


def prepare_retries(scratch):
    write_script(scratch, "sondrik", PROBE, "sondrik_socket", start_check="exit 1")


def case_retries(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        kormax.switch("sondrik", 4)
        kormax.out.expect(lambda line: "sondrik service start failed" in line, "the start failure line")
        check(kormax.wait_state("sondrik", FAILED, timeout=3 * TIMEOUT), "after five retries the program is failed")
        times = starts("sondrik")
        check(len(times) == 6, f"one start and five retries ({len(times)})")
        gaps = [b - a for a, b in zip(times, times[1:])]
        check(all(gap >= 1.99 for gap in gaps), f"retries at least two seconds apart ({gaps})")
        time.sleep(3)
        check(len(starts("sondrik")) == 6, "then no more starts")
        log = kormax.end()
        check(log.count("failed to start service sondrik") == 1, "the failure line is logged once")
        check("service 5 failed!" in log, "the switch logs the failed service")


def prepare_flap(scratch):
    crash_loop(scratch, "nubrix")


def check_flap_limit(kormax, timeout=5 * TIMEOUT):
    """Nineteen restarts follow their stops at once; the twentieth stop in a
    row is not followed by one (a later start comes only from the poll's
    slower retry). A machine too busy to keep the one-second tick can space
    two stops past the flap window, which starts the count anew, so only
    "at least twenty starts" is certain here; the exact count is the unit
    test's."""
    kormax.out.expect(lambda line: "nubrix stopped 20 times in a row, no longer restarted" in line,
                      "the flap limit", timeout=timeout)
    seen = time.time()
    times = starts("nubrix")
    before = [t for t in times if t < seen]
    print("gaps", " ".join(f"{b - a:.2f}" for a, b in zip(times, times[1:])))
    check(len(before) >= 20, f"one start and nineteen restarts before the limit ({len(before)})")


def case_flap_tick(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        kormax.switch("nubrix", 4)
        check_flap_limit(kormax)
        kormax.end()


def case_flap_queries(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        kormax.switch("nubrix", 4)
        end = time.monotonic() + 5 * TIMEOUT
        while time.monotonic() < end:
            kormax.switch("nubrix", 0)
            try:
                kormax.out.expect(lambda line: "no longer restarted" in line, "", timeout=0.1)
                break
            except AssertionError:
                pass
        check_flap_limit(kormax)
        kormax.end()


def prepare_short_runs(scratch):
    # Each run ends 1.5 s after its start; the start script itself takes
    # 0.7 s, as on a busy machine, which pushes the stops, as the polls see
    # them, more than the window apart.
    write_script(scratch, "nubrix", "/bin/sh", "-c 'sleep 1.5; exit 3'", start_check="sleep 0.7")


def case_flap_short_runs(build, source, scratch):
    """A program that crashes 1.5 s after each start reaches the flap limit
    however late its stops are noticed: a run is measured from its start."""
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        kormax.switch("nubrix", 4)
        check_flap_limit(kormax)
        kormax.end()


def prepare_retries_recover(scratch):
    # The start fails as often as /run/sondrik.failures says, then succeeds.
    write_script(scratch, "sondrik", PROBE, "sondrik_socket",
                 start_check='n=$(cat /run/sondrik.failures 2>/dev/null || echo 0); '
                             'if [ "$n" -gt 0 ]; then echo $((n - 1)) > /run/sondrik.failures; exit 1; fi')


def case_retries_recover(build, source, scratch):
    """Three failed starts, then a good run, then off and on with three more
    failed starts: a program that recovered gets the whole budget of
    retries again, as a fresh one does."""
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        for episode in ("first", "second"):
            with open("/run/sondrik.failures", "w") as file:
                file.write("3\n")
            kormax.switch("sondrik", 4)
            check(kormax.wait_state("sondrik", RUNNING, timeout=40),
                  f"{episode} switch-on: three failed starts, then the program runs")
            kormax.switch("sondrik", 3)
            check(kormax.wait_state("sondrik", STOPPED, timeout=20), f"{episode} switch-off stops it")
            # The once-a-second poll finds it where it was sent.
            time.sleep(2.5)
        check(len(starts("sondrik")) == 8, f"four starts each time ({len(starts('sondrik'))})")
        log = kormax.end()
        check("failed to start service sondrik" not in log, "the service is never given up")


def case_keepalive(build, source, scratch):
    """A commit slowed by the disk: the co-processor hears an empty id-0
    reply every second until the storage answer comes."""
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build, {
                                 "LD_PRELOAD": paths.program(build, "storage_fault_hook"),
                                 "FAULT_HOOK_DIR": "/var/nonvolatile/app/settings",
                                 "FAULT_HOOK_SLOW_MS": "3500",
                             }))
        payload = os.urandom(4096)
        path = os.path.join(scratch, "settings.bin")
        with open(path, "wb") as file:
            file.write(payload)
        kormax.simulator.command(f"buffer 162 {path} 0 0x12 0x3456 0 0 0 7")
        kormax.simulator.expect_sent(162, [0, 0x12, 0x3456, 0, 0, len(payload), 7], flags=0x80)
        kormax.simulator.command("send 164 0 0 7 0 0")
        answer = kormax.simulator.expect(lambda ln: ln.startswith("sent ") and " id=164 " in ln, "the replace answer")
        check("words=0x0 0x0 0x7 0x0 0x0 " in answer, f"the replace is answered with result 0 ({answer})")
        pings = [ln for ln in kormax.simulator.pending() if ln.startswith("sent ") and " id=0 " in ln]
        print(f"{len(pings)} keep-alive pings before the answer")
        check(len(pings) >= 4, "one ping at once and one every second while the commit is slow")
        check(all("flags=0x80 id=0 words=0x0 0x0 0x0 0x0 0x0 0x0 0x0" in ln for ln in pings), "each an empty reply")
        time.sleep(1.5)
        later = [ln for ln in kormax.simulator.pending() if ln.startswith("sent ") and " id=0 " in ln]
        kormax.simulator.command("status", answer=lambda line: line.startswith("status "))
        check(len(later) == len(pings), "and none after the answer")
        with open("/var/nonvolatile/app/settings/2/data", "rb") as file:
            check(file.read() == payload, "the settings are stored")
        kormax.end()


def case_command_line(build, source, scratch):
    kormax = paths.program(build, "kormax")
    result = subprocess.run([kormax, "-n"], capture_output=True, text=True, timeout=TIMEOUT)
    check(result.returncode == 1 and "Unexpected option 110 n\n" in result.stdout, "-n is listed but refused")
    result = subprocess.run([kormax, "extra"], capture_output=True, text=True, timeout=TIMEOUT)
    check(result.returncode == 1, "a non-option argument is refused")
    result = subprocess.run([kormax, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
    check(result.returncode == 0 and result.stdout.startswith(f"Usage: {kormax} [OPTIONS]\n")
          and "--syslog" in result.stdout and "Perform no actions." in result.stdout, "--help prints the usage")
    # Without a mailbox device kormax still runs; SIGINT and SIGTERM end it
    # cleanly (nothing was switched on, so nothing is stopped). A SIGINT
    # ignored by whoever started kormax stays ignored.
    rows = (("SIGINT", [signal.SIGINT], None),
            ("SIGTERM", [signal.SIGTERM], None),
            ("SIGINT ignored at start, then SIGTERM", [signal.SIGINT, signal.SIGTERM],
             lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)))
    for label, signals, before in rows:
        with programs.start(build, "kormax", "--debug", preexec_fn=before) as process:
            out = process.lines
            out.expect(lambda line: "Failed to initialise /dev/copro_comms_ctrl" in line, "the missing device")
            out.expect(lambda line: "Register kIpiStorageTargetBootVector = BootVectorTarget [1]" in line,
                       "the storage targets")
            for signal_number in signals[:-1]:
                process.send_signal(signal_number)
                time.sleep(0.5)
                check(process.poll() is None, f"{label}: {signal_number.name} leaves kormax running")
            process.send_signal(signals[-1])
            check(process.wait(TIMEOUT) == 0, f"{label}: kormax ends with status 0")
            log = out.drain()
            check("stopping the services" in log and "Stopped" in log, f"{label}: after its teardown")


def prepare_signal_stop(scratch):
    probe_scripts(scratch, ["strevan", "nubrix", "tolvex", "sondrik"])


def case_signal_stop(build, source, scratch):
    """SIGTERM: kormax switches off what the co-processor switched on, the
    last switched on first, each stopped before the next, and exits 0."""
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        order = ["nubrix", "strevan", "tolvex", "sondrik"]
        for name in order:
            kormax.switch(name, 4)
            check(kormax.wait_state(name, RUNNING), f"{name} runs")
        pids = {name: pid_of(name) for name in order}
        kormax.process.send_signal(signal.SIGTERM)
        status = kormax.process.wait(60)
        log = kormax.out.drain()
        check(status == 0, f"kormax exits 0 ({status})")
        stopped = [line.split() for line in read("/run/stopped.log").splitlines()]
        check([name for name, _ in stopped] == order[::-1], f"stopped in the reverse order ({stopped})")
        check(all(not alive(pid) for pid in pids.values()), "no program is left running")
        check(log.index("Stopping service 5") < log.index("Stopping service 3") < log.index("Stopped"),
              "each stop logged before the teardown")
        kormax.simulator.stop()


P1_START, P2_START, PART_SECTORS = 2048, 6160384, 131072
VECTOR_SECTOR = 6291456


def boot_vector(value, extra=b"\x11\x22\x33\x44"):
    record = bytearray(value.to_bytes(4, "big") + extra + b"\0" * 12)
    record[8] = sum(record[:8]) & 0xFF
    checksum = 0
    for byte in record[:18]:
        checksum = ((checksum >> 1) | ((checksum & 1) << 15)) + byte
        checksum &= 0xFFFF
    record[18:20] = checksum.to_bytes(2, "little")
    return bytes(record)


def prepare_firmware(scratch):
    """A 4 GiB sparse disk image partitioned with sfdisk, its two partitions
    on loop devices formatted ext4, the boot vector after the last one."""
    import atexit
    dev = os.path.join(scratch, "dev")
    os.makedirs(dev, exist_ok=True)
    image = os.path.join(dev, "mmcblk0")
    with open(image, "wb") as file:
        file.truncate(4 << 30)
    layout = (f"label: dos\nstart={P1_START}, size={PART_SECTORS}, type=83\n"
              f"start={P2_START}, size={PART_SECTORS}, type=83\n")
    subprocess.run(["sfdisk", "-q", image], input=layout, text=True, check=True)
    with open(image, "r+b") as file:
        file.seek(VECTOR_SECTOR * 512)
        file.write(boot_vector(7))
    for number, start in ((1, P1_START), (2, P2_START)):
        content = os.path.join(scratch, f"p{number}-content")
        os.makedirs(content)
        with open(os.path.join(content, "BOOT.BIN" if number == 1 else "resource.txt"), "w") as file:
            file.write("installed boot file\n" if number == 1 else "old resources\n")
        loop = subprocess.run(["losetup", "-f", "--show", "-o", str(start * 512), "--sizelimit",
                               str(PART_SECTORS * 512), image], capture_output=True, text=True,
                              check=True).stdout.strip()
        atexit.register(subprocess.run, ["losetup", "-d", loop])
        subprocess.run(["mkfs.ext4", "-q", "-F", "-d", content, loop], check=True)
        rdev = os.stat(loop).st_rdev
        os.mknod(os.path.join(dev, f"mmcblk0p{number}"), 0o600 | 0o060000, rdev)
    for mount_point in ("media/boot", "media/resources"):
        os.makedirs(os.path.join(scratch, "root", mount_point))
    os.makedirs(os.path.join(scratch, "root/etc"))
    # The resource partition is mounted without loading its journal, so that
    # mounting it writes nothing and the device compares equal to the image.
    with open(os.path.join(scratch, "root/etc/fstab"), "w") as file:
        file.write("/dev/mmcblk0p1 /media/boot ext4 ro 0 0\n/dev/mmcblk0p2 /media/resources ext4 ro,noload 0 0\n")


def storage_answer(kormax, message_id):
    line = kormax.simulator.expect(lambda ln: ln.startswith("sent ") and f" id={message_id} " in ln,
                                   f"the answer on {message_id}")
    return [int(w, 16) for w in line.split("words=")[1].split()[:7]]


def import_buffer(kormax, scratch, key, payload):
    path = os.path.join(scratch, f"buffer-{key}.bin")
    with open(path, "wb") as file:
        file.write(payload)
    simulator_key = int(kormax.simulator.command(f"buffer 162 {path} 0 0 0 0 0 0 {key}").split()[1], 16)
    storage_answer(kormax, 162)
    return simulator_key


def mount_options(mount_point):
    """The options of the partition mounted there (the topmost mount), or
    None when only the sandbox's own directory is there."""
    options = None
    for line in read("/proc/self/mounts").splitlines():
        fields = line.split()
        if fields[1] == mount_point:
            options = fields[3].split(",") if fields[0].startswith("/dev/mmcblk0p") else None
    return options


def case_firmware(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        subprocess.run(["mount", "/media/boot"], check=True)
        subprocess.run(["mount", "/media/resources"], check=True)
        kormax = pieces.enter_context(Kormax(build))
        log = kormax.out

        # The boot vector after the last partition, read and replaced.
        simulator_key = import_buffer(kormax, scratch, 1, b"\0" * 20)
        kormax.simulator.command("send 166 14 0 1 9 0 20")
        check(storage_answer(kormax, 166)[:6] == [14, 0, 1, 0, 0, 20], "the boot vector is read")
        kormax.simulator.command(f"dump {simulator_key} 0 20 {scratch}/vector.bin")
        with open(f"{scratch}/vector.bin", "rb") as file:
            check(file.read() == boot_vector(7), "as it stands on the disk")
        new_vector = boot_vector(42, b"\x99\x88\x77\x66")
        import_buffer(kormax, scratch, 2, new_vector)
        kormax.simulator.command("send 164 14 0 2 9 20")
        check(storage_answer(kormax, 164)[3] == 0, "a valid record replaces it")
        log.expect(lambda line: "Changed boot vector to 42" in line, "the change line")
        with open("/dev/mmcblk0", "rb") as file:
            file.seek(VECTOR_SECTOR * 512)
            check(file.read(20) == new_vector, "written at the start of the last free area")
        bad = bytearray(new_vector)
        bad[8] ^= 1
        import_buffer(kormax, scratch, 3, bytes(bad))
        kormax.simulator.command("send 164 14 0 3 9 20")
        check(storage_answer(kormax, 164)[3] == 1, "a record with a bad sum is refused")

        # The boot file: identical content is not rewritten; a new one is.
        import_buffer(kormax, scratch, 4, b"installed boot file\n")
        for message in ("175 15 0 0 9", "167 15 0 4 9 0 0", "176 15 0 0 9"):
            kormax.simulator.command("send " + message)
            check(storage_answer(kormax, int(message.split()[0]))[3] == 0, f"boot file message {message}")
        log.expect(lambda line: "already up to date" in line, "the up-to-date line")
        check(not any("Remounting" in line for line in log.seen), "no remount for identical content")
        new_boot = os.urandom(100000)
        import_buffer(kormax, scratch, 5, new_boot[:60000])
        import_buffer(kormax, scratch, 6, new_boot[60000:])
        for message in ("175 15 0 0 9", "167 15 0 5 9 0 0", "167 15 0 6 9 60000 0", "176 15 0 0 9"):
            kormax.simulator.command("send " + message)
            check(storage_answer(kormax, int(message.split()[0]))[3] == 0, f"boot file message {message}")
        log.expect(lambda line: "Readback successful" in line, "the readback line")
        check(read_bytes("/media/boot/BOOT.BIN") == new_boot, "the new boot file is installed")
        check("ro" in mount_options("/media/boot"), "and the boot partition is read-only again")

        # The resource partition rewritten raw from an image made here.
        content = os.path.join(scratch, "new-resources")
        os.makedirs(content)
        with open(os.path.join(content, "resource.txt"), "w") as file:
            file.write("new resources\n")
        image = os.path.join(scratch, "resources.img")
        with open(image, "wb") as file:
            file.truncate(PART_SECTORS * 512)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-d", content, image], check=True, capture_output=True)
        kormax.simulator.command("send 175 16 0 0 9")
        check(storage_answer(kormax, 175)[3] == 0, "the partition update opens")
        check(mount_options("/media/resources") is None, "with the partition unmounted")
        chunk = 4 << 20
        results = []
        with open(image, "rb") as file:
            offset = 0
            while True:
                data = file.read(chunk)
                if not data:
                    break
                import_buffer(kormax, scratch, 7, data)
                kormax.simulator.command(f"send 167 16 0 7 9 {offset} 0")
                results.append(storage_answer(kormax, 167)[3])
                offset += len(data)
        check(results == [0] * 16, f"sixteen chunks written to the device ({results})")
        kormax.simulator.command("send 176 16 0 0 9")
        check(storage_answer(kormax, 176)[3] == 0, "the partition update closes and mounts")
        check(subprocess.run(["cmp", image, "/dev/mmcblk0p2"]).returncode == 0, "the device holds the image (cmp)")
        print("resources mounted with", mount_options("/media/resources"))
        check(mount_options("/media/resources") is not None, "the partition is mounted again")
        check(read("/media/resources/resource.txt") == "new resources\n", "with the new content")
        subprocess.run(["umount", "/media/resources"], check=True)
        fsck = subprocess.run(["e2fsck", "-fn", "/dev/mmcblk0p2"], capture_output=True, text=True)
        check(fsck.returncode == 0, f"e2fsck finds it clean ({fsck.stdout.strip().splitlines()[-1:]})")
        subprocess.run(["umount", "/media/boot"])
        kormax.end()


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def case_file_send(build, source, scratch):
    """The real paxfer sends files through kormax's control socket to the
    simulator playing the firmware's file side, which stores what it
    receives: the stored files are byte-identical to the sent ones."""
    with contextlib.ExitStack() as pieces:
        store = os.path.join(scratch, "copro-store")
        os.makedirs(store)
        kormax = pieces.enter_context(Kormax(build, simulator_options=("--file-store", store)))
        paxfer = paths.program(build, "paxfer")
        big = os.urandom(3 << 20)
        small = b"tiny\0file\n"
        for name, payload in (("big.bin", big), ("small.bin", small)):
            with open(os.path.join(scratch, name), "wb") as file:
                file.write(payload)
        check(eventually(lambda: os.path.exists("/var/run/veltra/kormax_socket")), "kormax serves kormax_socket")
        result = subprocess.run([paxfer, os.path.join(scratch, "big.bin")], capture_output=True, text=True,
                                timeout=60)
        check(result.returncode == 0,
              f"paxfer sends a 3 MiB file ({result.returncode}: {result.stdout}{result.stderr})")
        check(read_bytes(os.path.join(store, "big.bin")) == big, "stored byte-identical on the co-processor's side")
        result = subprocess.run([paxfer, os.path.join(scratch, "big.bin"), os.path.join(scratch, "small.bin"), "fw"],
                                capture_output=True, text=True, timeout=60)
        check(result.returncode == 0, f"paxfer sends two files into a directory ({result.stdout}{result.stderr})")
        check(read_bytes(os.path.join(store, "fw/big.bin")) == big and read_bytes(os.path.join(store, "fw/small.bin"))
              == small, "both stored byte-identical")
        check(eventually(lambda: os.path.exists(os.path.join(scratch, "nmcli-state/argv.log"))),
              "the network handler runs, against the fake nmcli")
        result = subprocess.run([paxfer, os.path.join(scratch, "missing.bin")], capture_output=True, text=True,
                                timeout=60)
        check(result.returncode != 0, "a source that does not exist fails paxfer")
        check(not os.path.exists(os.path.join(store, "missing.bin")), "and nothing is stored for it")
        kormax.end()


# Zone indexes of the time messages and the offsets their zones have in
# December and June (no zone here changes in between but Sydney).
SYDNEY, SEOUL = 0, 5
SYDNEY_OFFSETS, SEOUL_OFFSETS = (11 * 3600, 10 * 3600), (9 * 3600,)
FAR_FROM_NOW = 2082844800  # 2036-01-01, far from any clock this runs under


def prepare_host_time(scratch):
    # Only nmcli, with Ethernet up so that NTP runs: no fake of date or
    # ntpdate and no zone file of the case's own.
    host.private_host(scratch, connected=("eth0",))


def time_answer(kormax, message_id):
    """The answer's words: result, zone, time, UTC offset (signed)."""
    line = kormax.simulator.expect(lambda ln: ln.startswith("sent ") and f" id={message_id} " in ln,
                                   f"the answer on {message_id}")
    words = [int(w, 16) for w in line.split("words=")[1].split()[:4]]
    words[3] -= (1 << 32) if words[3] & 0x80000000 else 0
    return words


def case_host_time(build, source, scratch):
    """A kormax whose caller laid no fake of the clock's tools is sent a
    time far from now, two zones and NTP answers, and runs its NTP sync:
    each try to set the clock meets the sandbox's own fakes and the zone
    changes in the sandbox's view of /etc alone. (The case's runner checks
    that the machine's clock and zone stayed as they were.)"""
    with contextlib.ExitStack() as pieces:
        kormax = pieces.enter_context(Kormax(build))
        kormax.simulator.command(f"send 116 0 {SYDNEY} {FAR_FROM_NOW} 0")
        result, _, _, offset = time_answer(kormax, 116)
        check(result == 0 and offset in SYDNEY_OFFSETS, f"zone and time: set, offset {offset} is Sydney's")
        kormax.simulator.command(f"send 117 0 {SEOUL} 0 0")
        result, _, _, offset = time_answer(kormax, 117)
        check(result == 0 and offset in SEOUL_OFFSETS, f"zone: set, offset {offset} is Seoul's")
        check(os.readlink("/etc/localtime").endswith("/ROK"), "the sandbox's zone link names the zone")
        tries = read("/run/date-set.log").split() if os.path.exists("/run/date-set.log") else []
        check(tries == ["-s", f"@{FAR_FROM_NOW}"], f"the clock's setting met the fake date ({tries})")
        for status in (0, 2, 1):
            kormax.simulator.command(f"send 127 {status} {FAR_FROM_NOW} 0")
        # The first NTP run follows the network's coming up by 10 s.
        check(eventually(lambda: os.path.exists("/run/ntpdate-set.log"), 4 * TIMEOUT),
              "the NTP sync ran ntpdate, and met the fake")


# The check value of "abc" (CRC-32 over size), as its check file holds it.
ABC_CHECK = bytes.fromhex("03000000c2412435")


def prepare_settings_copies(scratch):
    """A FIFO as the settings' copy 1 and a link to /dev/zero as calibSave's,
    each with a check file that would have them read."""
    app = os.path.join(scratch, "root/var/nonvolatile/app")
    for store, make in (("settings", lambda path: os.mkfifo(path, 0o600)),
                        ("app/calibSave", lambda path: os.symlink("/dev/zero", path))):
        copy = os.path.join(app, store, "1")
        os.makedirs(copy)
        make(os.path.join(copy, "data"))
        with open(os.path.join(copy, "data.chk"), "wb") as file:
            file.write(ABC_CHECK)


def case_settings_copies(build, source, scratch):
    """kormax starts and serves its mailbox with a FIFO and a link to
    /dev/zero as settings copies: each counts as a bad copy (its check file
    goes), and changes to the slot rebuild it as a regular file."""
    with contextlib.ExitStack() as pieces:
        try:
            kormax = pieces.enter_context(Kormax(build))
        except AssertionError as error:
            check(False, f"kormax serves its mailbox ({error})")
            return
        for name, target in (("settings", 0), ("app/calibSave", 3)):
            copy = f"/var/nonvolatile/app/{name}/1"
            check(not os.path.exists(f"{copy}/data.chk"), f"{name}: the copy counts as bad, its check file goes")
            # The first change goes to copy 2, the second rebuilds copy 1.
            for round, payload in enumerate((b"first settings", b"second settings")):
                import_buffer(kormax, scratch, 10 + 2 * target + round, payload)
                kormax.simulator.command(f"send 164 {target} 0 {10 + 2 * target + round} 9 {len(payload)}")
                check(storage_answer(kormax, 164)[3] == 0, f"{name}: replace {round + 1} is stored")
            check(not os.path.islink(f"{copy}/data") and read_bytes(f"{copy}/data") == b"second settings",
                  f"{name}: copy 1 is rebuilt as a regular file")
        kormax.end()


def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if not value:
            return out + bytes([byte])
        out += bytes([byte | 0x80])


def field(number, payload):
    """A length-delimited protobuf field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def file_request(source, destination):
    """A file-sending datagram as paxfer writes it, for names paxfer cannot
    take on its command line."""
    return b"\x0a" + field(10, field(1, source) + field(2, destination))


def answer_of(datagram, timeout=TIMEOUT):
    """kormax's answer status to one datagram on a fresh connection; None
    when none comes within the hang bound."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
        client.connect("/var/run/veltra/kormax_socket")
        client.settimeout(timeout)
        client.send(datagram)
        try:
            answer = client.recv(65536)
        except socket.timeout:
            return None
    check(answer[:1] == b"\x0a", f"the answer is on the files interface ({answer!r})")
    return 0 if answer == b"\x0a" else answer[2]


# The interval of a limited log line, and a little more.
LIMITED_LINE_INTERVAL_S = 10.5


def case_file_names(build, source, scratch):
    """Names kormax cannot take: a request that does not parse (a name that
    is not UTF-8) is answered with an error, not left waiting; a NUL inside a
    name is refused, not cut there; a good request still goes through. Names
    with a newline or terminal escapes reach kormax's log escaped: they
    neither forge a line of their own nor drive the terminal."""
    with contextlib.ExitStack() as pieces:
        store = os.path.join(scratch, "copro-store")
        os.makedirs(store)
        kormax = pieces.enter_context(Kormax(build, simulator_options=("--file-store", store)))
        paxfer = paths.program(build, "paxfer")
        check(eventually(lambda: os.path.exists("/var/run/veltra/kormax_socket")), "kormax serves kormax_socket")
        latin1 = os.path.join(scratch.encode(), b"caf\xe9.bin")
        good = os.path.join(scratch, "good.bin")
        for path in (latin1, good):
            with open(path, "wb") as file:
                file.write(b"payload")
        try:
            result = subprocess.run([paxfer, latin1], capture_output=True, timeout=TIMEOUT)
            output = (result.stdout + result.stderr).decode(errors="replace")
            check(result.returncode == 1 and "code:52" in output,
                  f"paxfer with a name that is not UTF-8 ends with kormax's refusal ({result.returncode}: {output})")
        except subprocess.TimeoutExpired:
            check(False, "paxfer with a name that is not UTF-8 gets an answer")
        rows = (
            ("bytes that do not parse", b"\x0a\xff\xff\xff", 52),
            ("a request naming no file", b"\x0a\x08\x01", 95),
            # Refused like a name too long for the open request.
            ("a NUL inside the destination", file_request(good.encode(), b"a\0b.bin"), 52),
            ("a NUL inside the source", file_request(good.encode() + b"\0x", b"c.bin"), 2),
        )
        for label, datagram, wanted in rows:
            status = answer_of(datagram)
            check(status == wanted, f"{label}: answered {wanted} ({status})")
        check(sorted(os.listdir(store)) == [], f"nothing is stored under a cut name ({os.listdir(store)})")
        result = subprocess.run([paxfer, good], capture_output=True, text=True, timeout=TIMEOUT)
        check(result.returncode == 0 and read_bytes(os.path.join(store, "good.bin")) == b"payload",
              f"a good request after them is served ({result.returncode}: {result.stdout})")
        forged = "FORGED-LOG-LINE kormax: settings erased by operator"
        for index, name in enumerate((f"n\n{forged}", "e\x1b[2J\x1b]0;owned\x07-with-a-long-name.bin")):
            if index:
                # Both names are refused by one limited line: the second
                # waits out the limiter's interval to be logged whole.
                time.sleep(LIMITED_LINE_INTERVAL_S)
            path = os.path.join(scratch, name)
            with open(path, "wb") as file:
                file.write(b"payload")
            subprocess.run([paxfer, path], capture_output=True, timeout=TIMEOUT)
        log = kormax.end()
        check(not [line for line in log.splitlines() if line.startswith("FORGED-LOG-LINE")],
              "a name with a newline forges no log line")
        check("\\nFORGED-LOG-LINE" in log, "it is logged with the newline escaped")
        check("\x1b" not in log and "\\x1b[2J" in log, "a name with terminal escapes is logged with them escaped")


CASES = {
    "command-line": case_command_line,
    "switch": case_switch,
    "retries": case_retries,
    "flap-tick": case_flap_tick,
    "flap-queries": case_flap_queries,
    "flap-short-runs": case_flap_short_runs,
    "retries-recover": case_retries_recover,
    "keepalive": case_keepalive,
    "firmware": case_firmware,
    "file-send": case_file_send,
    "file-names": case_file_names,
    "settings-copies": case_settings_copies,
    "signal-stop": case_signal_stop,
    "host-time": case_host_time,
}
PREPARE = {
    "switch": prepare_switch,
    "retries": prepare_retries,
    "flap-tick": prepare_flap,
    "flap-queries": prepare_flap,
    "flap-short-runs": prepare_short_runs,
    "retries-recover": prepare_retries_recover,
    "firmware": prepare_firmware,
    "signal-stop": prepare_signal_stop,
    "host-time": prepare_host_time,
    "settings-copies": prepare_settings_copies,
}


def private_store(prepare):
    """Every case keeps kormax's stores in its scratch directory: the host's
    "/var/nonvolatile/app" is never written."""
    def run(scratch):
        os.makedirs(os.path.join(scratch, "root/var/nonvolatile/app"), exist_ok=True)
        # kormax's network handler meets only the fake nmcli, unless the
        # case lays its own.
        if prepare:
            prepare(scratch)
        if not os.path.exists(os.path.join(scratch, "bin/nmcli")):
            host.private_host(scratch, interfaces=(("eth0", "ethernet"), ("wlan0", "wifi")))
    return run


PREPARE = {case: private_store(PREPARE.get(case)) for case in CASES}

if __name__ == "__main__":
    cases.main(CASES, __file__, "kormax-system-", PREPARE)
