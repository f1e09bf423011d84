#!/usr/bin/env bash
# Builds the kernel modules and their test-only stand-ins against Debian's
# arm64 kernel headers, boots Debian's arm64 kernel under
# qemu-system-aarch64 -M virt with a small initramfs, runs the guest checks
# and exits non-zero when any of them fails. Downloads and extractions are
# cached under the build directory, so a second run only rebuilds.
#
# Usage: kernel/run-guest-tests.sh [work-dir]
# The work directory defaults to kernel/ in the project's build directory
# ($VELTRA_BUILD_DIR, else build), whose zentrel_pl_info_read it also uses.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-${VELTRA_BUILD_DIR:-build}/kernel}")
start=$(date +%s)
mkdir -p "$out"

log() { echo "kernel-tests: $*"; }

# --- Debian packages, extracted rather than installed --------------------
# An apt of the test's own under the work directory: the system's sources
# (its mirror), but its own lists, cache, empty dpkg status and
# architectures (this machine's and arm64), so neither the system's dpkg
# architectures nor its lists are changed or relied on.
apt_dir=$out/apt
mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
[ -e "$apt_dir/status" ] || : >"$apt_dir/status"
host_arch=$(dpkg --print-architecture)
apt_private=(-q -o Dir::State="$apt_dir" -o Dir::State::lists="$apt_dir/lists"
	-o Dir::State::status="$apt_dir/status" -o Dir::Cache="$apt_dir/cache"
	-o Dir::Cache::pkgcache="$apt_dir/cache/pkgcache.bin" -o Dir::Cache::srcpkgcache=""
	-o Dir::Etc::sourcelist="$apt_dir/etc/sources.list" -o Dir::Etc::sourceparts="$apt_dir/etc/sources.list.d"
	-o Dir::Etc::preferences=/dev/null -o Dir::Etc::preferencesparts="$apt_dir/etc/preferences.d"
	-o APT::Architecture="$host_arch" -o APT::Architectures::="$host_arch" -o APT::Architectures::=arm64
	-o Acquire::Languages=none -o APT::Sandbox::User="$(id -un)")
rm -f "$apt_dir/etc/sources.list" "$apt_dir/etc/sources.list.d"/*
[ -e /etc/apt/sources.list ] && cp /etc/apt/sources.list "$apt_dir/etc/sources.list"
find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) \
	-exec cp {} "$apt_dir/etc/sources.list.d/" \;

# Lists and packages are also kept outside the work directory, so that a
# fresh clone does not fetch them again: under the sources and
# architectures they were fetched with (other sources start afresh), lists
# for a day. The lists were signature-checked by apt when they were
# fetched; a cached package is used only when its SHA256 is the one those
# lists give.
shared=${XDG_CACHE_HOME:-$HOME/.cache}/veltra/kernel-apt/$(
	{
		find "$apt_dir/etc" -type f | sort | xargs cat
		echo "$host_arch arm64"
	} | sha256sum | cut -c1-16)
mkdir -p "$shared/debs"
shared_lists() { flock "$shared/lock" "$@"; }

# The lists are fetched once, with the kernel's release read from them and
# every package below: later runs need neither.
apt_update() {
	log "updating the private package lists (arm64) in $apt_dir"
	apt-get "${apt_private[@]}" update >"$apt_dir/update.log" 2>&1 || {
		cat "$apt_dir/update.log"
		return 1
	}
	shared_lists sh -c 'rm -rf "$1/lists" "$1/lists.new" && cp -a "$2/lists" "$1/lists.new" &&
		mv "$1/lists.new" "$1/lists" && touch "$1/lists"' - "$shared" "$apt_dir"
	touch "$apt_dir/updated"
	rm -f "$out/kernel-release"
}
lists_from_cache() {
	[ -n "$(find "$shared/lists" -maxdepth 0 -mmin -1440 2>/dev/null)" ] || return 1
	rm -rf "$apt_dir/lists"
	shared_lists cp -a "$shared/lists" "$apt_dir/lists" || return 1
	log "package lists (arm64) from $shared"
	touch "$apt_dir/updated" "$apt_dir/lists-cached"
	rm -f "$out/kernel-release"
}
[ -e "$apt_dir/updated" ] || lists_from_cache || apt_update

# The image of the newest arm64 kernel that the archive offers; its name
# gives the release the headers and modules must match.
kver_file=$out/kernel-release
if [ ! -s "$kver_file" ]; then
	apt-cache "${apt_private[@]}" depends linux-image-arm64:arm64 |
		sed -n 's/.*Depends: linux-image-\(.*-arm64\).*/\1/p' | head -n1 >"$kver_file"
fi
kver=$(cat "$kver_file")
[ -n "$kver" ] || { log "no arm64 kernel image in the archive"; exit 1; }
kmajor=${kver%%.0-*}
abi=${kver%-arm64}

debs=$out/debs
sysroot=$out/sysroot
mkdir -p "$debs" "$sysroot"
# Lists from the cache may lack a package or name a version the mirror no
# longer has: once, fresh lists and the whole run again.
stale_lists() {
	if [ -e "$apt_dir/lists-cached" ]; then
		rm -f "$apt_dir/lists-cached"
		apt_update
		exec "$PWD/kernel/run-guest-tests.sh" "$out"
	fi
	exit 1
}
# package[:arch] ...; each is downloaded and extracted once, those missing
# in one download.
fetch() {
	local pkg missing=()
	for pkg in "$@"; do
		[ -e "$sysroot/.extracted-${pkg//:/_}" ] || missing+=("$pkg")
	done
	[ ${#missing[@]} -gt 0 ] || return 0
	rm -f "$debs"/*.deb
	# What the lists say each package's file is (name_version_arch.deb), its
	# size and SHA256; a file not in the cache, or not as the lists say, is
	# downloaded (apt checks it) and goes into the cache.
	local uris uri file size sum arch part need=() specs=()
	local -A deb=()
	uris=$(apt-get "${apt_private[@]}" --print-uris download "${missing[@]}") || stale_lists
	while read -r uri file size sum; do
		deb[${file%%_*}]=$shared/debs/$file
		if [ ! -e "$shared/debs/$file" ] ||
			[ "$(sha256sum <"$shared/debs/$file" | cut -d' ' -f1)" != "${sum#SHA256:}" ]; then
			arch=${file##*_}
			arch=${arch%.deb}
			need+=("$file")
			specs+=("${file%%_*}$([ "$arch" = all ] || echo ":$arch")")
		fi
	done <<<"$uris"
	if [ ${#need[@]} -gt 0 ]; then
		(cd "$debs" && apt-get "${apt_private[@]}" download "${specs[@]}" >/dev/null) || stale_lists
		# Renamed into place, so that a run beside this one never takes a
		# file half written.
		for file in "${need[@]}"; do
			part=$(mktemp "$shared/debs/.part.XXXXXX")
			cp "$debs/$file" "$part" && chmod 644 "$part" && mv "$part" "$shared/debs/$file"
		done
		rm -f "$debs"/*.deb
	fi
	for pkg in "${missing[@]}"; do
		dpkg-deb -x "${deb[${pkg%%:*}]}" "$sysroot"
		touch "$sysroot/.extracted-${pkg//:/_}"
	done
}
# The kbuild tools (fixdep, modpost) run on this machine, so they come from
# the amd64 package; headers, kernel and user space are arm64.
fetch "linux-image-$kver:arm64" "linux-headers-$kver:arm64" \
	"linux-headers-$abi-common" "linux-kbuild-$kmajor:$host_arch" \
	busybox-static:arm64 kmod:arm64 libkmod2:arm64 liblzma5:arm64 \
	libzstd1:arm64 libssl3:arm64 libc6:arm64 alsa-utils:arm64 \
	libasound2:arm64 libasound2-data

kdir=$sysroot/usr/src/linux-headers-$kver
# The headers' Makefile names the common tree by its installed path.
sed -i "s|^include .*/usr/src/linux-headers-|include $sysroot/usr/src/linux-headers-|" "$kdir/Makefile"
# The CMA stand-in exports the allocator's walk and getters, which Debian's
# kernel keeps to itself; a kernel that exported them would clash with it.
for sym in cma_for_each_area cma_get_name cma_get_base cma_get_size; do
	if awk '{print $2}' "$kdir/Module.symvers" | grep -qx "$sym"; then
		log "$kver exports $sym itself: the CMA stand-in must not"
		exit 1
	fi
done

# --- modules -------------------------------------------------------------
# Kbuild writes its objects beside the sources, so it works on a copy.
src=$out/src
mkdir -p "$src"
cp -a kernel/. "$src/"
# Through ccache when it is there: most of the build is the kernel's
# headers, the same in every clone (scripts/test.sh sets the base directory
# that makes their paths match).
kcc=(CC=aarch64-linux-gnu-gcc)
command -v ccache >/dev/null && kcc=(CC="ccache aarch64-linux-gnu-gcc")
kmake() {
	make -s -C "$kdir" M="$src" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- "${kcc[@]}" \
		-j"${VELTRA_KERNEL_JOBS:-3}" "$@"
}
log "building modules against $kver"
# Any compiler or modpost message is a failure (-Werror covers the compiler);
# only the note that no vmlinux is there for BTF is expected.
if ! kmake modules >"$out/build.log" 2>&1; then
	cat "$out/build.log"
	exit 1
fi
if grep -v "^Skipping BTF generation" "$out/build.log"; then
	log "the module build printed warnings"
	exit 1
fi

# --- guest programs --------------------------------------------------------
gbin=$out/guest-bin
mkdir -p "$gbin"
for c in kernel/testing/guest/*.c; do
	[ -e "$c" ] || continue
	b=$gbin/$(basename "$c" .c)
	if [ ! -e "$b" ] || [ "$c" -nt "$b" ] || [ kernel/testing/dravel_test.h -nt "$b" ] || [ kernel/kelvash/kelvash.h -nt "$b" ] || [ kernel/testing/guest/check.h -nt "$b" ]; then
		aarch64-linux-gnu-gcc -static -O2 -Wall -Wextra -Werror -Ikernel/testing -Ikernel -o "$b" "$c"
	fi
done

# --- device tree -------------------------------------------------------------
qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 2 -m 512 -nographic -nic none
	-no-reboot)
dtb=$out/guest.dtb
"${qemu[@]}" -machine dumpdtb="$out/virt.dtb" >/dev/null 2>&1
{
	dtc -q -I dtb -O dts "$out/virt.dtb"
	cat kernel/testing/guest-nodes.dtsi
} >"$out/guest.dts"
dtc -q -I dts -O dtb -o "$dtb" "$out/guest.dts"

# --- initramfs ---------------------------------------------------------------
root=$out/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,lib,usr/lib,modules,checks.d,proc,sys,dev,tmp}
cp "$sysroot/bin/busybox" "$root/bin/"
cp -a "$sysroot/bin/kmod" "$root/bin/"
for t in insmod rmmod lsmod modinfo modprobe; do ln -sf /bin/kmod "$root/sbin/$t"; done
cp -a "$sysroot/usr/bin/aplay" "$sysroot/usr/bin/arecord" "$sysroot/usr/bin/amixer" \
	"$root/usr/bin/"
cp -a "$sysroot/lib/ld-linux-aarch64.so.1" "$root/lib/"
cp -a "$sysroot/lib/aarch64-linux-gnu" "$root/lib/"
cp -a "$sysroot/usr/lib/aarch64-linux-gnu" "$root/usr/lib/"
rm -rf "$root/usr/lib/aarch64-linux-gnu/gconv"
mkdir -p "$root/usr/share"
cp -a "$sysroot/usr/share/alsa" "$root/usr/share/"
# The sound core the capture card sits on, in load order.
for m in soundcore snd snd-timer snd-pcm; do
	find "$sysroot/lib/modules/$kver/kernel/sound" -name "$m.ko*" \
		-exec cp {} "$root/modules/" \;
done
find "$src" -name '*.ko' -exec cp {} "$root/modules/" \;
cp "$gbin"/* "$root/bin/" 2>/dev/null || true
cp kernel/testing/guest/init "$root/init"
cp kernel/testing/guest/checks.sh "$root/checks.sh"
# VELTRA_GUEST_CHECKS picks some of the check scripts, for work on one module.
for s in ${VELTRA_GUEST_CHECKS:-postrel dravel brosca kelvash modinfo}; do
	[ -e "kernel/testing/guest/$s.sh" ] &&
		cp "kernel/testing/guest/$s.sh" "$root/checks.d/$s.sh"
done
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/initramfs.gz"

# --- boot ----------------------------------------------------------------------
# Slab poisoning, red zones and sanity checks on every cache, so the races'
# checks see a write to a freed object, not just the crashes it may cause.
log "booting the arm64 guest"
console=$out/console.log
boot_start=$(date +%s)
# The bound only ends a hung guest: one boot takes about two minutes on a
# quiet machine, and over five beside two busy loops per core (the guest's
# processor is emulated, so it slows with the host).
timeout "${VELTRA_KERNEL_TIMEOUT:-1200}" "${qemu[@]}" \
	-kernel "$sysroot/boot/vmlinuz-$kver" -initrd "$out/initramfs.gz" \
	-dtb "$dtb" -append "console=ttyAMA0 quiet loglevel=1 panic=-1 slub_debug=FZPU" \
	</dev/null >"$console" || true
tr -d '\r' <"$console" | grep -E '^(PASS|FAIL|GUEST-RESULT|    )' || true
log "the guest ran for $(($(date +%s) - boot_start)) s"
result=$(tr -d '\r' <"$console" | grep -E '^GUEST-RESULT ' | tail -n1)

# The capture driver's pl-info line, read on this machine by the video
# pipeline's own parser (built by the project's build, when it is there).
host_fail=0
reader=${VELTRA_BUILD_DIR:-build}/lib/zentrel/zentrel_pl_info_read
tr -d '\r' <"$console" | sed -n 's/^PL-INFO //p' | tail -n1 >"$out/pl-info"
checks=${VELTRA_GUEST_CHECKS:-brosca}
if [ ! -x "$reader" ]; then
	echo "SKIP brosca: pl-info through the video pipeline's parser ($reader not built)"
elif [ "${checks/brosca/}" = "$checks" ]; then
	echo "SKIP brosca: pl-info through the video pipeline's parser (brosca's checks not run)"
elif [ -s "$out/pl-info" ] && "$reader" "$out/pl-info" >"$out/pl-info.read"; then
	echo "PASS brosca: pl-info through the video pipeline's parser: $(cat "$out/pl-info.read")"
else
	echo "FAIL brosca: pl-info through the video pipeline's parser"
	sed 's/^/    /' "$out/pl-info" "$out/pl-info.read" 2>/dev/null
	host_fail=1
fi
log "guest run took $(($(date +%s) - start)) s in all"
case "$result" in
"GUEST-RESULT pass="*" fail=0") exit $host_fail ;;
"")
	log "the guest gave no result; console log: $console"
	tail -n 30 "$console"
	exit 1
	;;
*) exit 1 ;;
esac
