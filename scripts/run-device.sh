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
# ffprobe says of the stream nginx received.
#
#   scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N]
#                         [--rate FPS] [--format nv12|nv16|10bit422]
#                         [--output FILE] [--stream-rtmp]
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
usage() {
  echo "usage: scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N] [--rate FPS]" >&2
  echo "                             [--format nv12|nv16|10bit422] [--output FILE] [--stream-rtmp]" >&2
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
    -h|--help) usage ;;
    *) echo "run-device: unknown option $1" >&2; usage ;;
  esac
done
case "$codec" in h264|h265) ;; *) echo "run-device: codec h264 or h265" >&2; exit 2 ;; esac
[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "run-device: size as WxH" >&2; exit 2; }
width=${BASH_REMATCH[1]}; height=${BASH_REMATCH[2]}
[[ "$frames" =~ ^[1-9][0-9]*$ ]] || { echo "run-device: frames a positive number" >&2; exit 2; }
[[ "$rate" =~ ^[1-9][0-9]*$ ]] || { echo "run-device: rate a whole number of frames per second" >&2; exit 2; }
if [ $((width % 8)) -ne 0 ] || [ $((height % 8)) -ne 0 ] || [ "$width" -gt 4096 ] || [ "$height" -gt 2176 ]; then
  echo "run-device: width and height in steps of 8, at most 4096x2176" >&2; exit 2
fi
# The raw format ffmpeg makes, and how the co-processor's buffers hold it.
case "$format" in
  nv12) pixfmt=nv12; zformat=nv12; line=$width ;;
  nv16) pixfmt=nv16; zformat=nv16; line=$width ;;
  10bit422) pixfmt=yuv422p10le; zformat=nv16_10le32; line=$(((width + 2) / 3 * 4)) ;;
  *) echo "run-device: format nv12, nv16 or 10bit422" >&2; exit 2 ;;
esac
stride=1024
while [ "$stride" -lt "$line" ]; do stride=$((stride * 2)); done
if [ "$height" -le 1088 ]; then lines=1088; separation=hd; else lines=2176; separation=4k; fi

scripts/install-deps.sh
build=${VELTRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_DIRS= >/dev/null
ninja -C "$build" >/dev/null
build=$(realpath "$build")
[ -n "$output" ] || output=$build/device-recording.$codec
output=$(realpath -m "$output")

scratch=$(mktemp -d /tmp/veltra-device.XXXXXX)
chmod 0755 "$scratch"
mkdir -p "$scratch/dev" "$scratch/work"
device=
cleanup() {
  [ -n "$device" ] && kill "$device" 2>/dev/null || true
  [ -n "${nginx:-}" ] && kill "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null || true
  rm -rf "$scratch"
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

if [ -n "$stream" ]; then
  # The server: nginx's RTMP module on a loopback port of its own, recording
  # what it receives; nothing outside this run sees it. FLV carries H.264.
  codec=h264
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$scratch/nginx/rec"
  cat > "$scratch/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; application live { live on; record all;
  record_path $scratch/nginx/rec; record_unique off; } } }
EOF
  nginx -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" -e "$scratch/nginx/error.log" >/dev/null 2>&1 &
  nginx=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    kill -0 "$nginx" 2>/dev/null || { echo "run-device: nginx did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, streamed as h264 by zentrel"
  echo "  to nginx's RTMP module at rtmp://127.0.0.1:$port/live/device"
  device_output=()
  pipeline=(--type=stream_tx_rtmp --stream-target=CustomURL "--stream-url=rtmp://127.0.0.1:$port/live/device"
            --audio-fakesrc --count="$frames")
else
  echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, encoded as $codec by zentrel"
  device_output=(--output "$output")
  pipeline=(--type=cp)
fi
generate 2>/dev/null | {
  "$build/platform/device/copro-device" --socket "$scratch/dev/copro_comms_data" "${device_output[@]}" \
    --width "$width" --height "$height" --format "$zformat" --stride "$stride" --plane-lines "$lines" --rate "$rate"
  echo $? > "$scratch/device.status"
} | (trap '' INT; sed 's/^/  device: /') &
device=$!
until [ -S "$scratch/dev/copro_comms_data" ]; do
  kill -0 "$device" 2>/dev/null || { echo "run-device: the simulator did not start" >&2; exit 1; }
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
device=
set -e

echo "zentrel: exit status $zentrel_status; $(grep -m1 'DmaSrc buffer stats' "$scratch/zentrel.log" | sed 's/^ *//')"
if [ "$zentrel_status" -ne 0 ]; then
  echo "zentrel's last lines:"; tail -n 20 "$scratch/zentrel.log" | sed 's/^/  /'
fi
if [ -n "$stream" ]; then
  grep 'Frames RX ' "$scratch/zentrel.log" | sed 's/^.*Frames RX/zentrel: status report: frames RX/' || true
  kill "$nginx" 2>/dev/null; wait "$nginx" 2>/dev/null || true
  nginx=
  received=$scratch/nginx/rec/device.flv
  video=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 "$received" 2>&1 | tr '\n' ' ')
  audio=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels \
    -of default=nw=1 "$received" 2>&1 | tr '\n' ' ')
  echo "ffprobe of the stream nginx received: video: $video"
  echo "ffprobe of the stream nginx received: audio: $audio"
  if [ "$zentrel_status" -ne 0 ] || [ "$device_status" -ne 0 ] || [ -z "$video" ]; then
    echo "The simulated device did not complete its stream." >&2
    exit 1
  fi
  exit 0
fi
probe=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,profile,width,height,pix_fmt,nb_read_frames -of default=nw=1 "$output" 2>&1 \
  | tr '\n' ' ')
echo "ffprobe: $probe"
if [ "$zentrel_status" -ne 0 ] || [ "$device_status" -ne 0 ]; then
  echo "The simulated device did not complete its recording." >&2
  exit 1
fi
[ "$interrupted" -eq 0 ] || echo "Interrupted: the recording holds what was sent until then."
echo "Recording: $output"
