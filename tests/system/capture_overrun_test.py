#!/usr/bin/python3
"""Captured audio that the capture card loses is counted and told by
zentrel: zentrel streams the co-processor's frames with the captured audio
to nginx and is stopped for a while mid-stream, as a machine too busy to
read the card would be; the card overruns (it counts the periods it
lost), and zentrel tells the audio lost in one rate-limited line with the
count.

usage: capture_overrun_test.py CASE --build BUILD_DIR --source SOURCE_DIR
"""
import contextlib
import os
import re
import signal
import time

import cases
from cases import check
from simdevice import camera, sound
from simdevice.ports import free_port
from streaming_system_test import KEY, SYNC_LOCKED, start_nginx, start_zentrel

FRAMES = 450
# How long zentrel is stopped: several times what the card's FIFO and the
# capture's buffer hold (about half a second together).
STOPPED_S = 2.0
PERIOD_MS = 1024 * 1000 / 48000
LOST = re.compile(r"Captured audio lost before \d+ ms: (\d+) ms \((\d+) ms lost in all\)")


def case_overrun(build, source, scratch):
    with contextlib.ExitStack() as pieces:
        port = free_port()
        start_nginx(pieces, scratch, port)
        card = sound.card_directory(scratch)
        generator, device, device_lines = pieces.enter_context(
            camera.play(build, 640, 360, 30, FRAMES, "-q", *sound.device_options(card)))
        zentrel = start_zentrel(pieces, build, scratch, [
            "--type=stream_tx_rtmp", f"--count={FRAMES}", "--stream-target=CustomURL",
            f"--stream-url=rtmp://127.0.0.1:{port}/live/{KEY}", "--stride=2048", "--plane-separation=hd",
            "--width=640", "--height=360", "--framerate=30", "--buffer-format=NV12"],
            command_prefix=sound.card_prefix(build, card))
        zentrel.expect(lambda line: SYNC_LOCKED in line, "the video locked to the captured audio")
        os.kill(zentrel.process.pid, signal.SIGSTOP)
        time.sleep(STOPPED_S)
        os.kill(zentrel.process.pid, signal.SIGCONT)
        # Hang bounds only.
        check(zentrel.process.wait(600) == 0, "the run ends by itself with the device's end of stream")
        check(device.wait(600) == 0, "the device got every frame buffer back")
        generator.wait(60)
        log = zentrel.drain()
    card_line = [line for line in device_lines.drain().splitlines() if line.startswith("sound card:")]
    overruns = re.search(r"(\d+) periods lost to overruns", card_line[0] if card_line else "")
    lost_periods = int(overruns.group(1)) if overruns else 0
    check(lost_periods > 0, f"the stop made the card overrun: {card_line}")
    told = [match for match in map(LOST.search, log.splitlines()) if match]
    print(f"the card lost {lost_periods} periods ({lost_periods * PERIOD_MS:.0f} ms); zentrel told: "
          f"{[match.group(0) for match in told]}")
    check(1 <= len(told) <= 3, f"zentrel tells the lost audio in a line or two ({len(told)})")
    total = int(told[-1].group(2)) if told else 0
    # The card's loss is what the capture shows missing, give or take what
    # the capture's own buffer took in before and after the stop.
    check(total >= lost_periods * PERIOD_MS / 2,
          f"with the count: {total} ms told for {lost_periods * PERIOD_MS:.0f} ms lost")


CASES = {
    "overrun": case_overrun,
}


if __name__ == "__main__":
    cases.main(CASES, __file__, "capture-overrun-")
