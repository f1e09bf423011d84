#!/usr/bin/env bash
# The main job: a simulated device on this machine. Installs what is
# missing, builds everything, then boots the device as it boots: the
# co-processor simulator plays the firmware on every channel (copro-device
# on zentrel's video channel, copro_firmware.py on the others), and kormax,
# started in the sandbox, starts zentrel, nubrix, tolvex and sondrik through
# their init scripts when the firmware switches them on. The firmware sends
# ffmpeg's testsrc2 as raw frames in frame buffers to zentrel, whose
# settings file says what it does with them:
#   (default)      records: zentrel's encode pipeline hands every encoded
#                  frame back and the simulator writes them to a file;
#   --stream-rtmp  streams H.264 with the test audio source (AAC) to nginx's
#                  RTMP module on a private loopback port, which records it
#                  (with --serve as well, nginx goes on serving it until
#                  Ctrl-C);
#   --stream-srt   streams an MPEG-TS over SRT to srt-live-transmit, which
#                  writes what it receives;
#   --cloud        boots the device in a network of its own with the test
#                  cloud, nginx taking uploads over TLS and zarp-peer as the
#                  show's ZARP server: nubrix pairs through the
#                  co-processor's cloud messages, the cloud links it to a
#                  show, zentrel streams over ZARP through nubrix to
#                  zarp-peer, sondrik encodes the device's audio, and nubrix
#                  uploads the clip on the device's disk chunk by chunk to
#                  nginx; zarp-peer sends the operators' talkback, which
#                  comes out of tolvex to the co-processor as PCM (the
#                  summary counts it against the frames zarp-peer sent);
#   --all          all of them, one after another in the same boot: zentrel
#                  runs one pipeline at a time, so the firmware switches it
#                  off, changes its settings and switches it on again.
# Progress lines give the frames, the bitrate and the state of each service
# (a ZARP stream's, the frames and the bitrate at zarp-peer); --verbose adds
# the simulator's every message (the streaming status reports) and each of
# nubrix's reads of a pairing key that finds nothing.
# At the end (of --frames, or Ctrl-C) the firmware switches every service off
# through kormax, in the reverse order, and the summary says what ffprobe
# found in every output, whether each service exited cleanly and whether
# every buffer came back; two pictures go beside the recording: a tile of its
# frames and a plot of bitrate and latency. A run that gets fewer frames
# than asked fails, shows the generator's error and keeps the previous
# output.
#
# This script checks the options, installs and builds; the run itself is a
# Python program, tests/device/main_job (built on the test package
# tests/device).
#
#   scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N]
#                         [--rate FPS] [--format nv12|nv16|10bit422]
#                         [--output FILE|DIR] [--stream-rtmp [--serve]]
#                         [--stream-srt] [--cloud] [--all] [--verbose]
# --output names the file of one output, or the directory of several (the
# default: the build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

codec=h264
size=1280x720
frames=300
rate=30
format=nv12
output=
serve=
verbose=
phases=()
arguments=("$@")
usage() {
  echo "usage: scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N] [--rate FPS]" >&2
  echo "                             [--format nv12|nv16|10bit422] [--output FILE|DIR]" >&2
  echo "                             [--stream-rtmp [--serve]] [--stream-srt] [--cloud] [--all]" >&2
  echo "                             [--verbose]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --codec) codec=${2:-}; shift 2 ;;
    --size) size=${2:-}; shift 2 ;;
    --frames) frames=${2:-}; shift 2 ;;
    --rate) rate=${2:-}; shift 2 ;;
    --format) format=${2:-}; shift 2 ;;
    --output) output=${2:-}; shift 2 ;;
    --stream-rtmp) phases+=(rtmp); shift ;;
    --stream-srt) phases+=(srt); shift ;;
    --cloud) phases+=(cloud); shift ;;
    --all) phases+=(record rtmp srt cloud); shift ;;
    --serve) serve=1; shift ;;
    --verbose) verbose=1; shift ;;
    -h|--help) usage ;;
    *) echo "run-device: unknown option $1" >&2; usage ;;
  esac
done
[ ${#phases[@]} -gt 0 ] || phases=(record)
has() { [[ " ${phases[*]} " == *" $1 "* ]]; }
case "$codec" in h264|h265) ;; *) echo "run-device: codec h264 or h265" >&2; exit 2 ;; esac
[ -z "$serve" ] || has rtmp || { echo "run-device: --serve goes with --stream-rtmp" >&2; exit 2; }
[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "run-device: size as WxH" >&2; exit 2; }
width=${BASH_REMATCH[1]}; height=${BASH_REMATCH[2]}
[[ "$frames" =~ ^[1-9][0-9]*$ ]] || { echo "run-device: frames a positive number" >&2; exit 2; }
[[ "$rate" =~ ^[1-9][0-9]*$ ]] || { echo "run-device: rate a whole number of frames per second" >&2; exit 2; }
if [ $((width % 8)) -ne 0 ] || [ $((height % 8)) -ne 0 ] || [ "$width" -gt 4096 ] || [ "$height" -gt 2176 ]; then
  echo "run-device: width and height in steps of 8, at most 4096x2176" >&2; exit 2
fi
case "$format" in
  nv12|nv16|10bit422) ;;
  *) echo "run-device: format nv12, nv16 or 10bit422" >&2; exit 2 ;;
esac
# A show takes the formats its package lists: the cloud's show here lists
# the camera's own, which must be one of a show's frame sizes and rates.
if has cloud; then
  case "${width}x$height" in
    1280x720|1920x1080|3840x2160) ;;
    *) echo "run-device: a show takes 1280x720, 1920x1080 or 3840x2160" >&2; exit 2 ;;
  esac
  case "$rate" in
    24|25|30|48|50|60) ;;
    *) echo "run-device: a show takes 24, 25, 30, 48, 50 or 60 fps" >&2; exit 2 ;;
  esac
  [ "$format" = nv12 ] || { echo "run-device: a show takes nv12 (H.264 4:2:0)" >&2; exit 2; }
fi

scripts/install-deps.sh
build=${VELTRA_BUILD_DIR:-build}
# A build directory made before keeps its settings; ninja configures again
# when it must.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Configuring the build in $build"
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_DIRS= > "$build/configure.log" 2>&1 \
    || { cat "$build/configure.log" >&2; exit 1; }
fi
# The first build takes a few minutes: a terminal gets ninja's own status
# line, anything else a line for every tenth of the way and every message.
# VELTRA_SKIP_BUILD=1 leaves the build as it is, for callers that built what
# the device runs themselves and time the runs (bench/).
if [ "${VELTRA_SKIP_BUILD:-}" = 1 ]; then
  echo "Using the build in $build as it is"
else
echo "Building in $build (the first build takes a few minutes)"
if [ -t 1 ]; then
  ninja -C "$build"
else
  ninja -C "$build" | awk '
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2), n, "/"); tenth = int(10 * n[1] / n[2])
      if (tenth != last) { print "  build: step " n[1] " of " n[2]; fflush(); last = tenth }
      next
    }
    { print "  " $0; fflush() }'
fi
fi
build=$(realpath "$build")

# The run: the device's programs, its peers and the summary.
PYTHONPATH=$root/tests${PYTHONPATH:+:$PYTHONPATH} exec /usr/bin/python3 -m device.main_job --build "$build" "${arguments[@]}"
