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
#   scripts/run-device.sh [--codec h264|h265] [--size WxH] [--frames N]
#                         [--rate FPS] [--format nv12|nv16|10bit422]
#                         [--output FILE|DIR] [--stream-rtmp [--serve]]
#                         [--stream-srt] [--cloud] [--all] [--verbose]
# --output names the file of one output, or the directory of several (the
# default: the build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The program behind nubrix's init script: nubrix itself, or (standin) the
# stand-in of its control socket alone.
nubrix_program=nubrix

codec=h264
size=1280x720
frames=300
rate=30
format=nv12
output=
serve=
verbose=
phases=()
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
    --all) phases+=(record rtmp srt); [ "$nubrix_program" = standin ] || phases+=(cloud); shift ;;
    --serve) serve=1; shift ;;
    --verbose) verbose=1; shift ;;
    -h|--help) usage ;;
    *) echo "run-device: unknown option $1" >&2; usage ;;
  esac
done
[ ${#phases[@]} -gt 0 ] || phases=(record)
# Each output once, in the order of the boot.
ordered=()
for phase in record rtmp srt cloud; do
  [[ " ${phases[*]} " == *" $phase "* ]] && ordered+=("$phase")
done
phases=("${ordered[@]}")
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
# A show takes the formats its package lists: the cloud's show here lists
# the camera's own, which must be one of a show's frame sizes and rates.
if has cloud && [ "$nubrix_program" != standin ]; then
  case "${width}x$height" in
    1280x720) show_size=size_720 ;;
    1920x1080) show_size=size_1080 ;;
    3840x2160) show_size=size_2160 ;;
    *) echo "run-device: a show takes 1280x720, 1920x1080 or 3840x2160" >&2; exit 2 ;;
  esac
  case "$rate" in
    24|25|30|48|50|60) show_rate=fps$rate ;;
    *) echo "run-device: a show takes 24, 25, 30, 48, 50 or 60 fps" >&2; exit 2 ;;
  esac
  [ "$format" = nv12 ] || { echo "run-device: a show takes nv12 (H.264 4:2:0)" >&2; exit 2; }
fi
stride=1024
while [ "$stride" -lt "$line" ]; do stride=$((stride * 2)); done
if [ "$height" -le 1088 ]; then lines=1088; separation=0; else lines=2176; separation=1; fi
# zentrel's settings file codes the stride as a step down from 8192.
case "$stride" in 8192) stride_code=0 ;; 4096) stride_code=1 ;; 2048) stride_code=2 ;; *) stride_code=3 ;; esac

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

# Where each output goes; each is written beside its place and renamed over
# it only when its part of the run succeeded.
# --output names the file of one output, or the directory of several.
declare -A outputs
directory=$build
if [ -n "$output" ] && [ ${#phases[@]} -gt 1 ]; then
  directory=$(realpath -m "$output")
  mkdir -p "$directory"
fi
outputs[record]=$directory/device-recording.$codec
outputs[rtmp]=$directory/device-stream.flv
outputs[srt]=$directory/device-stream.ts
outputs[cloud]=$directory/device-cloud.h264
[ -z "$output" ] || [ ${#phases[@]} -gt 1 ] || outputs[${phases[0]}]=$(realpath -m "$output")
# Beside the cloud's video: the clip as nginx stored it, the talkback as
# tolvex decoded it and the device's audio as sondrik encoded it.
beside=$(dirname "${outputs[cloud]}")
outputs[upload]=$beside/device-upload.mov
outputs[talkback]=$beside/device-talkback.s16
outputs[audio]=$beside/device-audio.aac

# The run's files hold its secrets (the stream URL, the show's ZARP key, the
# cloud's tokens, the syslog): its owner's alone.
umask 077
scratch=$(mktemp -d /tmp/veltra-device.XXXXXX)
chmod 0700 "$scratch"
mkdir -p "$scratch/dev" "$scratch/run" "$scratch/etc-default" "$scratch/root/etc/init.d" \
         "$scratch/root/var/nonvolatile/app" "$scratch/bin" "$scratch/root/usr/sbin"
device=
firmware=
kormax=
nginx=
srt=
cloud=
dav=
zarp_peer=
cleanup() {
  set +e
  [ -n "$device" ] && kill "$device" 2>/dev/null
  # kormax stops what it switched on, in order; the sandbox takes the rest.
  [ -n "$kormax" ] && end_kormax
  [ -n "$firmware" ] && kill "$(cat "$scratch/firmware.pid")" 2>/dev/null && wait "$firmware" 2>/dev/null
  [ -n "$nginx" ] && kill "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null
  [ -n "$srt" ] && kill "$srt" 2>/dev/null && wait "$srt" 2>/dev/null
  for peer in "$cloud" "$dav" "$zarp_peer"; do
    [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  done
  for phase in "${!outputs[@]}"; do rm -f "${outputs[$phase]}.partial"; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# kormax ends when a line comes through its pipe: the sandbox's shell sends
# it SIGTERM, on which kormax switches off whatever is still on, the last
# switched on first, and exits; a sandbox that is gone already reads nothing.
kormax_status=
end_kormax() {
  timeout 10 sh -c 'echo > "$1"' sh "$scratch/run/kormax.end" 2>/dev/null || true
  kormax_status=0
  while kill -0 "$kormax" 2>/dev/null; do wait "$kormax" || kormax_status=$?; done
  kormax=
}

# Waits until FILE has at least COUNT lines matching PATTERN (extended
# regular expression); fails after SECONDS or when PROCESS (if given) ends.
wait_line() {
  local file=$1 pattern=$2 count=$3 process=${5:-} end=$((SECONDS + $4)) seen
  while seen=$(grep -cE "$pattern" "$file" 2>/dev/null || true); [ "${seen:-0}" -lt "$count" ]; do
    [ "$SECONDS" -lt "$end" ] || return 1
    [ -z "$process" ] || kill -0 "$process" 2>/dev/null || return 1
    sleep 0.1 || true
  done
}
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The device's own files: the programs' init scripts, kormax's stores, and
# fakes of the host tools kormax's network and time handlers run (nmcli
# answers from a state of disconnected devices, ntpdate fails, date never
# sets the clock, /etc/localtime is a private copy).
for name in zentrel nubrix tolvex sondrik; do
  cp platform/initd/veltra-service "$scratch/root/etc/init.d/$name"
done
mkdir -p "$scratch/nmcli"
cat > "$scratch/nmcli/state.json" <<'JSON'
{"devices": {"eth0": {"type": "ethernet", "state": 30, "connection": ""}}, "profiles": {}, "networks": [],
 "dhcp": ["192.168.50.20/24", "192.168.50.1"]}
JSON
printf '#!/bin/sh\nexec /usr/bin/python3 %s %s "$@"\n' "$root/lib/network/testing/fake_nmcli.py" "$scratch/nmcli" \
  > "$scratch/bin/nmcli"
cat > "$scratch/bin/date" <<'SH'
#!/bin/sh
for argument in "$@"; do
  case "$argument" in -s|--set|--set=*) exit 0 ;; esac
done
exec /usr/bin/date "$@"
SH
printf '#!/bin/sh\nexit 1\n' > "$scratch/root/usr/sbin/ntpdate"
chmod 0755 "$scratch/bin/nmcli" "$scratch/bin/date" "$scratch/root/usr/sbin/ntpdate"
mkdir -p "$scratch/root/etc"
if [ -e /etc/localtime ]; then cp /etc/localtime "$scratch/root/etc/localtime"; else : > "$scratch/root/etc/localtime"; fi

# The settings of the programs other than zentrel.
echo "DAEMON=$build/components/talkback_pipeline_service/tolvex" > "$scratch/etc-default/tolvex"
echo 'DAEMON_ARGS="--verbose --syslog"' >> "$scratch/etc-default/tolvex"
echo "DAEMON=$build/components/sondrik/sondrik" > "$scratch/etc-default/sondrik"
echo 'DAEMON_ARGS="--verbose --syslog"' >> "$scratch/etc-default/sondrik"
case "$nubrix_program" in
  standin)
    cat > "$scratch/etc-default/nubrix" <<EOF
DAEMON=/usr/bin/python3
DAEMON_ARGS="$root/platform/nubrix/nubrix_standin.py --pb-dir $build/platform/nubrix/pb --video-out /run/nubrix.d/zarp.h264 --audio-out /run/nubrix.d/zarp-audio"
EOF
    ;;
  *)
    # The device's disk is its run directory's PROXY folder, uploaded in
    # parts of 1 MiB.
    printf 'DAEMON=%s\nDAEMON_ARGS="--verbose --syslog --filesystem-local --clips-root /run/nubrix.d --chunk-size 1"\n' \
      "$build/components/nubrix/nubrix" > "$scratch/etc-default/nubrix"
    ;;
esac

# zentrel's settings file for one output, in the form zentrel writes it.
write_zentrel_settings() {
  local phase=$1 mode phase_codec=$codec extra=
  case "$phase" in
    record) mode=cp ;;
    rtmp) mode=stream_tx_rtmp; phase_codec=h264; extra=--audio-fakesrc ;;
    srt) mode=stream_tx_srt; phase_codec=h264; extra=--audio-fakesrc ;;
    cloud) mode=stream_tx_zarp; phase_codec=h264; extra=--audio-fakesrc ;;
  esac
  {
    echo "MODE=$mode"
    echo "WIDTH=$width"
    echo "HEIGHT=$height"
    echo "FRAME_RATE=$rate"
    echo "BUFFER_FORMAT=$zformat"
    echo "PLANE_SEPARATION=$separation"
    echo "BUFFER_STRIDE=$stride_code"
    echo "CODEC=$phase_codec"
    [ "$phase" = record ] || [ "$phase" = cloud ] || echo "STREAM_OPTS=\"'--stream-target=CustomURL'\""
    echo "DAEMON=$build/components/zentrel/zentrel"
    echo "DAEMON_ARGS=\"--verbose --syslog $extra\""
  } > "$scratch/etc-default/zentrel"
  case "$phase" in
    rtmp) echo "STREAM_URL='rtmp://127.0.0.1:$rtmp_port/live/device'" > "$scratch/etc-default/stream_url" ;;
    srt) echo "STREAM_URL='srt://127.0.0.1:$srt_port?mode=caller&passphrase=$srt_passphrase'" \
           > "$scratch/etc-default/stream_url" ;;
    *) rm -f "$scratch/etc-default/stream_url" ;;
  esac
}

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

# The outside world, each on a loopback port of its own. nginx's RTMP
# module records what it receives (application live) and plays what it
# recorded (application vod).
start_nginx() {
  (trap '' INT; exec "${net[@]}" nginx -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" -e "$scratch/nginx/error.log") \
    >/dev/null 2>&1 &
  nginx=$!
  until "${net[@]}" bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' sh "$rtmp_port" 2>/dev/null; do
    kill -0 "$nginx" 2>/dev/null || { echo "run-device: nginx did not start" >&2; exit 1; }
    sleep 0.05 || true
  done
}
stop_nginx() {
  kill "$nginx" 2>/dev/null || true
  wait "$nginx" 2>/dev/null || true
  nginx=
}
# The ports (and the SRT pass phrase) are known before the peers start: the
# settings files name them.
has rtmp && rtmp_port=$(free_port)
if has srt; then
  srt_port=$(free_port)
  # zentrel calls an SRT listener only with a pass phrase: one of this run's.
  srt_passphrase=$(openssl rand -hex 16)
fi
start_peers() {
if has rtmp; then
  mkdir -p "$scratch/nginx/rec"
  cat > "$scratch/nginx/nginx.conf" <<NGINX
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$rtmp_port;
  application live { live on; record all; record_path $scratch/nginx/rec; record_unique off; }
  application vod { play $scratch/nginx/rec; } } }
NGINX
  start_nginx
fi
if has srt; then
  (trap '' INT; exec "${net[@]}" srt-live-transmit -q "srt://127.0.0.1:$srt_port?mode=listener&passphrase=$srt_passphrase" file://con) \
    > "$scratch/srt-received.ts" 2> "$scratch/srt.log" &
  srt=$!
fi
if has cloud; then
  start_cloud
fi
}

# The cloud, in the device's own network, where the cloud's host names are
# the loopback's and the test CA is trusted: the test cloud's websocket
# endpoints (pairing as the cloud pairs a new device) with its store, nginx
# taking uploads by PUT over TLS, and zarp-peer as the far end of ZARP.
net=()
if has cloud; then
  platform/cloud/make_test_pki.sh "$scratch/pki"
  cp "$scratch/pki/ca-certificates.crt" "$scratch/ca-certificates.crt"
  names=
  for env in "" qa. dev.; do for ep in device account show; do names="$names $ep.${env}orvikcloud.com"; done; done
  printf '127.0.0.1 localhost\n127.0.0.1%s uploads.orvikcloud-storage.com\n' "$names" > "$scratch/etc-hosts"
  echo "ENVIRONMENT=qa" >> "$scratch/etc-default/nubrix"
fi
start_cloud() {
  # The show's ZARP server is zarp-peer, on a link of its own; the key the
  # show hands out is the one zarp-peer decrypts with.
  head -c 1100 /dev/urandom > "$scratch/zarp.key"
  local key
  key=$(base64 -w 0 "$scratch/zarp.key")
  # Pairing as the cloud pairs a new device; the account offers
  # camera-to-cloud, and once the device's clip is uploaded (its clean-up
  # asked) links the device to a live show, whose ZARP server is zarp-peer:
  # the device serves one of the two at a time. Every other rule holds for
  # every connection: a nubrix that kormax starts again finds the same cloud.
  local format='{"audioFormat": {"format": "aac", "sampleRate": "hz48000", "channels": 2},
    "videoFormat": {"format": "h264_420", "framerate": "'$show_rate'", "frameSize": "'$show_size'", "scan": "progressive"}}'
  local show_format="${format%\}}, \"allowableInputFormats\": [$format]}"
  local link='{"send": {"type": "link-to-show", "showId": "show-1", "deviceId": "run-device-0001", "zarpID": 1,
             "createdAt": 1.5e9, "token": "run-device-show", "name": "Camera 1", "slot": "A",
             "websocketUrl": "wss://show.qa.orvikcloud.com:443/qa"}}'
  cat > "$scratch/cloud-scenario.json" <<JSON
{"timeout": 86400, "rules": [
 {"endpoint": "device", "conn": 0, "on": "open", "do": [
   {"wait": 0.1}, {"send": {"type": "generated-secret", "secret": "run-device-secret"}},
   {"wait": 0.1}, {"send": {"type": "register-to-account", "token": "run-device-register", "deviceId": "run-device-0001"}}]},
 {"endpoint": "device", "on": "action:registertoaccount", "do": [
   {"send": {"type": "registered-to-account", "deviceId": "run-device-0001", "token": "run-device-account"}}]},
 {"endpoint": "account", "on": "open", "do": [
   {"send": {"type": "connection-context-message", "firmwareUpdateStatus": "latest",
             "user": {"accountName": "Run Device Studio"}, "userId": "user-1", "device": {"name": "Camera 1"}}}]},
 {"endpoint": "account", "on": "action:get-device-service-config", "do": [
   {"send": {"type": "get-device-service-config-return", "deviceServiceConfig": {"profileLUT": {}, "encoderProfiles": {},
     "services": {"svc": {"id": "c2c-1", "type": "C2C", "userReadableService": "Camera to cloud",
       "userReadableServiceDescription": "Clips to the cloud", "cameraSettingFormat": "any",
       "uploadType": "EndOfFileCreation"}}}}}]},
 {"endpoint": "account", "on": "action:recording-clean-up", "do": [{"set": "uploaded"}, {"wait": 1}, $link]},
 {"endpoint": "account", "on": "action:get-link", "if": "uploaded", "do": [$link]},
 {"endpoint": "show", "on": "open", "do": [
   {"wait": 0.1}, {"send": {"type": "connection-context-message",
     "capabilities": "{\\"talkback\\": {\\"talkbackConfig\\": {\\"enabled\\": true}}, \\"receiving\\": {\\"enabled\\": false}}"}}]},
 {"endpoint": "show", "on": "action:get-device-service-config", "do": [
   {"send": {"type": "get-device-service-config-return", "deviceServiceConfig": {"profileLUT": {}, "encoderProfiles": {},
     "services": {"svc": {"id": "zarp-1", "type": "ZARP", "userReadableService": "Live show",
       "userReadableServiceDescription": "Streams to the show", "showClass": "Live", "showClassName": "Main",
       "stats": {"level": "none", "interval": 3}}}}}}]},
 {"endpoint": "show", "on": "action:show", "do": [
   {"send": {"type": "show-return", "show": {"title": "Run Device", "showId": "show-1", "avpsOutputFormatId": "out-1",
     "showPackageDescription": {"avpsOutputFormats": {"out-1": $show_format}}}}}]},
 {"endpoint": "show", "on": "action:devices", "do": [
   {"send": {"type": "device-return", "devices": [{"deviceId": "run-device-0001", "name": "Camera 1", "slot": "A"}]}}]},
 {"endpoint": "show", "on": "action:servers", "do": [
   {"send": {"type": "server-return", "servers": [{"serverId": "zarp-peer", "ipv4": "10.77.0.2", "state": "running",
             "zarpEncryptionKeyBase64": "$key"}]}}]}]}
JSON
  mkdir -p "$scratch/cloud-store" "$scratch/dav"
  (trap '' INT; exec "${net[@]}" /usr/bin/python3 "$root/platform/cloud/test_cloud.py" --cert "$scratch/pki/server.pem" \
    --key "$scratch/pki/server.key" --scenario "$scratch/cloud-scenario.json" --record "$scratch/cloud-record.jsonl" \
    --storage "$scratch/cloud-store" --upload-url https://uploads.orvikcloud-storage.com:9443 \
    --upload-root "$scratch/dav" -- sleep 86400) > "$scratch/cloud.log" 2>&1 &
  cloud=$!
  cat > "$scratch/dav.conf" <<NGINX
daemon off;
master_process off;
pid $scratch/dav.pid;
error_log $scratch/dav-error.log info;
events { worker_connections 64; }
http { server { listen 127.0.0.1:9443 ssl; server_name uploads.orvikcloud-storage.com;
  ssl_certificate $scratch/pki/server.pem; ssl_certificate_key $scratch/pki/server.key;
  root $scratch/dav; client_body_temp_path $scratch/dav-body; client_max_body_size 64m;
  dav_methods PUT; create_full_put_path on; access_log $scratch/dav-access.log; } }
NGINX
  (trap '' INT; exec "${net[@]}" nginx -c "$scratch/dav.conf" -p "$scratch" -e "$scratch/dav-error.log") >/dev/null 2>&1 &
  dav=$!
  # zarp-peer binds an interface's own address: a link of its own
  # (10.77.0.2, the device's end 10.77.0.1) in the device's network.
  "${net[@]}" ip link add zarp0 type veth peer name zarp1
  "${net[@]}" ip addr add 10.77.0.1/24 broadcast + dev zarp0
  "${net[@]}" ip addr add 10.77.0.2/24 broadcast + dev zarp1
  "${net[@]}" ip link set zarp0 up
  "${net[@]}" ip link set zarp1 up
  # zarp-peer writes what it receives, one file a stream, and takes its
  # commands (the talkback it sends) through a pipe.
  mkdir -p "$scratch/zarp-dump"
  mkfifo "$scratch/zarp-peer.in"
  exec {zarp_peer_in}<>"$scratch/zarp-peer.in"
  (trap '' INT; exec "${net[@]}" "$build/platform/zarp_peer/zarp-peer" --interface zarp1 --zarp-id 1 \
    --key-file "$scratch/zarp.key" --arrivals --dump "$scratch/zarp-dump" < "$scratch/zarp-peer.in") \
    > "$scratch/zarp-peer.log" 2>&1 &
  zarp_peer=$!
  wait_line "$scratch/zarp-peer.log" '^ready' 1 30 "$zarp_peer" \
    || echo "zarp-peer did not start: $(tail -n 1 "$scratch/zarp-peer.log")"
}

# The firmware's lines as the run shows them: nubrix reads its pairing key
# at every start and until it is paired, which tells nothing unless the key
# is there (--verbose shows them all); its log keeps every line.
show_firmware() {
  if [ -n "$verbose" ]; then
    sed -u 's/^/  copro: /'
  else
    sed -u -e '/^cloud: nubrix reads pairing key .*: not found$/d' -e 's/^/  copro: /'
  fi
}

# The firmware on the channels of kormax, nubrix, tolvex and sondrik; it
# takes its commands through a pipe. Ctrl-C is the script's to handle: the
# firmware, kormax and the peers ignore it.
mkfifo "$scratch/firmware.in"
exec {firmware_in}<>"$scratch/firmware.in"
# In a show, the firmware keeps what tolvex and sondrik hand it.
audio_dump=()
if has cloud; then
  mkdir -p "$scratch/audio-dump"
  audio_dump=(--dump-dir "$scratch/audio-dump")
fi
(trap '' INT; echo "$BASHPID" > "$scratch/firmware.pid"; exec /usr/bin/python3 platform/device/copro_firmware.py --copro-sim "$build/platform/copro/copro-sim" \
  --dev "$scratch/dev" "${audio_dump[@]}" \
  --pairing-store "$scratch/pairing.json" --work "$scratch" < "$scratch/firmware.in") 2>&1 | (trap '' INT; tee "$scratch/firmware.log" | show_firmware) &
firmware=$!
wait_line "$scratch/firmware.log" '^ready$' 1 60 "$firmware" || { echo "run-device: the simulator did not start" >&2; exit 1; }
firmware_command() { echo "$1" >&"$firmware_in"; }

# The video side's lines as the run shows them. The messages the simulator
# is sent (streaming status reports) are for --verbose. A ZARP stream's
# progress is what reaches zarp-peer: zentrel's streaming status speaks of
# an RTMP or SRT server, which a ZARP stream has not.
show_device() {
  local phase=$1 line zarp=
  [ "$phase" != cloud ] || [ "$nubrix_program" = standin ] || zarp=1
  local last_bytes=0 last_time=${EPOCHREALTIME/[.,]/} now frames_at bytes_at kbits
  while IFS= read -r line; do
    [[ "$line" != "sent id="* ]] || [ -n "$verbose" ] || continue
    if [ -n "$zarp" ] && [[ "$line" == *" frames sent to zentrel "*"; server: "* || "$line" == "frames in: "*"; last server: "* ]]; then
      read -r frames_at bytes_at <<< "$(zarp_received)"
      now=${EPOCHREALTIME/[.,]/}
      if [[ "$line" == "frames in: "* ]]; then
        line="${line%%; last server: *}; zarp-peer received $frames_at frames"
      else
        kbits=$(( (bytes_at - last_bytes) * 8000 / ((now - last_time) > 0 ? (now - last_time) : 1) ))
        line="${line%%; server: *}; zarp-peer: $frames_at frames received, $kbits kbit/s"
        last_bytes=$bytes_at; last_time=$now
      fi
    fi
    printf '  device: %s\n' "$line"
  done
}

# One output: the firmware's video side for it, zentrel switched on with its
# settings, and off again once the frames are through.
interrupted=0
run_phase() {
  local phase=$1 first=$2 phase_output=${outputs[$1]} device_output=(--follow-restarts)
  : > "$scratch/device.log"
  rm -f "$scratch/device.status" "$scratch/generator.status"
  write_zentrel_settings "$phase"
  case "$phase" in
    record)
      echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, encoded as $codec by zentrel"
      device_output=(--output "$phase_output.partial") ;;
    rtmp)
      echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, streamed as h264 by zentrel"
      echo "  to nginx's RTMP module at rtmp://127.0.0.1:$rtmp_port/live/device"
      echo "  (watch it live: ffplay rtmp://127.0.0.1:$rtmp_port/live/device)" ;;
    srt)
      echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, streamed as h264 by zentrel"
      echo "  over SRT to srt-live-transmit at srt://127.0.0.1:$srt_port" ;;
    cloud)
      echo "Simulated device: $frames frames of ${width}x${height} $format at $rate fps, streamed as h264 by zentrel"
      echo "  over ZARP through nubrix ($nubrix_program), with the test cloud in the device's own network" ;;
  esac
  if [ "$first" = 1 ]; then
    # The boot: kormax in the sandbox. Its end comes from outside, once the
    # firmware has switched its programs off.
    mkfifo "$scratch/run/kormax.end"
    (trap '' INT; cd "$scratch/run" && GST_PLUGIN_PATH="$build/platform/gst-omx:$build/platform/gst-faac" \
      GST_REGISTRY="$build/gst-registry.bin" GST_REGISTRY_UPDATE=yes \
      exec "$build/tests/sandbox/sandbox" "$scratch" -- /bin/sh -c \
      '"$@" & kormax=$!; read -r _ < /run/kormax.end; kill -TERM $kormax; wait $kormax' \
      sh "$build/components/kormax/kormax" --verbose) > "$scratch/kormax.log" 2>&1 &
    kormax=$!
    wait_line "$scratch/firmware.log" '^kormax answers' 1 180 "$kormax" \
      || { echo "run-device: kormax did not start:" >&2; tail -n 20 "$scratch/kormax.log" >&2; exit 1; }
    # The video channel's simulator serves inside the sandbox's /dev, so that
    # each output's simulator is a fresh socket at "/dev/copro_comms_data".
    inside=$(cat "/proc/$kormax/task/$kormax/children" | awk '{ print $1 }')
    # The peers live where the device reaches them: in its own network
    # when it talks to the cloud.
    ! has cloud || net=(nsenter --target "$inside" --net --)
    start_peers
  fi
  # The show is on before the camera's frames come.
  [ "$phase" != cloud ] || [ "$nubrix_program" = standin ] || start_show "$first"
  {
    status=0
    generate 2> "$scratch/generator.log" || status=$?
    echo "$status" > "$scratch/generator.status"
  } | {
    status=0
    # nsenter waits for the simulator, which takes Ctrl-C itself.
    (trap '' INT; exec nsenter --target "$inside" --mount --pid -- \
      "$build/platform/device/copro-device" --socket /dev/copro_comms_data "${device_output[@]}" \
      --width "$width" --height "$height" --format "$zformat" "${planar[@]}" --stride "$stride" \
      --plane-lines "$lines" --rate "$rate" --frames "$frames" --timing "$scratch/timing-$phase.txt" --end-by-switch) 2>&1 || status=$?
    echo "$status" > "$scratch/device.status"
  } | (trap '' INT; tee "$scratch/device.log" | show_device "$phase") &
  device=$!
  until grep -q '^ready ' "$scratch/device.log"; do
    if ! kill -0 "$device" 2>/dev/null; then
      echo "run-device: the simulator did not start" >&2
      sed 's/^/  /' "$scratch/generator.log" >&2
      exit 1
    fi
    sleep 0.05 || true
  done

  if [ "$phase" = cloud ] && [ "$nubrix_program" != standin ]; then
    firmware_command "on zentrel"
  elif [ "$first" = 1 ]; then
    firmware_command boot
  else
    firmware_command "on zentrel"
  fi

  # The frames go in; once zentrel has taken them all (and a stream's have
  # reached its peer), the firmware switches it off, and zentrel exits.
  while kill -0 "$device" 2>/dev/null && ! grep -q '^all [0-9]* frames taken' "$scratch/device.log"; do
    sleep 0.2 || true
  done
  settle_stream "$phase"
  local stops
  stops=$(grep -cE '(stopped zentrel|zentrel did not stop)' "$scratch/firmware.log" || true)
  firmware_command "off zentrel"
  wait_line "$scratch/firmware.log" '(stopped zentrel|zentrel did not stop)' $((stops + 1)) 60 || true
  while kill -0 "$device" 2>/dev/null; do wait "$device" || true; done
  device=
  [ "$phase" != cloud ] || [ "$nubrix_program" = standin ] || end_show
  summarise_phase "$phase"
}

# Switching a stream off ends it as it stands: what is still on its way
# (in the encoder, in the transport's latency window) is dropped, as a live
# stream's stop does. So before the switch-off the frames zentrel has taken
# are given time to reach the peer: until the peer holds them all, or its
# count of video frames has not grown for 2 s (30 s at most).
settle_stream() {
  local file
  case $1 in
    rtmp) file=$scratch/nginx/rec/device.flv ;;
    srt) file=$scratch/srt-received.ts ;;
    cloud)
      file=$scratch/run/nubrix.d/zarp.h264
      [ "$nubrix_program" = standin ] || file=$(zarp_video_dump) ;;
    *) return 0 ;;
  esac
  local end=$((SECONDS + 30)) count last=-1 still=0
  while [ "$still" -lt 10 ] && [ "$SECONDS" -lt "$end" ] && [ "$interrupted" -eq 0 ]; do
    count=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 \
      "${file:-/nonexistent}" 2>/dev/null | head -n 1 || true)
    [ "${count:-0}" -lt "$frames" ] || return 0
    if [ "$count" = "$last" ]; then still=$((still + 1)); else still=0; last=$count; fi
    sleep 0.2 || true
  done
}

# zarp-peer's dump of the device's video: stream 1 (Annex B access units),
# else the first video stream it kept.
zarp_video_dump() {
  local dump=$scratch/zarp-dump/s1-1.bin
  [ -s "$dump" ] || dump=$(ls "$scratch"/zarp-dump/s1-*.bin 2>/dev/null | head -n 1 || true)
  echo "$dump"
}

# The frames and bytes zarp-peer holds of the device's video.
zarp_received() {
  local dump
  dump=$(zarp_video_dump)
  if [ -n "$dump" ]; then
    awk '{ frames++; bytes += $1 } END { print frames + 0, bytes + 0 }' "${dump%.bin}.len"
  else
    echo 0 0
  fi
}

# The cloud's part of a show: the clip on the device's disk, nubrix started
# (again, when it ran before the clip was there: it lists the disk when the
# cloud offers camera-to-cloud), its ZARP link to zarp-peer up, then the
# talkback from the show and the device's audio; the camera's frames follow.
start_show() {
  local first=$1 links
  clip=$scratch/run/nubrix.d/PROXY/CLIP0001.MOV
  mkdir -p "$(dirname "$clip")"
  # The clip is the recording when this run made one, else the same camera
  # recorded by ffmpeg (ten seconds at most).
  if has record && [ -s "${outputs[record]}" ]; then
    ffmpeg -v error -y -framerate "$rate" -i "${outputs[record]}" -c copy -f mov "$clip"
  else
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=${width}x${height}:rate=$rate" \
      -frames:v "$((frames < 10 * rate ? frames : 10 * rate))" \
      -c:v libx264 -pix_fmt yuv420p -f mov "$clip"
  fi
  links=$(grep -c '^connected' "$scratch/zarp-peer.log" || true)
  if [ "$first" = 1 ]; then
    firmware_command "boot nubrix,tolvex,sondrik"
  else
    firmware_command "off nubrix"
    firmware_command "on nubrix"
  fi
  if ! wait_line "$scratch/zarp-peer.log" '^connected' $((links + 1)) 120 "$zarp_peer"; then
    echo "run-device: nubrix did not reach zarp-peer over ZARP" >&2
  fi
  # The operators' talkback (a 440 Hz tone) and the device's audio (1 kHz)
  # as long as the frames.
  local seconds
  seconds=$(awk -v n="$frames" -v r="$rate" 'BEGIN { printf "%.2f", n / r }')
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" -ac 2 -c:a aac \
    -f adts "$scratch/talkback.aac"
  echo "talkback $scratch/talkback.aac" >&"$zarp_peer_in"
  firmware_command "audio $seconds 1000"
}

# The end of the show: the talkback and the device's audio through, and the
# clip uploaded (every part of it at nginx), or the time is up.
end_show() {
  [ "$interrupted" -eq 0 ] || return 0
  wait_line "$scratch/zarp-peer.log" '^(talkback done|error talkback)' 1 60 "$zarp_peer" || true
  wait_line "$scratch/firmware.log" '^audio sent' 1 60 || true
  local end=$((SECONDS + 120)) size
  size=$(stat -c %s "$clip")
  while [ "$(uploaded_size)" -lt "$size" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.5 || true; done
}
# The bytes nginx holds of the clip's parts.
uploaded_size() {
  find "$scratch/dav/c2c" -type f -printf '%s\n' 2>/dev/null | awk '{ total += $1 } END { print total + 0 }'
}

failed=0
failures=()
fail_phase() {
  echo "$1" >&2
  failures+=("$1")
  failed=1
}
# ffprobe's answer on one line: a transport stream lists its streams once
# more under its program, and a decoder's complaints about a stream joined
# mid-picture are not what the reader found.
probe() {
  ffprobe -v error "$@" -of default=nw=1 2>&1 | grep -v '^\[' | awk '!seen[$0]++' | tr '\n' ' ' || true
}
video_probe() {
  probe -count_frames -select_streams v:0 -show_entries stream=codec_name,profile,width,height,pix_fmt,nb_read_frames "$1"
}
audio_probe() {
  probe -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "$1"
}
summarise_phase() {
  local phase=$1 phase_output=${outputs[$1]} device_status generator_status frames_in received video audio
  device_status=$(cat "$scratch/device.status" 2>/dev/null || echo 1)
  generator_status=$(cat "$scratch/generator.status" 2>/dev/null || echo 1)
  frames_in=$(sed -n 's/^frames in: \([0-9]*\).*/\1/p' "$scratch/device.log")
  grep 'DmaSrc buffer stats' "$scratch/syslog.log" | tail -n 1 | sed 's/^.*DmaSrc/zentrel: DmaSrc/' || true
  # Fewer frames than asked is a failure however well the rest went, unless
  # Ctrl-C ended the run.
  if [ "$interrupted" -eq 0 ] && { [ "${frames_in:-0}" -lt "$frames" ] || [ "$generator_status" -ne 0 ]; }; then
    echo "run-device: ${frames_in:-0} of $frames frames went in; the generator exited with status $generator_status:" >&2
    sed 's/^/  /' "$scratch/generator.log" >&2
    fail_phase "run-device: failed; $phase_output is left as it was."
    return
  fi
  case "$phase" in
    record)
      video=$(video_probe "$phase_output.partial")
      echo "ffprobe of the recording: $video"
      read_frames=$(sed -n 's/.*nb_read_frames=\([0-9]*\).*/\1/p' <<< "$video")
      if [ "$device_status" -ne 0 ] || [ "${read_frames:-0}" -eq 0 ]; then
        fail_phase "The simulated device did not complete its recording; $phase_output is left as it was."
        return
      fi
      mv -f "$phase_output.partial" "$phase_output"
      [ "$interrupted" -eq 0 ] || echo "Interrupted: the recording holds what was sent until then."
      echo "Recording: $phase_output: $read_frames frames of ${width}x${height} $codec at $rate fps," \
           "$(awk -v n="$read_frames" -v r="$rate" 'BEGIN { printf "%.2f", n / r }') s (an Annex B elementary stream)"
      echo "Play it: ffplay -framerate $rate $phase_output"
      pictures "$phase_output" "$scratch/timing-record.txt" "-framerate $rate"
      ;;
    rtmp|srt)
      if [ "$phase" = rtmp ]; then
        # nginx closes its recording when it stops.
        stop_nginx
        received=$scratch/nginx/rec/device.flv
        what="the stream nginx received"
      else
        kill "$srt" 2>/dev/null || true
        wait "$srt" 2>/dev/null || true
        srt=
        received=$scratch/srt-received.ts
        what="what srt-live-transmit received"
      fi
      video=$(video_probe "$received")
      audio=$(audio_probe "$received")
      echo "ffprobe of $what: video: $video"
      echo "ffprobe of $what: audio: $audio"
      if [ "$device_status" -ne 0 ] || [[ "$video" != *codec_name=h264* ]]; then
        fail_phase "The simulated device did not complete its stream; $phase_output is left as it was."
        return
      fi
      cp "$received" "$phase_output.partial"
      mv -f "$phase_output.partial" "$phase_output"
      local fps duration
      fps=$(probe -select_streams v:0 -show_entries stream=avg_frame_rate "$phase_output" | sed 's/.*avg_frame_rate=\([0-9/]*\).*/\1/')
      duration=$(probe -show_entries format=duration "$phase_output" | sed 's/.*duration=\([0-9.]*\).*/\1/')
      fps=$(awk -v r="$fps" 'BEGIN { split(r, f, "/"); printf "%.3g", f[2] ? f[1] / f[2] : f[1] }')
      echo "Stream received: ${width}x${height} h264 at $fps fps with AAC audio, $(printf '%.2f' "$duration") s"
      echo "Kept as $phase_output; play it: ffplay $phase_output"
      [ "$phase" = record ] || has record || pictures "$phase_output" "$scratch/timing-$phase.txt" ""
      ;;
    cloud)
      local devices
      devices=$(grep -c '"endpoint": "device"' "$scratch/cloud-record.jsonl" 2>/dev/null || true)
      echo "The test cloud saw ${devices:-0} event(s) on its device endpoint"
      if [ "$nubrix_program" = standin ]; then
        # The stand-in serves nubrix's control socket only: what zentrel
        # streamed over ZARP ends there, in the files it writes.
        received=$scratch/run/nubrix.d/zarp.h264
        what="what nubrix (the stand-in) received over ZARP streaming"
        video=$(video_probe "$received")
        audio=$(audio_probe "$scratch/run/nubrix.d/zarp-audio0.aac")
        echo "ffprobe of $what: video: $video"
        echo "ffprobe of $what: audio: $audio"
        echo "Pairing, ZARP to zarp-peer and the upload need nubrix itself: the stand-in serves only its control socket."
        if [ "$device_status" -ne 0 ] || [[ "$video" != *codec_name=h264* ]]; then
          fail_phase "The simulated device did not complete its ZARP stream; $phase_output is left as it was."
          return
        fi
        cp "$received" "$phase_output.partial"
        mv -f "$phase_output.partial" "$phase_output"
        echo "Kept as $phase_output; play it: ffplay -framerate $rate $phase_output"
      else
        summarise_show "$device_status"
      fi
      ;;
  esac
}

# The buffers the firmware kept of one message id, joined in the order
# they came (the number after the id); with "adts", each an AAC frame that
# gets its ADTS header (AAC LC, 48 kHz, two channels, no CRC).
join_dumps() {
  /usr/bin/python3 - "$scratch/audio-dump" "$1" "$2" "${3:-}" <<'PY'
import os, sys
directory, message, out, adts = sys.argv[1:5]
names = [n for n in os.listdir(directory) if n.split("-")[0] == message] if os.path.isdir(directory) else []
with open(out, "wb") as joined:
    for name in sorted(names, key=lambda n: int(n.split("-")[1].split(".")[0])):
        with open(os.path.join(directory, name), "rb") as dump:
            data = dump.read()
        if adts:
            full = len(data) + 7
            data = bytes([0xFF, 0xF1, 0x4C, 0x80 | (full >> 11), (full >> 3) & 0xFF, ((full & 7) << 5) | 0x1F, 0xFC]) + data
        joined.write(data)
PY
}

# What each end of the show found: the pairing, zarp-peer's video and audio,
# the talkback out of tolvex, the device's audio out of sondrik and the
# uploaded clip.
summarise_show() {
  local device_status=$1 phase_output=${outputs[cloud]} video read_frames paired account
  paired=$(grep -c '^cloud: nubrix stored pairing key' "$scratch/firmware.log" || true)
  account=$(grep -c '"endpoint": "account", "event": "open"' "$scratch/cloud-record.jsonl" || true)
  echo "Cloud: $paired pairing value(s) stored on the co-processor; $account account connection(s);" \
       "$(grep -c '"endpoint": "show", "event": "open"' "$scratch/cloud-record.jsonl" || true) show connection(s);" \
       "$(grep -c '^connected' "$scratch/zarp-peer.log" || true) ZARP link(s) to zarp-peer"
  # zarp-peer keeps each stream's payloads: video stream 1 (Annex B access
  # units) and the audio streams.
  local received
  received=$(zarp_video_dump)
  video=$(video_probe "${received:-/nonexistent}")
  echo "ffprobe of what zarp-peer received over ZARP: video: $video"
  read_frames=$(sed -n 's/.*nb_read_frames=\([0-9]*\).*/\1/p' <<< "$video")
  local audio_frames
  audio_frames=$(cat "$scratch"/zarp-dump/s2-*.len 2>/dev/null | wc -l)
  echo "zarp-peer received $audio_frames audio frame(s) of the device over ZARP"
  # A frame nubrix's frame-rate valve refused never reached the show: say
  # how many and why, beside what zarp-peer holds.
  local refused
  refused=$(grep -c 'push buffer faster than the buffer is popped' "$scratch/syslog.log" || true)
  if [ "${refused:-0}" -gt 0 ]; then
    echo "ZARP stream: nubrix's frame-rate valve refused $refused frame(s), as six waited for their release time" \
         "(more frames came than the frame rate carries); zarp-peer holds ${read_frames:-0} of $frames"
  elif [ "${read_frames:-0}" -lt "$frames" ]; then
    echo "ZARP stream: zarp-peer holds ${read_frames:-0} of $frames frames; nubrix's frame-rate valve refused none"
  fi
  # After Ctrl-C, what came until then.
  local due=$frames
  [ "$interrupted" -eq 0 ] || due=0
  if [ "$device_status" -ne 0 ] || [[ "$video" != *codec_name=h264* ]] \
     || [ $((${read_frames:-0} * 100)) -lt $((due * 99)) ]; then
    fail_phase "zarp-peer did not receive 99 % of the frames over ZARP; $phase_output is left as it was."
  else
    cp "$received" "$phase_output.partial"
    mv -f "$phase_output.partial" "$phase_output"
    echo "ZARP stream received: $read_frames of $frames frames; kept as $phase_output;" \
         "play it: ffplay -framerate $rate $phase_output"
  fi
  # The co-processor's dumps: message 8 the talkback PCM from tolvex
  # (48 kHz stereo S16LE, one block a decoded AAC frame), message 10
  # sondrik's AAC frames.
  local pcm=${outputs[talkback]} aac=${outputs[audio]} seconds blocks sent volume
  join_dumps 8 "$pcm.partial"
  blocks=$(find "$scratch/audio-dump" -name '8-*' 2>/dev/null | wc -l)
  sent=$(sed -n 's/^talkback done \([0-9]*\)$/\1/p' "$scratch/zarp-peer.log" | tail -n 1)
  seconds=$(awk -v n="$(stat -c %s "$pcm.partial")" 'BEGIN { printf "%.2f", n / 192000 }')
  volume=$(ffmpeg -v info -f s16le -ar 48000 -ac 2 -i "$pcm.partial" -af volumedetect -f null - 2>&1 \
           | sed -n 's/.*mean_volume: \(.*\)$/\1/p')
  echo "Talkback out of tolvex: $blocks block(s) of decoded PCM for the ${sent:-0} AAC frame(s) zarp-peer sent;" \
       "$seconds s of 48 kHz stereo, mean volume ${volume:-none}"
  # The decoder holds back its first frame or two, which is no loss (in a
  # short run it is more than a tenth); the rest of the show's talkback
  # comes out (after Ctrl-C, what came until then).
  if [ "$blocks" -gt 0 ] && { [ "$interrupted" -ne 0 ] || [ $(((blocks + 2) * 100)) -ge $((${sent:-0} * 90)) ]; }; then
    mv -f "$pcm.partial" "$pcm"
    echo "Kept as $pcm; play it: ffplay -f s16le -ar 48000 -ac 2 $pcm"
  elif [ "$interrupted" -ne 0 ]; then
    rm -f "$pcm.partial"
    echo "Interrupted: no talkback came out of tolvex until then."
  else
    rm -f "$pcm.partial"
    fail_phase "Less than 90 % of the talkback came out of tolvex ($(grep -E '^(talkback done|error talkback)' \
      "$scratch/zarp-peer.log" | tail -n 1 || echo 'nothing sent') at zarp-peer); $pcm is left as it was."
  fi
  join_dumps 10 "$aac.partial" adts
  local encoded duration
  encoded=$(probe -select_streams a:0 -show_entries stream=codec_name,profile,sample_rate,channels "$aac.partial")
  duration=$(probe -show_entries format=duration "$aac.partial" | sed -n 's/.*duration=\([0-9.]*\).*/\1/p')
  echo "ffprobe of the device's audio as sondrik encoded it: $encoded duration=${duration:-0}"
  if [[ "$encoded" == *codec_name=aac* ]]; then
    mv -f "$aac.partial" "$aac"
    echo "Kept as $aac; play it: ffplay $aac"
  else
    fail_phase "sondrik did not encode the device's audio; $aac is left as it was."
  fi
  # nginx keeps each part at its offset: joined, they are the clip.
  local upload=${outputs[upload]} parts
  parts=$(find "$scratch/dav/c2c" -type f 2>/dev/null | wc -l)
  : > "$upload.partial"
  for part in $(find "$scratch/dav/c2c" -type f 2>/dev/null | awk -F/ '{ print $NF, $0 }' | sort -n | cut -d' ' -f2-); do
    cat "$part" >> "$upload.partial"
  done
  if cmp -s "$upload.partial" "$clip"; then
    mv -f "$upload.partial" "$upload"
    echo "Upload: the clip ($(stat -c %s "$clip") bytes) reached nginx in $parts part(s); cmp: the uploaded file" \
         "equals the recording; kept as $upload"
  else
    echo "Upload: nginx holds $(stat -c %s "$upload.partial") of $(stat -c %s "$clip") bytes in $parts part(s)"
    fail_phase "cmp: the uploaded file differs from the recording; $upload is left as it was."
  fi
}

# Two pictures beside an output: a tile of twelve of its frames spread over
# its length, and its bitrate (from the frames' sizes, or the status reports
# of a stream) and its latency (from a raw frame out to its encoded frame
# back) over time.
pictures() {
  local file=$1 timing=$2 input_options=$3 count step
  count=$(probe -count_packets -select_streams v:0 -show_entries stream=nb_read_packets "$file" \
          | sed -n 's/.*nb_read_packets=\([0-9]*\).*/\1/p')
  step=$(( ${count:-0} / 12 )); [ "$step" -ge 1 ] || step=1
  # shellcheck disable=SC2086
  if ffmpeg -v error -y $input_options -i "$file" -vf "select=not(mod(n\,$step)),scale=320:-2,tile=4x3" \
       -frames:v 1 -update 1 "$file-frames.png" 2>> "$scratch/pictures.log"; then
    echo "Picture of its frames: $file-frames.png"
  else
    echo "No picture of the frames: $(tail -n 1 "$scratch/pictures.log")"
  fi
  [ -s "$timing" ] || return 0
  awk -v rate="$rate" '
    $1 == "frame" { second = int($3); bytes[second] += $5; if (second > last) last = second
                    print $3, $4 > "'"$scratch/latency.dat"'" }
    $1 == "status" { print $2, $3 > "'"$scratch/status.dat"'" }
    END { for (s = 0; s <= last; s++) if (s in bytes) print s + 0.5, bytes[s] * 8 / 1000 > "'"$scratch/bitrate.dat"'" }
  ' "$timing"
  local plots=()
  [ -s "$scratch/bitrate.dat" ] && plots+=("'$scratch/bitrate.dat' using 1:2 with linespoints title 'encoded kbit/s' axes x1y1")
  [ -s "$scratch/status.dat" ] && plots+=("'$scratch/status.dat' using 1:2 with lines title 'acknowledged kbit/s (status)' axes x1y1")
  [ -s "$scratch/latency.dat" ] && plots+=("'$scratch/latency.dat' using 1:2 with points pt 7 ps 0.3 title 'frame in to encoded frame back, ms' axes x1y2")
  [ ${#plots[@]} -gt 0 ] || return 0
  local joined
  joined=$(printf '%s, ' "${plots[@]}")
  if gnuplot -e "set terminal pngcairo size 1000,500; set output '$file-timing.png';
                 set xlabel 'seconds'; set ylabel 'kbit/s'; set y2label 'ms'; set ytics nomirror; set y2tics;
                 set key outside bottom center horizontal; set grid;
                 plot ${joined%, }" 2>> "$scratch/pictures.log"; then
    echo "Plot of bitrate and latency: $file-timing.png"
  else
    echo "No plot: $(tail -n 1 "$scratch/pictures.log")"
  fi
  rm -f "$scratch/latency.dat" "$scratch/status.dat" "$scratch/bitrate.dat"
}

# Ctrl-C ends the frames (the simulator sees it too: it stops sending) and
# the rest of the run goes on to a clean stop; a pause it cuts short (a
# sleep in a loop here) is no failure.
trap 'interrupted=1' INT
first=1
for phase in "${phases[@]}"; do
  run_phase "$phase" "$first"
  first=0
  if [ "$interrupted" -ne 0 ] || [ "$failed" -ne 0 ]; then break; fi
done

# The clean stop: the firmware switches the programs off through kormax,
# then kormax goes.
firmware_command stop
while kill -0 "$firmware" 2>/dev/null; do wait "$firmware" || true; done
firmware=
end_kormax
if [ "$kormax_status" -eq 0 ]; then
  echo "kormax: exited cleanly"
else
  echo "kormax: exit status $kormax_status"
  failed=1
fi
grep -q 'still held' "$scratch/firmware.log" && failed=1
for name in nubrix zentrel tolvex sondrik; do
  runs=0; clean=0; how=
  if [ -f "$scratch/run/$name.exits" ]; then
    while read -r _ status asked; do
      runs=$((runs + 1))
      [ "$status" -ne 0 ] || clean=$((clean + 1))
      how="$how, exit $status ($([ "$asked" = asked ] && echo "switched off" || echo "by itself"))"
    done < "$scratch/run/$name.exits"
  fi
  if [ "$runs" -gt 0 ] && [ "$runs" -eq "$clean" ]; then
    echo "$name: $runs run(s), every one exited cleanly${how:+:${how#,}}"
  else
    echo "$name: $runs run(s), $clean clean${how:+:${how#,}}"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "run-device: failed" >&2
  # What failed, once more below the services' lines.
  [ ${#failures[@]} -eq 0 ] || printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi

if has rtmp && [ -n "$serve" ] && [ "$interrupted" -eq 0 ]; then
  start_nginx
  echo "nginx serves the stream it received until Ctrl-C: ffplay rtmp://127.0.0.1:$rtmp_port/vod/device.flv"
  while [ "$interrupted" -eq 0 ] && kill -0 "$nginx" 2>/dev/null; do sleep 0.2 || true; done
  stop_nginx
fi
exit 0
