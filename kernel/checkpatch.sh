#!/usr/bin/env bash
# Runs the kernel's own style checker, checkpatch.pl --strict, on the
# modules' and the test modules' sources (not on the guest's user-space
# programs) and exits non-zero on any error, warning or check it reports.
# The script and its word lists come from Debian's linux-source-6.1
# (installed by scripts/install-deps.sh) and are extracted once into the
# work directory.
#
# Usage: kernel/checkpatch.sh [work-dir]
# The work directory defaults to kernel/ in the project's build directory
# ($VELTRA_BUILD_DIR, else build), as for run-guest-tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-${VELTRA_BUILD_DIR:-build}/kernel}")
tarball=/usr/src/linux-source-6.1.tar.xz
tool=$out/checkpatch/checkpatch.pl

if [ ! -x "$tool" ]; then
	[ -e "$tarball" ] || { echo "checkpatch: $tarball missing (scripts/install-deps.sh installs it)"; exit 1; }
	mkdir -p "$out/checkpatch"
	tar -xJf "$tarball" -C "$out/checkpatch" --strip-components=2 \
		linux-source-6.1/scripts/checkpatch.pl \
		linux-source-6.1/scripts/spelling.txt \
		linux-source-6.1/scripts/const_structs.checkpatch
fi

cp_run() { "$tool" --strict --no-tree --quiet --show-types -f "$@"; }
fail=0
for f in $(git ls-files 'kernel/*.c' 'kernel/*.h' | grep -v '^kernel/testing/guest/'); do
	case $f in
	# The compatibility header exists to compare kernel versions.
	kernel/include/veltra/compat.h) cp_run --ignore LINUX_VERSION_CODE "$f" || fail=1 ;;
	*) cp_run "$f" || fail=1 ;;
	esac
done
if [ $fail -ne 0 ]; then
	echo "checkpatch: the kernel sources above are not in the kernel's style"
	exit 1
fi
echo "checkpatch: the kernel sources are in the kernel's style"
