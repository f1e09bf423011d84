"""A show: the cloud's part of --cloud. Before the camera's frames, the clip
on the device's disk, nubrix started (again, when it ran before the clip was
there: it lists the disk when the cloud offers camera-to-cloud), its ZARP
link to zarp-peer up, then the talkback from the show and the device's
audio; after them, the talkback and the audio through and the clip
uploaded; and the summary of what each end of the show found."""
import filecmp
import glob
import os
import re
import subprocess
import time

from simdevice import dumps
from simdevice.probe import one_line
from . import outputs, probe_answers
from .display import say, warn
from .logged import count, last, lines, wait_line


class Show:
    def __init__(self, scratch, options, places, cloud, firmware, failures):
        self.scratch = scratch
        self.options = options
        self.places = places
        self.cloud = cloud
        self.firmware = firmware
        self.failures = failures
        self.clip = os.path.join(scratch, "run/nubrix.d/PROXY/CLIP0001.MOV")

    def start(self, first, given_up):
        """The show set up; `given_up()` (Ctrl-C) ends the waits, and the
        show then goes no further."""
        o = self.options
        os.makedirs(os.path.dirname(self.clip), exist_ok=True)
        # The clip is the recording when this run made one, else the same
        # camera recorded by ffmpeg (ten seconds at most).
        recording = self.places["record"]
        if o.has("record") and os.path.isfile(recording) and os.path.getsize(recording) > 0:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-framerate", str(o.rate), "-i", recording, "-c", "copy",
                            "-f", "mov", self.clip], check=True)
        else:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"testsrc2=size={o.width}x{o.height}:rate={o.rate}", "-frames:v",
                            str(min(o.frames, 10 * o.rate)), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mov",
                            self.clip], check=True)
        links = count(self.cloud.peer_log, r"^connected")
        if first:
            self.firmware.command("boot nubrix,tolvex,sondrik")
        else:
            self.firmware.command("off nubrix")
            self.firmware.command("on nubrix")
        if not wait_line(self.cloud.peer_log, r"^connected", links + 1, 120, self.cloud.zarp_peer, given_up):
            if given_up():
                return
            warn("run-device: nubrix did not reach zarp-peer over ZARP")
        # The operators' talkback (a 440 Hz tone) and the device's audio
        # (1 kHz) as long as the frames.
        seconds = f"{o.frames / o.rate:.2f}"
        talkback = os.path.join(self.scratch, "talkback.aac")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-t", seconds, "-ac", "2", "-c:a", "aac", "-f", "adts", talkback], check=True)
        self.cloud.peer_command(f"talkback {talkback}")
        self.firmware.command(f"audio {seconds} 1000")

    def end(self, interrupted):
        """The talkback and the device's audio through, and the clip
        uploaded (every part of it at nginx), or the time is up."""
        if interrupted():
            return
        wait_line(self.cloud.peer_log, r"^(talkback done|error talkback)", 1, 60, self.cloud.zarp_peer)
        self.firmware.wait(r"^audio sent", 1, 60)
        end = time.monotonic() + 120
        size = os.path.getsize(self.clip)
        while self.cloud.uploaded_size() < size and time.monotonic() < end:
            time.sleep(0.5)

    def summarise(self, device_status, interrupted):
        """What each end of the show found: the pairing, zarp-peer's video
        and audio, the talkback out of tolvex, the device's audio out of
        sondrik and the uploaded clip."""
        cloud = self.cloud
        paired = count(self.firmware.log, r"^cloud: nubrix stored pairing key")
        account = count(cloud.record, re.escape('"endpoint": "account", "event": "open"'))
        shows = count(cloud.record, re.escape('"endpoint": "show", "event": "open"'))
        say(f"Cloud: {paired} pairing value(s) stored on the co-processor; {account} account connection(s);"
            f" {shows} show connection(s); {count(cloud.peer_log, r'^connected')} ZARP link(s) to zarp-peer")
        self.video(device_status, interrupted)
        self.talkback(interrupted)
        self.audio()
        self.upload()

    def video(self, device_status, interrupted):
        """zarp-peer keeps each stream's payloads: video stream 1 (Annex B
        access units) and the audio streams."""
        o, output = self.options, self.places["cloud"]
        received = self.cloud.video_dump()
        video = probe_answers.video(received or "/nonexistent")
        say(f"ffprobe of what zarp-peer received over ZARP: video: {video}")
        read_frames = probe_answers.number(video, "nb_read_frames")
        # One count for each audio stream (zarp-peer keeps each as s2-N).
        audio = [(os.path.basename(path)[len("s2-"):-len(".len")], len(lines(path)))
                 for path in sorted(glob.glob(os.path.join(self.cloud.dump, "s2-*.len")))]
        each = ", ".join(f"{frames} in stream {number}" for number, frames in audio) or "none"
        say(f"zarp-peer received audio frames of the device over ZARP: {each}")
        # A frame nubrix's frame-rate valve refused never reached the show:
        # say how many and why, beside what zarp-peer holds.
        refused = count(os.path.join(self.scratch, "syslog.log"), r"push buffer faster than the buffer is popped")
        if refused > 0:
            say(f"ZARP stream: nubrix's frame-rate valve refused {refused} frame(s), as six waited for their release"
                f" time (more frames came than the frame rate carries); zarp-peer holds {read_frames} of {o.frames}")
        elif read_frames < o.frames:
            say(f"ZARP stream: zarp-peer holds {read_frames} of {o.frames} frames; nubrix's frame-rate valve refused"
                " none")
        # After Ctrl-C, what came until then.
        due = 0 if interrupted() else o.frames
        if device_status != 0 or "codec_name=h264" not in video or not probe_answers.enough(read_frames, due):
            self.failures.phase(f"zarp-peer did not receive 99 % of the frames over ZARP; {output} is left as it"
                                " was.")
        else:
            outputs.keep_copy(received, output)
            say(f"ZARP stream received: {read_frames} of {o.frames} frames; kept as {output}; play it: ffplay"
                f" -framerate {o.rate} {output}")

    def talkback(self, interrupted):
        """The co-processor's dumps of message 8: the talkback PCM from
        tolvex (48 kHz stereo S16LE, one block a decoded AAC frame)."""
        pcm = self.places["talkback"]
        partial = outputs.partial(pcm)
        dumps.join(self.dump_directory(), 8, partial)
        blocks = len(dumps.dumped(self.dump_directory(), 8)) if os.path.isdir(self.dump_directory()) else 0
        done = last(self.cloud.peer_log, r"^talkback done [0-9]*$")
        sent = int(done[len("talkback done "):] or 0) if done else 0
        seconds = f"{os.path.getsize(partial) / 192000:.2f}"
        detected = subprocess.run(["ffmpeg", "-v", "info", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", partial,
                                   "-af", "volumedetect", "-f", "null", "-"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace").stdout
        volume = "\n".join(re.findall(r"mean_volume: (.*)$", detected, re.MULTILINE)) or "none"
        # zarp-peer counts what it sent once it is done: a show ended before
        # then has no count to set the blocks against.
        against = f"for the {sent} AAC frame(s) zarp-peer sent" if done else \
            "(zarp-peer had not sent the whole talkback: no count of what it sent)"
        say(f"Talkback out of tolvex: {blocks} block(s) of decoded PCM {against}; {seconds} s of 48 kHz stereo,"
            f" mean volume {volume}")
        # The decoder holds back its first frame or two, which is no loss (in
        # a short run it is more than a tenth); the rest of the show's
        # talkback comes out (after Ctrl-C, what came until then).
        if blocks > 0 and (interrupted() or (blocks + 2) * 100 >= sent * 90):
            outputs.keep(pcm)
            say(f"Kept as {pcm}; play it: ffplay -f s16le -ar 48000 -ac 2 {pcm}")
        elif interrupted():
            os.remove(partial)
            say("Interrupted: no talkback came out of tolvex until then.")
        else:
            os.remove(partial)
            end = last(self.cloud.peer_log, r"^(talkback done|error talkback)") or "nothing sent"
            self.failures.phase(f"Less than 90 % of the talkback came out of tolvex ({end} at zarp-peer); {pcm} is"
                                " left as it was.")

    def audio(self):
        """The co-processor's dumps of message 10: sondrik's AAC frames."""
        aac = self.places["audio"]
        partial = outputs.partial(aac)
        dumps.join(self.dump_directory(), 10, partial, adts=True)
        encoded = one_line("-select_streams", "a:0", "-show_entries",
                           "stream=codec_name,profile,sample_rate,channels", partial)
        duration = probe_answers.field(one_line("-show_entries", "format=duration", partial), "duration", r"[0-9.]*")
        say(f"ffprobe of the device's audio as sondrik encoded it: {encoded} duration={duration or 0}")
        if "codec_name=aac" in encoded:
            outputs.keep(aac)
            say(f"Kept as {aac}; play it: ffplay {aac}")
        else:
            self.failures.phase(f"sondrik did not encode the device's audio; {aac} is left as it was.")

    def upload(self):
        """nginx keeps each part at its offset: joined, they are the
        clip."""
        upload = self.places["upload"]
        partial = outputs.partial(upload)
        parts = self.cloud.uploaded_files()
        with open(partial, "wb") as joined:
            for part in sorted(parts, key=by_offset):
                with open(part, "rb") as data:
                    joined.write(data.read())
        clip_size = os.path.getsize(self.clip)
        if filecmp.cmp(partial, self.clip, shallow=False):
            outputs.keep(upload)
            say(f"Upload: the clip ({clip_size} bytes) reached nginx in {len(parts)} part(s); cmp: the uploaded file"
                f" equals the recording; kept as {upload}")
        else:
            say(f"Upload: nginx holds {os.path.getsize(partial)} of {clip_size} bytes in {len(parts)} part(s)")
            self.failures.phase(f"cmp: the uploaded file differs from the recording; {upload} is left as it was.")

    def dump_directory(self):
        return self.firmware.dumps


def by_offset(path):
    """A part's offset, its file's name (as `sort -n` reads it)."""
    name = os.path.basename(path)
    found = re.match(r"-?[0-9]+(\.[0-9]+)?", name)
    return float(found.group(0)) if found else 0.0, f"{name} {path}"
