#!/usr/bin/python3
"""The real nubrix's camera-to-cloud upload and disk copies under faults, in
the test sandbox with the co-processor simulator, the test cloud and nginx's
DAV module over TLS.

usage: nubrix_upload_faults_test.py CASE --build BUILD_DIR --source SOURCE_DIR
CASE: refused-503 | refused-untrusted | empty-clip | resumes | live-disk-notice | destinations

refused-503, refused-untrusted: a store that refuses one part for ever (HTTP
503 at its offset), or every part (a certificate nobody trusts). Each try of
a part is counted in the test cloud's record (the PUTs, and the signed URLs
asked for them) over the first seconds and held to what the retry's waits
allow: 1 s after the first failure, doubling up to 60 s. The clips behind
the refused one are still uploaded, a run of identical failures is logged
once, and Ctrl-C still ends nubrix.

empty-clip: an empty clip among eight others: the eight reach nginx byte for
byte and the empty one is marked uploaded.

resumes: 16 clips that an earlier run had part way up (their cloud ids in
their metadata, their first part at nginx): one clean-up per finish round,
two a clip (what is missing, then the confirmation), none after the
confirmation.

live-disk-notice: a recording's live chunks (the co-processor's 153 and 158,
the frames on interface 15) reach nginx before and after a disk-state notice
(149) that says the disk is still there.

destinations: copies into a FIFO, a directory, a symbolic link and a name
that is not UTF-8 are refused with a status; nubrix answers the next
request and Ctrl-C ends it.
"""
import contextlib
import json
import os
import socket
import struct
import time
import uuid

import cases
from simdevice import copro, programs
from cases import check
from simdevice.cloud import test_cloud
from simdevice.processes import stop_timed as stop_nubrix
from simdevice.waits import eventually, while_progressing
from nubrix_system_test import (NGINX_PORT, CoprocessorServer, ask, connect, metadata_of,
                                prepare_upload, start_nginx, stored_object, upload_scenario)

from disk_agent_peer import list_files, read_file

MiB = 1024 * 1024
# Seconds over which a refused part's tries are counted.
OBSERVED = 20


def retry_waits():
    """The waits of one part between its tries: 1, 2, 4 ... 60 s."""
    wait = 1
    while True:
        yield wait
        wait = min(wait * 2, 60)


def tries_allowed(seconds):
    """The most tries of one part the retry's waits allow within `seconds`
    of its first."""
    tries, at = 1, 0
    for wait in retry_waits():
        if at + wait > seconds:
            return tries
        at += wait
        tries += 1


def short_gaps(tries):
    """The gaps between a part's tries (the times its signed URL was asked
    for) that are shorter than the wait the retry owes before each: a try
    is asked for only after the failure of the one before it, so every gap
    is at least its wait, and the waits grow. As (gap, wait) pairs."""
    gaps = [later - earlier for earlier, later in zip(tries, tries[1:])]
    # The record's times are the test cloud's arrivals, each after its
    # send; the slack covers only the record's rounding.
    return [(gap, wait) for gap, wait in zip(gaps, retry_waits()) if gap < wait - 0.05]


def clip_bytes(name, size):
    seed = sum(name.encode())
    return bytes((i * 13 + i // 4099 + seed) & 0xff for i in range(size))


def write_clips(directory, clips):
    """clips: {name: size}; the bytes of each."""
    os.makedirs(directory, exist_ok=True)
    data = {}
    for name, size in clips.items():
        data[name] = clip_bytes(name, size)
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data[name])
    return data


def record_of(scratch):
    entries = []
    try:
        with open(os.path.join(scratch, "record.jsonl")) as record:
            for line in record:
                try:
                    entries.append(json.loads(line))
                except ValueError:
                    pass  # a line being written
    except FileNotFoundError:
        pass
    return entries


def account_requests(scratch, action):
    """The account frames nubrix sent with this action: (time, message)."""
    found = []
    for entry in record_of(scratch):
        if entry.get("event") != "frame" or entry.get("endpoint") != "account" or "text" not in entry:
            continue
        try:
            message = json.loads(entry["text"])
        except ValueError:
            continue
        if isinstance(message, dict) and message.get("action") == action:
            found.append((entry["t"], message))
    return found


def part_tries(scratch):
    """Per (file id, offset): the times of the signed URLs asked for the
    part (not those asked to create or resume the file, which name the
    whole file's size) and of its PUTs at the test cloud's own store (with
    their status)."""
    urls, puts = {}, {}
    for t, message in account_requests(scratch, "signed-part-url"):
        if message["size"] <= MiB:
            urls.setdefault((message["uniqueFileName"], message["offset"]), []).append(t)
    for entry in record_of(scratch):
        if entry.get("event") == "put" and "file" in entry:
            puts.setdefault((entry["file"], entry["offset"]), []).append((entry["t"], entry["status"]))
    return urls, puts


def runs_logged_once(log, failure, recovery):
    """Each failure line is the first of a run: another one comes only after
    a recovery line. The number of failure lines."""
    failures, since_recovery = 0, 0
    for line in log.splitlines():
        if failure in line:
            failures += 1
            since_recovery += 1
            if since_recovery > 1:
                return failures, False
        elif recovery in line:
            since_recovery = 0
    return failures, True


def check_stops(nubrix):
    status, took = stop_nubrix(nubrix)
    check(status == 0, f"Ctrl-C ends nubrix with 0 (status {status} after {took:.2f} s)")


def start_nubrix(pieces, build, work, *arguments):
    """nubrix in the pieces of a case; its log shown at their end when
    asked for."""
    nubrix, out = pieces.enter_context(programs.nubrix(build, work, *arguments))
    if os.environ.get("NUBRIX_TEST_LOG"):
        pieces.callback(lambda: print(out.drain()))
    return nubrix, out


def start_cloud(pieces, scratch, scenario, nginx):
    """The test cloud in the pieces of a case, its parts stored by itself or
    (nginx) by nginx's DAV over TLS."""
    if not nginx:
        pieces.enter_context(test_cloud(scratch, scenario))
        return
    web = pieces.enter_context(start_nginx(scratch))
    pieces.enter_context(test_cloud(scratch, scenario, "--upload-port", str(NGINX_PORT),
                                    "--upload-url", f"https://uploads.orvikcloud-storage.com:{NGINX_PORT}",
                                    "--upload-root", web.store))


@contextlib.contextmanager
def uploading(build, source, scratch, scenario, work, nginx=False, prepare=None):
    """nubrix uploading the clips of work/PROXY through the local backend,
    paired through the simulator, to the test cloud's own store or (nginx)
    to nginx; prepare() runs once the store is up. Yields (nubrix, its
    output)."""
    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        start_cloud(pieces, scratch, scenario, nginx)
        if prepare:
            prepare()
        pieces.enter_context(CoprocessorServer(simulator))
        yield start_nubrix(pieces, build, work, "--filesystem-local", "--clips-root", work, "--chunk-size", "1",
                           "--upload-threads", "2")


# Rows of the refusing store: label -> (scenario additions, clips, the
# offset refused or None for every part).
REFUSED_OFFSET = MiB
REFUSED_ROWS = {
    "refused-503": ({"upload": [{"offset": REFUSED_OFFSET, "status": 503, "times": 10 ** 9}]},
                    {"R001.MOV": 2 * MiB + 100, "S001.MOV": 300 * 1024, "S002.MOV": 200 * 1024,
                     "S003.MOV": 100 * 1024}, REFUSED_OFFSET),
    # Two parts, one a worker: every part is tried.
    "refused-untrusted": ({"uploadCertificate": {"cert": "pki/untrusted.pem", "key": "pki/untrusted.key"}},
                          {"R001.MOV": 2 * MiB}, None),
}


def case_refused(build, source, scratch, label):
    additions, clips, refused_offset = REFUSED_ROWS[label]
    scenario = dict(upload_scenario(), **additions)
    if "uploadCertificate" in scenario:
        scenario["uploadCertificate"] = {k: os.path.join(scratch, v)
                                         for k, v in scenario["uploadCertificate"].items()}
    work = os.path.join(scratch, "work")
    write_clips(os.path.join(work, "PROXY"), clips)
    with uploading(build, source, scratch, scenario, work) as (nubrix, out):
        parts = 2 if refused_offset is None else 1

        def refused_parts():
            """(file id, offset) -> the time of its first try, for the refused
            parts tried so far (the clip's cloud id is in its metadata)."""
            cloud_id = metadata_of(os.path.join(work, "PROXY"), "R001.MOV").get("cloudId", "")
            urls, _ = part_tries(scratch)
            return {key: min(times) for key, times in urls.items() if key[0] == cloud_id
                    and (refused_offset is None or key[1] == refused_offset)}

        check(eventually(lambda: len(refused_parts()) == parts, 60), f"the refused parts are tried ({parts})")
        firsts = refused_parts()
        others = [name for name in clips if name != "R001.MOV"]
        if others:
            check(eventually(lambda: all(metadata_of(os.path.join(work, "PROXY"), name).get("uploaded") == "1"
                                         for name in others), 60),
                  f"the clips queued with the refused one are uploaded ({others})")
        # The window is measured on the test cloud's clock (the record's,
        # the same monotonic clock).
        while firsts and time.monotonic() < max(firsts.values()) + OBSERVED + 1:
            time.sleep(0.5)
        urls, puts = part_tries(scratch)
        allowed = tries_allowed(OBSERVED)
        for (file_id, offset), start in sorted(firsts.items()):
            asked = [t for t in urls[(file_id, offset)] if t - start <= OBSERVED]
            sent = [t for t, status in puts.get((file_id, offset), []) if t - start <= OBSERVED]
            print(f"part {offset}: {len(asked)} signed URLs asked, {len(sent)} PUTs in {OBSERVED} s")
            check(0 < len(asked) <= allowed,
                  f"part {offset}: {len(asked)} tries in the first {OBSERVED} s, the waits allow {allowed}")
            # 1 + 2 + 4 s of waits leave room for a fourth try in the window
            # even on a loaded machine; three show the waits growing.
            tries = sorted(asked)
            check(len(tries) >= 3 and not short_gaps(tries),
                  f"part {offset}: the gaps between its tries grow with the waits "
                  f"({[round(b - a, 2) for a, b in zip(tries, tries[1:])]} s; too short: {short_gaps(tries)})")
            check(len(sent) <= len(asked), f"part {offset}: no PUT without a signed URL asked for it")
        check_stops(nubrix)
        log = out.drain()
        for failure, recovery in (("Chunk upload failed with cURL error code", "Chunk upload succeeded after"),
                                  ("uploadChunk call failed", "Chunk uploads go through again after")):
            lines, once = runs_logged_once(log, failure, recovery)
            print(f"{lines} lines '{failure}'")
            if not once:
                # What the runs were made of, for the one who reads the failure.
                print("\n".join(line for line in log.splitlines() if failure in line or recovery in line
                                or "Cloud not ready" in line or "SSL remote certificate failure" in line))
            check(lines >= 1 and once, f"'{failure}' logged once a run of failures ({lines} lines)")
        if refused_offset is None:
            certificate = log.count("SSL remote certificate failure")
            check(certificate == 1, f"the certificate's hint logged once ({certificate})")


def case_empty_clip(build, source, scratch):
    work = os.path.join(scratch, "work")
    proxy = os.path.join(work, "PROXY")
    clips = {f"C{n:03}.MOV": 100 * 1024 + n * 37 * 1024 + n for n in range(1, 9)}
    data = write_clips(proxy, dict(clips, **{"E000.MOV": 0}))
    with uploading(build, source, scratch, upload_scenario(), work, nginx=True) as (nubrix, out):
        def uploaded():
            return sorted(name for name in data if metadata_of(proxy, name).get("uploaded") == "1")

        check(eventually(lambda: len(uploaded()) == len(data), 90), f"every clip marked uploaded ({uploaded()})")
        check_stops(nubrix)
        same = [name for name in clips
                if stored_object(scratch, metadata_of(proxy, name).get("cloudId", "none")) == data[name]]
        check(sorted(same) == sorted(clips), f"the eight clips at nginx byte for byte ({sorted(same)})")


# Each resumed clip takes two finish rounds of some 3 s each (the pause
# before the finish, the client's own wait before it asks), one clip after
# another. The race (a second clean-up on the clean-up answer's offer of a
# missing part) showed in most clips, so 16 show it as surely as more would.
RESUMED_CLIPS = 16


def case_resumes(build, source, scratch):
    """Each clip is 1 MiB and 1000 bytes; its first MiB is at nginx already."""
    work = os.path.join(scratch, "work")
    proxy = os.path.join(work, "PROXY")
    clips = {f"P{n:03}.MOV": MiB + 1000 for n in range(RESUMED_CLIPS)}
    data = write_clips(proxy, clips)
    ids = {name: str(uuid.uuid4()) for name in clips}

    def part_way():
        for name in clips:
            with open(os.path.join(proxy, name + ".metadata"), "w") as metadata:
                metadata.write(f"cloudId:{ids[name]}\n")
            stored = os.path.join(scratch, "nginx/store/c2c", ids[name])
            os.makedirs(stored)
            with open(os.path.join(stored, "0"), "wb") as part:
                part.write(data[name][:MiB])

    with uploading(build, source, scratch, upload_scenario(), work, nginx=True, prepare=part_way) as (nubrix, out):
        # However long the rounds take on a busy machine, as long as clips
        # keep being marked.
        marked = while_progressing(lambda: sum(metadata_of(proxy, name).get("uploaded") == "1" for name in clips),
                                   lambda count: count == len(clips))
        check(marked, "every resumed clip marked uploaded")
        # A clean-up sent late, after the last confirmation, shows too.
        time.sleep(3)
        check_stops(nubrix)
        counts = {}
        for _, message in account_requests(scratch, "recording-clean-up"):
            counts[message["uniqueFileName"]] = counts.get(message["uniqueFileName"], 0) + 1
        wrong = {name: counts.get(cloud_id, 0) for name, cloud_id in ids.items() if counts.get(cloud_id, 0) != 2}
        print(f"clips with other than two clean-ups: {len(wrong)} of {len(clips)}")
        check(not wrong, f"two clean-ups a resumed clip, one each finish round ({wrong})")
        same = [name for name in clips if stored_object(scratch, ids[name]) == data[name]]
        check(len(same) == len(clips), f"every resumed clip at nginx byte for byte ({len(same)} of {len(clips)})")


def case_destinations(build, source, scratch):
    work = os.path.join(scratch, "work")
    clips = os.path.join(work, "clips")
    export = os.path.join(scratch, "export")
    os.makedirs(export)
    write_clips(clips, {"A002.MOV": 5000})
    os.mkfifo(os.path.join(export, "fifo.mov"))
    os.makedirs(os.path.join(export, "dir.mov"))
    os.symlink(os.path.join(export, "target.mov"), os.path.join(export, "link.mov"))
    with contextlib.ExitStack() as pieces:
        pieces.enter_context(copro.simulator(build, "copro_comms_app3"))
        nubrix, out = start_nubrix(pieces, build, work, "--filesystem-local", "--clips-root", clips, "--export-dir",
                                   export)
        sock = connect()
        check(ask(sock, list_files(clips)) == 0, "the clips listed")
        rows = [("a FIFO", b"fifo.mov"), ("a directory", b"dir.mov"), ("a symbolic link", b"link.mov"),
                ("a name that is not UTF-8", b"copy-\xff\xfe.mov")]
        for label, destination in rows:
            status = ask(sock, read_file(b"A002.MOV", destination), timeout=5)
            check(status not in (None, 0), f"{label} as destination: refused with a status ({status})")
            check(ask(sock, list_files(clips), timeout=5) == 0, f"after {label}: the next request is answered")
        check(not os.path.exists(os.path.join(export, "target.mov")), "nothing written through the link")
        check(ask(sock, read_file(b"A002.MOV", b"plain.mov"), timeout=5) == 0
              and os.path.getsize(os.path.join(export, "plain.mov")) == 5000, "a plain copy still works")
        sock.close()
        check_stops(nubrix)


LIVE_FRAME = 40 * 1024
# Frames of one live chunk: the chunker hands on 8 MiB at a time.
LIVE_CHUNK_FRAMES = 205


def case_live_disk_notice(build, source, scratch):
    """A recording's live chunks reach nginx before and after a disk-state
    notice (149) that says the disk is still there."""
    from nubrix_system_test import prog_upload_frame, sent_on_channel
    disk = os.path.join(scratch, "disk")
    os.makedirs(disk)
    record = os.path.join(scratch, "copro.log")
    work = os.path.join(scratch, "work")
    os.makedirs(work)

    def command(text):
        simulator.ask(text)

    def sent(message_id):
        return [words for mid, flags, words in sent_on_channel(record) if mid == message_id and not flags]

    cloud_id = [0x0BADC0DE, 0x12344000, 0x80000000, 0x00000153]
    cloud_text = "0badc0de-1234-4000-8000-000000000153"
    parts = os.path.join(scratch, "nginx/store/c2c", cloud_text)
    frame = [0]

    def record_chunk(sock):
        """One live chunk's frames: where each lies (158), its bytes (15)."""
        for _ in range(LIVE_CHUNK_FRAMES):
            offset = frame[0] * LIVE_FRAME
            command(f"send 158 {frame[0]} {offset & 0xffffffff} {offset >> 32} 0 0 {LIVE_FRAME} 0")
            buffer = os.memfd_create("frame")
            os.write(buffer, clip_bytes("live", LIVE_FRAME))
            socket.send_fds(sock, [prog_upload_frame(0, LIVE_FRAME, frame[0])], [buffer])
            os.close(buffer)
            frame[0] += 1

    with contextlib.ExitStack() as pieces:
        simulator = pieces.enter_context(copro.simulator(build, "copro_comms_app3", "--disk-dir", disk, "--record",
                                                         record))
        start_cloud(pieces, scratch, upload_scenario("ProgressiveUpload"), nginx=True)
        pieces.enter_context(CoprocessorServer(simulator))
        nubrix, out = start_nubrix(pieces, build, work, "--upload-threads", "1")
        check(eventually(lambda: sent(224) and sent(144), 60), "syncing, and the disk listed")
        started = os.path.join(scratch, "started.bin")
        with open(started, "wb") as f:
            f.write(struct.pack("<110s4Iii", b"LIVE.MOV", *cloud_id, 1657798653, 0))
        command(f"buffer 153 {started}")
        # The notice comes on the coprocessor's channel, the frames on the
        # socket: a frame that nubrix took before the notice belongs to no
        # recording yet, and the notice drops it. The file's creation at the
        # cloud says the notice was taken.
        check(eventually(lambda: any(message["uniqueFileName"] == cloud_text
                                     for _, message in account_requests(scratch, "signed-part-url")), 60),
              "the recording's file made at the cloud")
        sock = connect()
        record_chunk(sock)
        check(eventually(lambda: os.path.isdir(parts) and len(os.listdir(parts)) >= 1, 60),
              "the recording's first live chunk at nginx")
        listings = len(sent(144))
        command("disk-set 149 isPresent=1 isReadAvail=1 isWriteAvail=1")
        check(eventually(lambda: len(sent(144)) > listings, 30), "the notice lists the disk again")
        record_chunk(sock)
        second = str(LIVE_CHUNK_FRAMES * LIVE_FRAME)
        check(eventually(lambda: second in os.listdir(parts), 60),
              f"after the notice the next live chunk reaches nginx ({sorted(os.listdir(parts))})")
        sock.close()
        check_stops(nubrix)
        check(stored_object(scratch, cloud_text) == clip_bytes("live", LIVE_FRAME) * frame[0],
              "the live chunks at nginx hold the recorded bytes")


CASES = {
    "live-disk-notice": case_live_disk_notice,
    "empty-clip": case_empty_clip,
    "resumes": case_resumes,
    "destinations": case_destinations,
}
for row in REFUSED_ROWS:
    CASES[row] = lambda build, source, scratch, row=row: case_refused(build, source, scratch, row)


if __name__ == "__main__":
    cases.main(CASES, __file__, "nubrix-upload-faults-",
               prepare={label: prepare_upload for label in CASES if label != "destinations"})
