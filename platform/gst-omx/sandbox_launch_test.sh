#!/usr/bin/env bash
# gst-launch-1.0 in the test sandbox finds the hardware codec elements
# without being told where they are, and ffprobe reads what they made.
#   sandbox_launch_test.sh <sandbox>
set -euo pipefail
sandbox=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

env -u GST_PLUGIN_PATH "$sandbox" "$scratch" -- gst-launch-1.0 -q videotestsrc num-buffers=12 \
  ! video/x-raw,format=NV12,width=320,height=240,framerate=25/1 ! omxh264enc gop-length=4 \
  ! h264parse ! filesink location=/run/encoded.h264

probed=$(ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames \
  -of compact=p=0:nk=1 "$scratch/run/encoded.h264")
if [ "$probed" != "h264|320|240|12" ]; then
  echo "ffprobe read: $probed" >&2
  exit 1
fi
