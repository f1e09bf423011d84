#!/usr/bin/python3
"""Holds the endpoints' datagrams against two readers nobody here wrote the
parsing of: protoc --decode, and the Python classes protoc makes of the same
schema. Each row's envelope must decode to the fields below, and the Python
classes must write those fields back to the very same bytes.

usage: wire_cross_check.py <orvik_wire_rows> <orvik_ipc_interface.proto> <pb dir>
"""
import os
import subprocess
import sys

# label -> (interface id, body field, {field: value})
EXPECTED = {
    "zarp_connection_up": (12, "connectionStatus", {"connected": True}),
    "zarp_connection_down": (12, "connectionStatus", {}),
    "talkback_connection_down": (14, "connectionStatus", {}),
    "input_format_request": (12, "inputFormatRequest", {"request": 7}),
    "video_config_fail": (12, "videoConfigFail",
                          {"failType": 3, "frameRate": 2, "pixelPacking": 2, "showFrameRate": 2}),
    "streaming_status": (12, "streamingStatus", {"status": 3, "connQuality": 4, "numReceivers": 2}),
    "monitor_audio": (12, "monitorAudioReceive",
                      {"size": 100, "channel": 1, "timestamp": 1000, "isConnected": True}),
    "monitor_video": (12, "monitorVideoReceive",
                      {"size": 12345, "timestamp": 1000, "frameRate": 2, "resolution": 138480, "codec": 1,
                       "pixelPacking": 2, "isConnected": True, "showFrameRate": 2}),
    "monitor_video_inline": (12, "monitorVideoReceive",
                             {"size": 2, "frameRate": 2, "pixelPacking": 2, "frameData": b"ab",
                              "showFrameRate": 2}),
    "rtmp_info": (13, "rtmpInfo", {"url": "u", "key": "k"}),
    "talkback_receive": (14, "onTalkbackReceive",
                         {"size": 9, "sampleRate": 1, "seqId": 5, "isConnected": True}),
    "configure_audio": (12, "configureAudio", {"audioChannels": 2}),
    "configure_video": (12, "configureVideo", {"videoFormat": 17, "videoCodec": 1, "videoFrameRate": 4}),
    "audio_data": (12, "sendAudioData", {"channel": 1, "dataLength": 512, "timestamp": 7}),
    "video_data": (12, "sendVideoData", {"dataLength": 1000, "timestamp": 5}),
    "video_data_inline": (12, "sendVideoData", {"dataLength": 3, "timestamp": 9, "frameData": b"xyz"}),
    "video_data_empty_inline": (12, "sendVideoData", {"timestamp": 1}),
    "audio_expected_channels": (12, "audioExpectedChannels", {"channels": 3}),
    "rtmp_info_request": (13, "rtmpInfoRequest", {}),
    "talkback_enabled": (14, "onTalkbackEnabled", {"enabled": True}),
    "progressive_upload": (15, "sendProgressiveUploadVideoData",
                           {"offset": 16, "dataLength": 4096, "frameid": 32767}),
}


def main():
    rows_tool, proto, pb_dir = sys.argv[1:4]
    sys.path.insert(0, pb_dir)
    import orvik_ipc_interface_pb2 as ipc

    lines = subprocess.run([rows_tool], check=True, capture_output=True, text=True).stdout.split()
    rows = [lines[i:i + 3] for i in range(0, len(lines), 3)]
    failures = []
    seen = set()
    for label, envelope, hexbytes in rows:
        seen.add(label)
        data = bytes.fromhex(hexbytes)
        interface, body, fields = EXPECTED[label]
        if data[0] != interface:
            failures.append(f"{label}: interface {data[0]} not {interface}")
        # The Python classes read the envelope and write the same bytes back.
        message = getattr(ipc, envelope)()
        message.ParseFromString(data[1:])
        if message.WhichOneof("body") != body:
            failures.append(f"{label}: body {message.WhichOneof('body')} not {body}")
            continue
        got = {f.name: v for f, v in getattr(message, body).ListFields()}
        if got != fields:
            failures.append(f"{label}: fields {got} not {fields}")
        rebuilt = getattr(ipc, envelope)()
        part = getattr(rebuilt, body)
        part.SetInParent()
        for name, value in fields.items():
            setattr(part, name, value)
        if rebuilt.SerializeToString() != data[1:]:
            failures.append(f"{label}: python writes {rebuilt.SerializeToString().hex()} not {data[1:].hex()}")
        # protoc reads it as the same message.
        decoded = subprocess.run(
            ["protoc", f"--decode=OrvikCloud.{envelope}", "-I", os.path.dirname(proto), os.path.basename(proto)],
            input=data[1:], capture_output=True, check=False)
        if decoded.returncode != 0 or not decoded.stdout.decode().startswith(body + " {"):
            failures.append(f"{label}: protoc --decode gave {decoded.stdout!r} {decoded.stderr!r}")
    if seen != set(EXPECTED):
        failures.append(f"rows missing from the tool: {set(EXPECTED) - seen}")
    for failure in failures:
        print(failure)
    print(f"{len(rows)} datagrams checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
