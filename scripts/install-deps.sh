#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# simulated device. Idempotent: returns quickly when everything is present.
# Needs no privileges to find that out; asks sudo only to install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev clang-format-14 lld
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
  iptables
  ntpdate
  gnuplot-nox
  flake8
)

# One query for the whole list: the main job runs this before every run, and
# a query a package read dpkg's database fifty times over (seconds of
# processor time on a busy machine). A package dpkg does not know is not
# listed (the query's status then is 1).
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | awk '/ install ok installed$/ { printf "%s ", $1 }' || true)"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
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

# Debian's nginx enables its unit (and its SysV links) at boot, where it
# would take port 80 at the next start of the machine: what this install
# enabled is disabled again, as `systemctl disable` does, but without
# needing systemd to be running: deb-systemd-helper (the tool the package's
# own scripts enable it with, which keeps the choice over upgrades) and
# update-rc.d.
dsh() { DPKG_MAINTSCRIPT_PACKAGE=nginx-common deb-systemd-helper "$@"; }
nginx_was_enabled=0
dsh --quiet is-enabled nginx.service 2>/dev/null && nginx_was_enabled=1

apt_opts=(-o DPkg::Lock::Timeout=600 -y -q --no-install-recommends)
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install "${missing[@]}"

if [ "$nginx_was_enabled" -eq 0 ] && dsh --quiet is-enabled nginx.service 2>/dev/null; then
  "${as_root[@]}" env DPKG_MAINTSCRIPT_PACKAGE=nginx-common deb-systemd-helper disable nginx.service
  "${as_root[@]}" update-rc.d nginx disable >/dev/null 2>&1 || true
  if command -v systemctl >/dev/null && [ "$(systemctl is-enabled nginx.service 2>/dev/null)" = enabled ]; then
    echo "install-deps: nginx.service is still enabled at boot" >&2
    exit 1
  fi
fi
