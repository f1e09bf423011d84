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
#   --stream-rtmp  streams H.264 with the device's captured audio (AAC) to
#                  nginx's RTMP module on a private loopback port, which
#                  records it (with --serve as well, nginx goes on serving it
#                  until Ctrl-C): copro-device plays the device's sound card
#                  beside its frames and answers zentrel's audio/video sync,
#                  as the firmware does (--test-audio: the test audio source
#                  instead);
#   --stream-srt   streams an MPEG-TS over SRT to srt-live-transmit, which
#                  writes what it receives, with the same audio;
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
# Python program, tools/run_device (built on the simulated device's pieces,
# tools/simdevice).
#
#   scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N]
#                         [--rate FPS] [--format nv12|nv16|10bit422]
#                         [--output FILE|DIR] [--stream-rtmp [--serve]]
#                         [--stream-srt] [--cloud] [--all] [--test-audio]
#                         [--verbose]
# --output names the file of one output, or the directory of several (the
# default: the build directory), from the folder the script is called
# from; one there already must be a regular file (or that directory), and
# so must every file the run writes beside an output (its pictures, the
# partial files): the run puts its files in place by renames, which would
# replace a device node, a FIFO or a socket.
# Options are checked before anything is installed or built: a bad one gets
# one line naming it and what it takes, and status 2. Ctrl-C ends the
# frames and goes on to the clean stop and the summary (status 130; after
# --serve, the end of the serving: 0); SIGTERM and SIGHUP end the run at
# once (143, 129), the build too. Either way, from the script's first
# instruction, the last line says what was kept and what was skipped. A
# failed run: status 1.
set -euo pipefail
# A signal counts from the script's first instruction: the traps come
# first, and until the run itself takes over, a signal ends the script (and
# the build under way) with the run's last line: nothing kept, every output
# skipped. While the options are checked, the outputs are those the words
# name (a bad word is refused anyway).
stage="before the run began"
skipped=
builder=
shown=
outputs_named() {
  local word names=() all=
  for word in "$@"; do
    case "$word" in
      --all) all=1 ;;
      --stream-rtmp|--stream-srt|--cloud) names+=("$word") ;;
    esac
  done
  skipped=
  [[ -n "$all" || ${#names[@]} -eq 0 ]] && skipped="the recording"
  [[ -z "$all" && " ${names[*]} " != *" --stream-rtmp "* ]] || skipped+="${skipped:+, }the RTMP stream"
  [[ -z "$all" && " ${names[*]} " != *" --stream-srt "* ]] || skipped+="${skipped:+, }the SRT stream"
  [[ -z "$all" && " ${names[*]} " != *" --cloud "* ]] || skipped+="${skipped:+, }the show"
}
# The processes below the build's ninja (its steps, the compilers they
# run), found before ninja is told to stop: they outlive it for a moment.
below() {
  ps -e -o pid= -o ppid= | awk -v root="$1" '{ parent[$1] = $2 }
    END { for (pid in parent) for (up = parent[pid]; up > 1; up = parent[up]) if (up == root) { print pid; break } }'
}
# Whether any of these processes still runs (a zombie has ended: its
# reaping is up to whoever adopted it).
running() {
  local pid stat state
  for pid in "$@"; do
    { read -r stat < "/proc/$pid/stat"; } 2>/dev/null || continue
    state=${stat##*) }
    [ "${state%% *}" = Z ] || return 0
  done
  return 1
}
stopped() {
  if [ -n "$builder" ]; then
    local steps
    steps=$(below "$builder" || true)
    kill -"$1" "$builder" 2>/dev/null || true
    wait "$builder" || true
    # ninja has told its steps to stop; the script ends after them (10 s
    # at most, then they are killed).
    local tries=0
    while running $steps; do
      tries=$((tries + 1))
      if [ $tries -gt 100 ]; then kill -KILL $steps 2>/dev/null || true; break; fi
      sleep 0.1
    done
  fi
  # ninja's last lines come before this one.
  if [ -n "$shown" ]; then
    exec {progress}>&-
    wait "$shown" || true
  fi
  echo "run-device: $2 $stage; kept: nothing; skipped: $skipped" >&2
  exit "$3"
}
trap 'stopped INT "interrupted by Ctrl-C (SIGINT)" 130' INT
trap 'stopped TERM "ended by SIGTERM" 143' TERM
trap 'stopped HUP "ended by SIGHUP" 129' HUP
outputs_named "$@"
# The paths a user gives are taken from the folder the script was called
# from; the install, the build and the run go on from the repository root.
root=$(cd -- "$(dirname -- "$0")/.." && pwd)

codec=h264
size=1280x720
frames=300
rate=30
format=nv12
output=
serve=
verbose=
test_audio=
phases=()
usage() {
  echo "usage: scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N] [--rate FPS]" >&2
  echo "                             [--format nv12|nv16|10bit422] [--output FILE|DIR]" >&2
  echo "                             [--stream-rtmp [--serve]] [--stream-srt] [--cloud] [--all]" >&2
  echo "                             [--test-audio] [--verbose]" >&2
  exit 2
}
# Every option is checked here, before anything is installed, built or
# booted (with nothing the install brings): a bad one gets one line that
# names it and what it takes, and status 2. The run is handed the checked
# values, in one form.
bad() {
  echo "run-device: $1" >&2
  exit 2
}
# The value of an option that takes one: the next word, unless there is none
# or it is the next option.
value() {
  if [ $# -lt 3 ] || [[ "$3" == --* ]]; then
    bad "$1 takes $2 (none given)"
  fi
  [ -n "$3" ] || bad "$1 takes $2 (an empty word given)"
  printf '%s' "$3"
}
while [ $# -gt 0 ]; do
  case "$1" in
    --codec) codec=$(value "$1" "h264 or h265" "${@:2}"); shift 2 ;;
    --size) size=$(value "$1" "WIDTHxHEIGHT" "${@:2}"); shift 2 ;;
    --frames) frames=$(value "$1" "a number of frames from 1" "${@:2}"); shift 2 ;;
    --rate) rate=$(value "$1" "frames per second, a whole number from 1" "${@:2}"); shift 2 ;;
    --format) format=$(value "$1" "nv12, nv16 or 10bit422" "${@:2}"); shift 2 ;;
    --output) output=$(value "$1" "a file (one output) or a directory (several)" "${@:2}"); shift 2 ;;
    --stream-rtmp) phases+=(rtmp); shift ;;
    --stream-srt) phases+=(srt); shift ;;
    --cloud) phases+=(cloud); shift ;;
    --all) phases+=(record rtmp srt cloud); shift ;;
    --serve) serve=1; shift ;;
    --verbose) verbose=1; shift ;;
    --test-audio) test_audio=1; shift ;;
    -h|--help) usage ;;
    *) echo "run-device: unknown option $1" >&2; usage ;;
  esac
done
[ ${#phases[@]} -gt 0 ] || phases=(record)
has() { [[ " ${phases[*]} " == *" $1 "* ]]; }
# Each output once, in the order of the boot.
ordered=()
for phase in record rtmp srt cloud; do
  if has $phase; then ordered+=("$phase"); fi
done
case "$codec" in h264|h265) ;; *) bad "--codec takes h264 or h265 (given: $codec)" ;; esac
[ -z "$serve" ] || has rtmp || bad "--serve goes with --stream-rtmp"
# With the show, nginx lives in the device's own network, which ends with
# the run: nothing on this machine could play what it serves.
[ -z "$serve" ] || ! has cloud || bad "--serve goes with --stream-rtmp, without --cloud or --all"
[ -z "$test_audio" ] || has rtmp || has srt || bad "--test-audio goes with --stream-rtmp or --stream-srt"
# The sizes zentrel's encoders run, as tried in every format: from 16x16
# (below 16 the encoder takes no picture and zentrel exits at its start) to
# 4096x2176 (the co-processor's largest frame buffer). With H.265 a picture
# 16 to 64 wide and 1072 or more high does not run (the encoder refuses to
# open at the level zentrel's bitrate asks for) where 128 wide runs at every
# height: with h265 the width starts at 128.
sizes="WIDTHxHEIGHT, each a multiple of 8 from 16, at most 4096x2176"
[[ "$size" =~ ^([1-9][0-9]{0,3})x([1-9][0-9]{0,3})$ ]] || bad "--size takes $sizes (given: $size)"
width=${BASH_REMATCH[1]}; height=${BASH_REMATCH[2]}
if [ $((width % 8)) -ne 0 ] || [ $((height % 8)) -ne 0 ] || [ "$width" -lt 16 ] || [ "$height" -lt 16 ] \
   || [ "$width" -gt 4096 ] || [ "$height" -gt 2176 ]; then
  bad "--size takes $sizes (given: $size)"
fi
[ "$codec" != h265 ] || [ "$width" -ge 128 ] || bad "--size with --codec h265 takes a width from 128 (given: $size)"
[[ "$frames" =~ ^[1-9][0-9]{0,8}$ ]] || bad "--frames takes a number of frames from 1 (given: $frames)"
[[ "$rate" =~ ^[1-9][0-9]{0,2}$ ]] || bad "--rate takes frames per second, a whole number from 1 to 999 (given: $rate)"
case "$format" in
  nv12|nv16|10bit422) ;;
  *) bad "--format takes nv12, nv16 or 10bit422 (given: $format)" ;;
esac
# A show takes the formats its package lists: the cloud's show here lists
# the camera's own, which must be one of a show's frame sizes and rates.
if has cloud; then
  case "$size" in
    1280x720|1920x1080|3840x2160) ;;
    *) bad "--size with --cloud takes a show's 1280x720, 1920x1080 or 3840x2160 (given: $size)" ;;
  esac
  case "$rate" in
    24|25|30|48|50|60) ;;
    *) bad "--rate with --cloud takes a show's 24, 25, 30, 48, 50 or 60 (given: $rate)" ;;
  esac
  [ "$format" = nv12 ] || bad "--format with --cloud takes nv12, a show's H.264 4:2:0 (given: $format)"
fi
# What each output is called in the run's last line.
declare -A names=([record]="the recording" [rtmp]="the RTMP stream" [srt]="the SRT stream" [cloud]="the show")
# The outputs go to --output (from the caller's folder), or by default to
# the build directory (the repository's, or VELTRA_BUILD_DIR from the
# repository root); their links followed, as the run writes them.
build=${VELTRA_BUILD_DIR:-build}
[[ "$build" == /* ]] || build=$root/$build
if [ -z "$output" ]; then
  directory=$(realpath -m -- "$build")
elif [ ${#ordered[@]} -gt 1 ]; then
  what="a directory for several outputs"
  [ ! -e "$output" ] || [ -d "$output" ] || bad "--output takes $what ($output is not a directory)"
  directory=$(realpath -m -- "$output")
else
  what="a file for one output"
  [ ! -d "$output" ] || bad "--output takes $what ($output is a directory)"
  # The run puts its file in place by a rename: a device node, a FIFO or
  # a socket there would be replaced, never written.
  [ ! -e "$output" ] || [ -f "$output" ] || bad "--output takes $what ($output is not a regular file)"
  resolved=$(realpath -m -- "$output")
  directory=$(dirname -- "$resolved")
  # A link is followed to its target, whose directory the run does not make.
  [ ! -L "$output" ] || [ -d "$directory" ] \
    || bad "--output takes $what ($output is a link to $resolved, whose directory does not exist)"
fi
# Every file the run writes: each output, the two pictures beside it, and
# the partial file of each, which the run renames into place (beside the
# show's video: the uploaded clip, the talkback and the device's audio).
declare -A places=([record]="$directory/device-recording.$codec" [rtmp]="$directory/device-stream.flv"
                   [srt]="$directory/device-stream.ts" [cloud]="$directory/device-cloud.h264")
[ -z "$output" ] || [ ${#ordered[@]} -gt 1 ] || places[${ordered[0]}]=$resolved
beside=$(dirname -- "${places[cloud]}")
outs=()
for phase in "${ordered[@]}"; do outs+=("${places[$phase]}"); done
! has cloud || outs+=("$beside/device-upload.mov" "$beside/device-talkback.s16" "$beside/device-audio.aac")
written=()
for path in "${outs[@]}"; do
  for name in "$path" "$path-frames.png" "$path-timing.png"; do written+=("$name" "$name.partial"); done
done
for name in "${written[@]}"; do
  if [ -e "$name" ] && [ ! -f "$name" ]; then
    if [ -n "$output" ]; then
      bad "--output takes $what where the run can write ($name, which it writes, is not a regular file)"
    fi
    bad "$name, which the run writes, is not a regular file: name another place with --output"
  fi
done
# The output's directory is made now and tried with a file of our own: a
# place the run cannot write is found before the run, not after it.
if [ -n "$output" ]; then
  # /dev holds the machine's device nodes, made and removed by the kernel:
  # no place for outputs (/dev/shm, memory for files, is one).
  if [[ "$directory/" == /dev/* && "$directory/" != /dev/shm/* ]]; then
    bad "--output takes $what outside /dev, the device nodes' folder (given: $output)"
  fi
  if ! mkdir -p -- "$directory" 2>/dev/null || ! probe=$(mktemp -p "$directory" .run-device.XXXXXX 2>/dev/null); then
    bad "--output takes $what that this user can write (cannot write in $directory)"
  fi
  rm -f -- "$probe"
  output=${resolved:-$directory}
fi
run_options=(--codec "$codec" --size "$size" --frames "$frames" --rate "$rate" --format "$format"
             --output "$output" --phases "$(IFS=,; echo "${ordered[*]}")")
[ -z "$serve" ] || run_options+=(--serve)
[ -z "$verbose" ] || run_options+=(--verbose)
[ -z "$test_audio" ] || run_options+=(--test-audio)

# From here a signal comes while installing and building.
names_ordered=()
for phase in "${ordered[@]}"; do names_ordered+=("${names[$phase]}"); done
skipped=$(IFS=,; echo "${names_ordered[*]}")
skipped=${skipped//,/, }
stage="while installing and building"
cd "$root"
scripts/install-deps.sh
# Each step of the build runs in the background, so that a signal's trap
# runs at once (bash runs it only when a command in the foreground ends) and
# passes the signal on: ninja then ends the steps it runs and stops. This
# waits for the step just started; its status.
step_done() {
  builder=$!
  local status=0
  wait "$builder" || status=$?
  builder=
  return "$status"
}
# A build directory made before keeps its settings; ninja configures again
# when it must.
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Configuring the build in $build"
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_DIRS= > "$build/configure.log" 2>&1 &
  step_done || { cat "$build/configure.log" >&2; exit 1; }
fi
# The first build takes a few minutes: a terminal gets ninja's own status
# line, anything else a line for every tenth of the way and every message.
# VELTRA_SKIP_BUILD=1 leaves the build as it is, for callers that built what
# the device runs themselves and time the runs (bench/).
if [ "${VELTRA_SKIP_BUILD:-}" = 1 ]; then
  echo "Using the build in $build as it is"
elif [ -t 1 ]; then
  echo "Building in $build (the first build takes a few minutes)"
  ninja -C "$build" &
  step_done
else
  echo "Building in $build (the first build takes a few minutes)"
  exec {progress}> >(awk '
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2, length($1) - 2), n, "/"); tenth = int(10 * n[1] / n[2])
      if (tenth != last) { print "  build: step " n[1] " of " n[2]; fflush(); last = tenth }
      next
    }
    { print "  " $0; fflush() }')
  shown=$!
  ninja -C "$build" >&"$progress" &
  exec {progress}>&-
  status=0
  step_done || status=$?
  wait "$shown" || true
  shown=
  [ "$status" -eq 0 ] || exit "$status"
fi
build=$(realpath "$build")

# The run: the device's programs, its peers and the summary. It runs in a
# session of its own, so that the terminal's Ctrl-C (and its hang-up) reach
# this script alone, which passes each signal on to the run: the run ends
# its programs itself, its peers only when it is done with them.
# The run takes its signals from its first instruction, but Python itself
# starts first: a signal that comes before the run catches SIGINT, SIGTERM
# and SIGHUP is held here and passed on once it does (the traps hold it from
# before the run starts).
run=
held=()
ready=
pass() {
  if [ -n "$ready" ]; then kill -"$1" "$run" 2>/dev/null || true; else held+=("$1"); fi
}
takes_signals() {
  local key value name=
  while read -r key value; do
    case "$key" in
      Name:) name=$value ;;
      SigCgt:) [[ "$name" == python* ]] && (( (16#$value & 0x4003) == 0x4003 )); return ;;
    esac
  done < "/proc/$run/status" 2>/dev/null
  return 1
}
trap 'pass INT' INT
trap 'pass TERM' TERM
trap 'pass HUP' HUP
# Until it has a session of its own, the run ignores the terminal's Ctrl-C
# and hang-up, which the whole process group gets: this script gets them
# too and passes them on once the run's handlers (which replace the
# ignoring) are in place.
(trap '' INT HUP; PYTHONPATH=$root/tools${PYTHONPATH:+:$PYTHONPATH} exec setsid /usr/bin/python3 -m run_device \
  --build "$build" "${run_options[@]}") &
run=$!
while kill -0 "$run" 2>/dev/null && ! takes_signals; do sleep 0.01 || true; done
ready=1
for signal in "${held[@]}"; do kill -"$signal" "$run" 2>/dev/null || true; done
# A signal ends a wait early; the run's own status ends the script.
while kill -0 "$run" 2>/dev/null; do wait "$run" || true; done
status=0
wait "$run" || status=$?
exit $status
