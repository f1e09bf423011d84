#!/usr/bin/env bash
# The main job: a simulated device on this machine. Installs what is
# missing, builds everything, then records a generated video the way the
# device does: the co-processor simulator (copro-device) plays the firmware
# and sends ffmpeg's testsrc2 as raw frames in frame buffers to a real
# zentrel running the encode pipeline in the sandbox; zentrel encodes them
# and hands every encoded frame back; the simulator writes them to a file.
# With --stream-rtmp the device streams instead: nginx with its RTMP module
# listens on a private loopback port, zentrel runs the RTMP send pipeline
# (H.264 with the test audio source) to it, and the summary ends with what
# ffprobe says of the stream nginx received, which is kept as an FLV file.
# With --serve as well, nginx goes on serving that stream until Ctrl-C.
# A run that gets fewer frames than asked fails, shows the generator's error
# and keeps the previous recording.
#
#   scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N]
#                         [--rate FPS] [--format nv12|nv16|10bit422]
#                         [--output FILE] [--stream-rtmp [--serve]]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

codec=h264
size=1280x720
frames=300
rate=30
format=nv12
output=
stream=
serve=
usage() {
  echo "usage: scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N] [--rate FPS]" >&2
  echo "                             [--format nv12|nv16|10bit422] [--output FILE] [--stream-rtmp [--serve]]" >&2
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
    --stream-rtmp) stream=1; shift ;;
    --serve) serve=1; shift ;;
    -h|--help) usage ;;
    *) echo "run-device: unknown option $1" >&2; usage ;;
  esac
done
case "$codec" in h264|h265) ;; *) echo "run-device: codec h264 or h265" >&2; exit 2 ;; esac
[ -z "$serve" ] || [ -n "$stream" ] || { echo "run-device: --serve goes with --stream-rtmp" >&2; exit 2; }
[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "run-device: size as WxH" >&2; exit 2; }
width=${BASH_REMATCH[1]}; height=${BASH_REMATCH[2]}
[[ "$frames" =~ ^[1-9][0-9]*$ ]] || { echo "run-device: frames a positive number" >&2; exit 2; }
[[ "$rate" =~ ^[1-9][0-9]*$ ]] || { echo "run-device: rate a whole number of frames per second" >&2; exit 2; }
if [ $((width % 8)) -ne 0 ] || [ $((height % 8)) -ne 0 ] || [ "$width" -gt 4096 ] || [ "$height" -gt 2176 ]; then
  echo "run-device: width and height in steps of 8, at most 4096x2176" >&2; exit 2
fi
# The raw format ffmpeg makes, and how the co-processor's buffers hold it.
# ffmpeg cannot write NV16: it writes planar 4:2:2, which copro-device
# interleaves.
planar=()
case "$format" in
  nv12) pixfmt=nv12; zformat=nv12; line=$width ;;
  nv16) pixfmt=yuv422p; zformat=nv16; line=$width; planar=(--planar-chroma) ;;
  10bit422) pixfmt=yuv422p10le; zformat=nv16_10le32; line=$(((width + 2) / 3 * 4)) ;;
  *) echo "run-device: format nv12, nv16 or 10bit422" >&2; exit 2 ;;
esac
stride=1024
while [ "$stride" -lt "$line" ]; do stride=$((stride * 2)); done
if [ "$height" -le 1088 ]; then lines=1088; separation=hd; else lines=2176; separation=4k; fi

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
build=$(realpath "$build")
if [ -z "$output" ]; then
  if [ -n "$stream" ]; then output=$build/device-stream.flv; else output=$build/device-recording.$codec; fi
fi
output=$(realpath -m "$output")
# Written beside the output and renamed over it only when the run succeeded.
partial=$output.partial

scratch=$(mktemp -d /tmp/veltra-device.XXXXXX)
chmod 0755 "$scratch"
mkdir -p "$scratch/dev" "$scratch/work"
device=
nginx=
cleanup() {
  [ -n "$device" ] && kill "$device" 2>/dev/null || true
  [ -n "$nginx" ] && kill "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null || true
  rm -rf "$scratch" "$partial"
}
trap cleanup EXIT

# The camera: ffmpeg's test source, in the co-processor's packing.
generate() {
  local frames_in=(ffmpeg -v error -f lavfi -i "testsrc2=size=${width}x${height}:rate=$rate" -frames:v "$frames"
                   -pix_fmt "$pixfmt" -f rawvideo -)
  if [ "$format" = 10bit422 ]; then
    "${frames_in[@]}" | gst-launch-1.0 -q fdsrc fd=0 \
      ! rawvideoparse format=i422-10le width="$width" height="$height" framerate="$rate/1" \
      ! videoconvert ! video/x-raw,format=NV16_10LE32 ! fdsink fd=1
  else
    "${frames_in[@]}"
  fi
}

# The server: nginx's RTMP module on a loopback port of its own, recording
# what it receives (application live) and playing what it recorded
# (application vod); nothing outside this run sees it.
start_nginx() {
  nginx -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" -e "$scratch/nginx/error.log" >/dev/null 2>&1 &
  nginx=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    kill -0 "$nginx" 2>/dev/null || { echo "run-device: nginx did not start" >&2; exit 1; }
    sleep 0.05
  done
}
stop_nginx() {
  kill "$nginx" 2>/dev/null || true
  wait "$nginx" 2>/dev/null || true
  nginx=
}

if [ -n "$stream" ]; then
  # FLV carries H.264.
  codec=h264
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$scratch/nginx/rec"
  cat > "$scratch/nginx/nginx.conf" <<NGINX
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port;
  application live { live on; record all; record_path $scratch/nginx/rec; record_unique off; }
  application vod { play $scratch/nginx/rec; } } }
NGINX
  start_nginx
  echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, streamed as h264 by zentrel"
  echo "  to nginx's RTMP module at rtmp://127.0.0.1:$port/live/device"
  echo "  (watch it live: ffplay rtmp://127.0.0.1:$port/live/device)"
  device_output=()
  pipeline=(--type=stream_tx_rtmp --stream-target=CustomURL "--stream-url=rtmp://127.0.0.1:$port/live/device"
            --audio-fakesrc --count="$frames")
else
  echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, encoded as $codec by zentrel"
  device_output=(--output "$partial")
  pipeline=(--type=cp)
fi
{
  status=0
  generate 2> "$scratch/generator.log" || status=$?
  echo "$status" > "$scratch/generator.status"
} | {
  status=0
  "$build/platform/device/copro-device" --socket "$scratch/dev/copro_comms_data" "${device_output[@]}" \
    --width "$width" --height "$height" --format "$zformat" "${planar[@]}" --stride "$stride" \
    --plane-lines "$lines" --rate "$rate" --frames "$frames" 2>&1 || status=$?
  echo "$status" > "$scratch/device.status"
} | (trap '' INT; tee "$scratch/device.log" | sed 's/^/  device: /') &
device=$!
until [ -S "$scratch/dev/copro_comms_data" ]; do
  if ! kill -0 "$device" 2>/dev/null; then
    echo "run-device: the simulator did not start" >&2
    sed 's/^/  /' "$scratch/generator.log" >&2
    exit 1
  fi
  sleep 0.05
done

# Ctrl-C reaches zentrel and the simulator too: zentrel ends its stream,
# the simulator sums up what it got.
interrupted=0
trap 'interrupted=1' INT
set +e
(cd "$scratch/work" && GST_PLUGIN_PATH="$build/platform/gst-omx:$build/platform/gst-faac" \
  GST_REGISTRY="$build/gst-registry.bin" GST_REGISTRY_UPDATE=yes \
  "$build/tests/sandbox/sandbox" "$scratch" -- "$build/components/zentrel/zentrel" --verbose "${pipeline[@]}" \
  --width="$width" --height="$height" --framerate="$rate" --buffer-format="$zformat" --stride="$stride" \
  --plane-separation="$separation" --"$codec" > "$scratch/zentrel.log" 2>&1)
zentrel_status=$?
wait "$device"
while kill -0 "$device" 2>/dev/null; do wait "$device"; done
device_status=$(cat "$scratch/device.status" 2>/dev/null || echo 1)
generator_status=$(cat "$scratch/generator.status" 2>/dev/null || echo 1)
frames_in=$(sed -n 's/^frames in: \([0-9]*\).*/\1/p' "$scratch/device.log")
device=
set -e

echo "zentrel: exit status $zentrel_status; $(grep -m1 'DmaSrc buffer stats' "$scratch/zentrel.log" | sed 's/^ *//')"
if [ "$zentrel_status" -ne 0 ]; then
  echo "zentrel's last lines:"; tail -n 20 "$scratch/zentrel.log" | sed 's/^/  /'
fi
# Fewer frames than asked is a failure however well the rest went, unless
# Ctrl-C ended the run.
if [ "$interrupted" -eq 0 ] && { [ "${frames_in:-0}" -lt "$frames" ] || [ "$generator_status" -ne 0 ]; }; then
  echo "run-device: ${frames_in:-0} of $frames frames went in; the generator exited with status $generator_status:" >&2
  sed 's/^/  /' "$scratch/generator.log" >&2
  echo "run-device: failed; $output is left as it was." >&2
  exit 1
fi

if [ -n "$stream" ]; then
  grep 'Frames RX ' "$scratch/zentrel.log" | sed 's/^.*Frames RX/zentrel: status report: frames RX/' || true
  # nginx closes its recording when it stops.
  stop_nginx
  received=$scratch/nginx/rec/device.flv
  video=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 "$received" 2>&1 | tr '\n' ' ')
  audio=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels \
    -of default=nw=1 "$received" 2>&1 | tr '\n' ' ')
  echo "ffprobe of the stream nginx received: video: $video"
  echo "ffprobe of the stream nginx received: audio: $audio"
  if [ "$zentrel_status" -ne 0 ] || [ "$device_status" -ne 0 ] || [[ "$video" != *codec_name=h264* ]]; then
    echo "The simulated device did not complete its stream; $output is left as it was." >&2
    exit 1
  fi
  cp "$received" "$partial"
  mv -f "$partial" "$output"
  read -r fps duration <<< "$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate:format=duration \
    -of default=nw=1:nk=1 "$output" | tr '\n' ' ')"
  fps=$(awk -v r="$fps" 'BEGIN { split(r, f, "/"); printf "%.3g", f[2] ? f[1] / f[2] : f[1] }')
  echo "Stream received: ${width}x${height} h264 at $fps fps with AAC audio, $(printf '%.2f' "$duration") s"
  echo "Kept as $output; play it: ffplay $output"
  if [ -n "$serve" ] && [ "$interrupted" -eq 0 ]; then
    start_nginx
    echo "nginx serves the stream it received until Ctrl-C: ffplay rtmp://127.0.0.1:$port/vod/device.flv"
    while [ "$interrupted" -eq 0 ] && kill -0 "$nginx" 2>/dev/null; do sleep 0.2; done
    stop_nginx
  fi
  exit 0
fi
probe=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,profile,width,height,pix_fmt,nb_read_frames -of default=nw=1 "$partial" 2>&1 \
  | tr '\n' ' ')
echo "ffprobe: $probe"
read_frames=$(sed -n 's/.*nb_read_frames=\([0-9]*\).*/\1/p' <<< "$probe")
if [ "$zentrel_status" -ne 0 ] || [ "$device_status" -ne 0 ] || [ "${read_frames:-0}" -eq 0 ]; then
  echo "The simulated device did not complete its recording; $output is left as it was." >&2
  exit 1
fi
mv -f "$partial" "$output"
[ "$interrupted" -eq 0 ] || echo "Interrupted: the recording holds what was sent until then."
echo "Recording: $output: $read_frames frames of ${width}x${height} $codec at $rate fps," \
     "$(awk -v n="$read_frames" -v r="$rate" 'BEGIN { printf "%.2f", n / r }') s (an Annex B elementary stream)"
echo "Play it: ffplay -framerate $rate $output"
