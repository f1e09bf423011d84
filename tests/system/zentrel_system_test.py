#!/usr/bin/python3
"""The real zentrel in the test sandbox, with the co-processor simulator
(copro-sim) on "/dev/copro_comms_data" and a stand-in nubrix on
"nubrix_socket": command line, configuration messages and their files,
control socket, Ctrl-C, a failing mailbox, and the RTMP delegation.

usage: zentrel_system_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: command-line | configuration | rtmp-delegation | reconfiguration | restart

Outside the sandbox the script makes a scratch directory and runs itself
inside it; the checks run inside.
"""
import contextlib
import os
import signal
import socket
import stat
import subprocess
import sys
import time

import cases
from simdevice import copro, host, paths, programs
from simdevice.copro_sim import answer_fields
from cases import check, step
from simdevice.processes import interrupt, stop_timed
from simdevice.waits import TIMEOUT, eventually

STATUS_REQUEST = bytes([0x01, 0x08, 0x01, 0x52, 0x00])
STATUS_ANSWER = bytes([0x01, 0x5A, 0x00])
SHUTDOWN_REQUEST = bytes([0x01, 0x08, 0x01, 0x5A, 0x00])
SHUTDOWN_ANSWER = bytes([0x01, 0x62, 0x00])
KEY = "abcd-efgh-ijkl-mnop"


def read(path):
    with open(path) as file:
        return file.read()


def control_socket_exchange(datagram, expect_answer=True):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sock.settimeout(2 if expect_answer else 0.5)
    sock.connect("/var/run/veltra/zentrel_socket")
    sock.send(datagram)
    try:
        return sock.recv(4096)
    except socket.timeout:
        return None
    finally:
        sock.close()


def run_zentrel(zentrel, arguments, **extra):
    return subprocess.run([zentrel] + arguments, executable=zentrel, capture_output=True, text=True,
                          timeout=30, **extra)


def case_command_line(build, source, scratch):
    zentrel = paths.program(build, "zentrel")
    golden = read(os.path.join(source, "components/zentrel/testing/zentrel_help.txt"))
    result = subprocess.run(["zentrel", "--help"], executable=zentrel, capture_output=True, text=True, timeout=30)
    check(result.returncode == 0, "--help exits 0")
    check(result.stdout == golden, "--help prints the option table exactly")
    if result.stdout != golden:
        print(result.stdout)

    result = run_zentrel(zentrel, ["--bogus"])
    check(result.returncode == 1, "an unknown option exits 1")
    check(result.stdout == "Unexpected option 63 ?\n", "with the unexpected-option line on standard output")
    result = run_zentrel(zentrel, ["--width=1920x"])
    check((result.returncode, result.stdout) == (1, "Illegal 32-bit value 1920x\n"), "an illegal width exits 1")

    # The generic send type is chosen again by the URL's scheme: RTSP builds
    # the empty pipeline; sizes count in whole 8-pixel units.
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    with contextlib.ExitStack() as pieces:
        pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        process, out = pieces.enter_context(programs.start(
            build, "zentrel", "--verbose", "--type=stream_tx", "--stream-url=rtsp://h/app/key", "--width=1921",
            "--framerate=29.97", cwd=work))
        line = out.expect(lambda ln: ln.startswith("configuration: "), "the configuration line")
        check(line.startswith("configuration: unknown (0): ") and " pipeline: 1920x1080p29.97 " in line,
              "stream_tx with an RTSP URL runs the empty pipeline at 1920 x 1080, 29.97: " + line[:80])
        check(interrupt(process) == 0, "and ends on SIGINT without waiting for a reconfiguration")

    result = run_zentrel(zentrel, ["--comms=/dev/no_such_channel"])
    check(result.returncode == 255, "a mailbox device that cannot be opened exits 255")
    time.sleep(0.2)
    log = read(os.path.join(scratch, "syslog.log"))
    check("IPI Interface init failed! Exiting!" in log, "and logs why")


def first_video_configuration(simulator, fields):
    """Message 64 with the fields, sent again until zentrel has attached its
    configuration (until then the buffer comes back as sent, with result
    0x55); the answer's fields."""
    end = time.monotonic() + TIMEOUT
    while True:
        answer = answer_fields(simulator.command(f"zentrel-set 64 result=0x55 {fields}",
                                                 answer=lambda ln: ln.startswith("answer ")))
        if answer["result"] != "85" or time.monotonic() > end:
            return answer
        time.sleep(0.05)


def case_configuration(build, source, scratch):
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        zentrel, out = pieces.enter_context(programs.start(build, "zentrel", "--verbose", "--type=srt_rx", cwd=work,
                                                           ready=lambda line: "drained" in line, what="drained"))

        video = "codec=2 quality=3 width=1920 height=1080 fps_den=1000 colorimetry=0x2351"
        fields = first_video_configuration(simulator, f"fps_num=30000 {video}")
        check(fields["result"] == "255" and fields["codec"] == "255", "a new video configuration is answered FF FF")
        fields = answer_fields(simulator.command(f"zentrel-set 64 fps_num=30000 {video}",
                                                 answer=lambda ln: ln.startswith("answer ")))
        check(fields["result"] == "1" and fields["codec"] == "2", "the same again is answered 1, byte 1 kept")
        fields = answer_fields(simulator.command(f"zentrel-set 64 fps_num=25000 {video}",
                                                 answer=lambda ln: ln.startswith("answer ")))
        check(fields["result"] == "255" and fields["codec"] == "255", "a changed frame rate is answered FF FF")
        golden = ("MODE=cp\n\nWIDTH=1920\nHEIGHT=1080\n\nINTERLACED=\nFRAME_RATE=25\n\n"
                  "BUFFER_FORMAT=NV16_10LE32\nPLANE_SEPARATION=2176Lines\nBUFFER_STRIDE=8192\n\n"
                  "CODEC=h264\nH264_OPTS='--quality=LQ --colorimetry=bt709'\n"
                  "GENERAL_OPTS=' --audio-count=2 --audio-mask=3 --audio-codec=none'\n")
        check(read(os.path.join(work, "zentrel.conf")) == golden,
              "the configuration file holds exactly the new settings")

        simulator.command("send 81")
        simulator.expect_sent(80, [0x07800002, 0x61A80438, 0x3E8, 0], flags=0x80)
        step("81 is answered on 80 with the current format")

        simulator.command(f"zentrel-set 114 given=1 key={KEY}", answer=lambda ln: ln.startswith("answer "))
        key_file = "/etc/default/streamkey"
        # The buffer goes back before the key is stored.
        eventually(lambda: os.path.exists(key_file))
        check(read(key_file) == f"STREAM_KEY='{KEY}'\n", "a key on 114 writes the key file")
        check(stat.S_IMODE(os.stat(key_file).st_mode) == 0o600, "readable by its owner only")

        fields = answer_fields(simulator.command("zentrel-get 113", answer=lambda ln: ln.startswith("answer ")))
        wanted = {"result": "0", "codec": "2", "width": "1920", "height": "1080", "fps_num": "25000",
                  "fps_den": "1000", "colorimetry": str(0x2351), "model": "", "server": "", "audio_count": "0"}
        check(all(fields[k] == v for k, v in wanted.items()), "113 with garbage comes back with the current values")

        stream = ("codec=2 width=1920 height=1080 fps_num=30 fps_den=1 target=6 user_name=O'Hara%20Cam%201 "
                  "talkback_tx=1 no_ndi_preview=1")
        fields = answer_fields(simulator.command(f"zentrel-set 112 {stream} model=$(touch%20canary)`touch%20canary2`",
                                                 answer=lambda ln: ln.startswith("answer ")))
        check(fields["result"] == "255", "a streaming configuration with shell text in the model is stored")
        # As the init scripts read it: one argument per option.
        subprocess.run(["sh", "-c", '. ./zentrel.conf && eval "set -- $STREAM_OPTS" && printf "[%s]" "$@" > opts.txt'],
                       cwd=work, check=True)
        check(not os.path.exists(os.path.join(work, "canary")) and not os.path.exists(os.path.join(work, "canary2")),
              "sourcing the configuration file and expanding STREAM_OPTS runs nothing")
        opts = read(os.path.join(work, "opts.txt"))
        check(opts == "[--model=$(touch canary)`touch canary2`][--user-name=O'Hara Cam 1][--talkback-tx]"
              "[--no-ndi-preview][--stream-target=LocalRTMP]", f"and yields one argument per option, exactly: {opts}")
        fields = answer_fields(simulator.command(f"zentrel-set 112 {stream} model=cam%20--stream-url=rtmp://evil/x",
                                                 answer=lambda ln: ln.startswith("answer ")))
        check(fields["result"] == "3", "a text that would add an option is refused")

        check(control_socket_exchange(STATUS_REQUEST) == STATUS_ANSWER, "the control socket answers status with 0")
        check(control_socket_exchange(SHUTDOWN_REQUEST) == SHUTDOWN_ANSWER, "and shutdown with 0")
        check(control_socket_exchange(bytes([0x0C, 0x08, 0x01]), expect_answer=False) is None,
              "and ignores other interfaces")
        check(zentrel.poll() is None, "a shutdown request leaves the program running")

        check(interrupt(zentrel) == 0, "SIGINT ends the program with status 0")
        log = out.drain()
        check("Ctrl-C pressed" in log and "service thread terminating" in log, "logging the service thread's end")
        check(KEY not in log, "the stream key never reaches the log")

        # zentrel started from the written file through a shell, as an init
        # script starts it; the RTSP URL given before the options picks the
        # empty pipeline.
        zentrel, out = pieces.enter_context(programs.start(
            build, "zentrel", cwd=work,
            command_prefix=["sh", "-c", '. ./zentrel.conf; eval "set -- $STREAM_OPTS"; exec "$0"'
                            ' --verbose --type=stream_tx --stream-url=rtsp://h/app/key "$@"']))
        line = out.expect(lambda ln: ln.startswith("configuration: ") or "Unexpected option" in ln, "the configuration")
        check(line.startswith("configuration: ") and "talkback-tx=true" in line and "no-ndi-preview=true" in line,
              "zentrel started from the file's STREAM_OPTS through the shell takes every option: " + line[:60])
        check(interrupt(zentrel) == 0, "and ends on SIGINT")
        check(not os.path.exists(os.path.join(work, "canary")), "the shell ran nothing of the texts")


def start_standin(build, url):
    return programs.standin(build, "--url", url, "--key", KEY)


def case_rtmp_delegation(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        url = f"rtmp://127.0.0.1/live/{KEY}"
        probe, out = pieces.enter_context(programs.start(build, "rtmp_delegation_probe",
                                                         ready=lambda line: "probe running" in line,
                                                         what="probe running"))
        time.sleep(1.2)  # nubrix comes after zentrel
        standin, events = pieces.enter_context(start_standin(build, url))
        events.expect(lambda line: line == "datagram 0 0dc20100", "the RTMP information request", timeout=TIMEOUT)
        step("the request is repeated until nubrix is there, as the bytes 0D C2 01 00")
        events.expect(lambda line: line == "answered 0", "answered")
        line = out.expect(lambda line: "orvik rtmp url: " in line, "the answer in the configuration")
        check(line.endswith("orvik rtmp url: rtmp://127.0.0.1/live/****, key: ****"),
              "the answer reaches the configuration, key masked: " + line)
        time.sleep(1.5)
        events.drain()
        requests = [line for line in events.seen if line.startswith("datagram 0 0d")]
        check(len(requests) == 1, f"no request once answered: {requests}")

        standin.terminate()
        standin.wait(TIMEOUT)
        out.expect(lambda line: "socket disconnected" in line, "the client notices the stand-in's end")
        standin, events = pieces.enter_context(start_standin(build, url))
        started = time.monotonic()
        events.expect(lambda line: line.startswith("connected "), "reconnected", timeout=TIMEOUT)
        elapsed = time.monotonic() - started
        # About a second on a quiet machine; the bound leaves room for a loaded one.
        check(elapsed < 8.0, f"the client reconnects about a second after nubrix returns ({elapsed:.2f} s)")
        probe.send_signal(signal.SIGTERM)
        probe.wait(TIMEOUT)
        standin.terminate()
        standin.wait(TIMEOUT)
        check(KEY not in out.drain(), "the stream key never reaches the log in the clear")


def case_reconfiguration(build, source, scratch):
    """The receive pipeline without nubrix cannot start and waits for a
    reconfiguration; repeated reconfigure messages (29) are each answered
    while it waits, and SIGINT and SIGTERM end it at once."""
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        with contextlib.ExitStack() as pieces:
            # A simulator of its own for each run, so no answer of the run before
            # (or its connection) is taken for this one's.
            simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
            # At the frame rate the ZARP source reports, so that a re-apply finds
            # nothing new to store: a changed configuration is stored and the
            # program ends to be restarted with it, which is not this case.
            process, out = pieces.enter_context(programs.start(
                build, "zentrel", "--verbose", "--type=stream_rx_zarp", "--framerate=50", cwd=work,
                ready=lambda line: "Waiting 15s for reconfiguration" in line, what="waiting for a reconfiguration"))
            simulator.command(f"wait-connections 1 {TIMEOUT * 1000}")
            for n in range(6):
                simulator.command("send 29 512 0 0 0 0 0 0")
                try:
                    line = simulator.expect(lambda ln: ln.startswith("sent ") and " id=29 " in ln, f"answer {n} to 29")
                except AssertionError:
                    print(f"exit status {process.poll()}; last lines:\n" + "\n".join(out.drain().split("\n")[-25:]))
                    raise
            step(f"six reconfigure messages while waiting are each answered: {line}")
            status, _ = stop_timed(process, signal_number)
            log = out.drain()
            # SIGINT ends the wait as its time would (with the failed
            # configuration's status), and the log says which did; SIGTERM ends
            # the program at once.
            if signal_number == signal.SIGINT:
                ended = status >= 0 and "No reconfiguration came in" not in log
            else:
                ended = status == -signal.SIGTERM
            check(ended, f"signal {signal_number} ends the waiting program before the wait's 15 s, status {status}"
                  + ("" if ended else "; last lines:\n" + "\n".join(log.split("\n")[-25:])))
            if signal_number == signal.SIGINT:
                check("Ctrl-C pressed" in log and "service thread terminating" in log,
                      "SIGINT ends it cleanly" + ("" if "service thread terminating" in log else
                                                  "; last lines:\n" + "\n".join(log.split("\n")[-25:])))


# The log of zentrel as its init script starts it (through the wrapper
# below), in the sandbox's /run.
INIT_LOG = "/run/zentrel.log"


def prepare_restart(scratch):
    """zentrel's init script at /etc/init.d/zentrel and, at /usr/bin/zentrel
    where the script looks for it, the build's zentrel with --verbose and its
    output in /run/zentrel.log: zentrel rewrites its settings file whole, so
    the file cannot name the program to run."""
    build = os.path.abspath(sys.argv[sys.argv.index("--build") + 1])
    host.init_scripts(scratch, ["zentrel"])
    host.write_program(os.path.join(scratch, "root/usr/bin/zentrel"),
                       f'#!/bin/sh\nexec {paths.program(build, "zentrel")} --verbose "$@" >> {INIT_LOG} 2>&1\n')


def configuration_lines():
    try:
        return [line for line in read(INIT_LOG).split("\n") if "configuration: " in line]
    except FileNotFoundError:
        return []


def init_script(action):
    return subprocess.run(["/etc/init.d/zentrel", action], capture_output=True, text=True, timeout=TIMEOUT)


def case_restart(build, source, scratch):
    """zentrel started by its init script from a settings file that codes the
    buffer layout (plane separation 0, stride 2), given a new configuration
    that keeps that layout (its format byte: NV12, stride code 2, 1088
    lines), and started again from the file it stored: the second run has
    the layout of the first and the new frame rate."""
    settings = "/etc/default/zentrel"
    with open(settings, "w") as file:
        file.write("MODE=srt_rx\nPLANE_SEPARATION=0\nBUFFER_STRIDE=2\n")
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_data"))
        pieces.callback(init_script, "stop")
        started = init_script("start")
        check(started.returncode == 0 and started.stderr == "", f"the init script starts zentrel: {started.stderr}")
        eventually(lambda: len(configuration_lines()) == 1)
        line = configuration_lines()[0]
        check(" planeSep=1088Lines stride=2048 " in line, "zentrel runs with the file's layout: " + line)

        video = "codec=1 quality=3 width=1920 height=1080 fps_den=1000 format=0xA2 colorimetry=0x2351"
        fields = first_video_configuration(simulator, f"fps_num=25000 {video}")
        check(fields["result"] == "255", "a new video configuration is stored")
        stored = read(settings)
        check("FRAME_RATE=25\n" in stored
              and "BUFFER_FORMAT=NV12\nPLANE_SEPARATION=1088Lines\nBUFFER_STRIDE=2048\n" in stored,
              "the file holds the new frame rate and the layout, in zentrel's words:\n" + stored)

        check(init_script("stop").returncode == 0, "the init script stops zentrel")
        started = init_script("start")
        check(started.returncode == 0 and started.stderr == "", f"and starts it again: {started.stderr}")
        eventually(lambda: len(configuration_lines()) == 2)
        line = configuration_lines()[1]
        check(" pipeline: 1920x1080p25 " in line and " planeSep=1088Lines stride=2048 " in line,
              "the second run has the stored frame rate and the same layout: " + line)


CASES = {
    "command-line": case_command_line,
    "configuration": case_configuration,
    "rtmp-delegation": case_rtmp_delegation,
    "reconfiguration": case_reconfiguration,
    "restart": case_restart,
}


if __name__ == "__main__":
    cases.main(CASES, __file__, "zentrel-system-", prepare={"restart": prepare_restart})
