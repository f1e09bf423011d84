#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# simulated device. Idempotent: returns quickly when everything is present.
# Needs no privileges to find that out; asks sudo only to install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev
  libevent-dev libprotobuf-dev protobuf-compiler
  libssl-dev libcurl4-openssl-dev libasound2-dev
  libasio-dev libwebsocketpp-dev nlohmann-json3-dev libboost-dev libmsgsl-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-alsa glib-networking
  nginx libnginx-mod-rtmp libnginx-mod-stream srt-tools ffmpeg
  python3 python3-websockets python3-protobuf
  util-linux procps psmisc iproute2
  libcm256cc-dev liblcrq-dev
  openssl ca-certificates
  qemu-system-arm gcc-aarch64-linux-gnu libc6-dev-arm64-cross device-tree-compiler cpio
  linux-source-6.1
  fdisk e2fsprogs
  ntpdate
  gnuplot-nox
)

# The kernel modules' guest test extracts Debian's arm64 kernel, headers and
# guest tools with apt-get download, which finds arm64 packages only once
# dpkg knows the architecture; nothing arm64 is installed on this machine.
add_arm64=0
dpkg --print-foreign-architectures | grep -qx arm64 || add_arm64=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ "$add_arm64" -eq 0 ]; then
  exit 0
fi

# Root only for the install itself: a machine that has everything needs none.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: missing packages (${missing[*]}); run as root" >&2; exit 1; }
  as_root=(sudo)
fi

# Installing must not start services: nginx would take port 80 (tests start
# their own on private ports). A policy that is already there is kept.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 0755 "$policy"
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi

apt_opts=(-o DPkg::Lock::Timeout=600 -y -q --no-install-recommends)
if [ "$add_arm64" -eq 1 ]; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
if [ ${#missing[@]} -gt 0 ]; then
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install "${missing[@]}"
fi
