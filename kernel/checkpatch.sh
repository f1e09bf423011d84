#!/usr/bin/env bash
# Runs the kernel's own style checker, checkpatch.pl --strict, on the
# modules' and the test modules' sources (not on the guest's user-space
# programs) and exits non-zero on any error, warning or check it reports.
# The script and its word lists come from Debian's linux-source-6.1
# (installed by scripts/install-deps.sh). Finding three files means
# decompressing the whole tarball, so they are extracted once per tarball
# into a cache outside any clone ($XDG_CACHE_HOME/veltra, else
# ~/.cache/veltra), under the tarball's size and time: another tarball is
# extracted afresh.
#
# Usage: kernel/checkpatch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tarball=/usr/src/linux-source-6.1.tar.xz
[ -e "$tarball" ] || { echo "checkpatch: $tarball missing (scripts/install-deps.sh installs it)"; exit 1; }
cache=${XDG_CACHE_HOME:-$HOME/.cache}/veltra/checkpatch/$(stat -c '%s-%Y' "$tarball")
tool=$cache/checkpatch.pl

if [ ! -x "$tool" ]; then
	# Extracted beside the cache and renamed into place, so that a run
	# beside this one sees either no tool or the whole of it.
	mkdir -p "$(dirname "$cache")"
	part=$(mktemp -d "$cache.XXXXXX")
	tar -xJf "$tarball" -C "$part" --strip-components=2 \
		linux-source-6.1/scripts/checkpatch.pl \
		linux-source-6.1/scripts/spelling.txt \
		linux-source-6.1/scripts/const_structs.checkpatch
	chmod 755 "$part"
	mv -T "$part" "$cache" 2>/dev/null || rm -rf "$part"
fi

# One run for many files: the tool's start (its word lists) costs as much
# as checking a file. The compatibility header exists to compare kernel
# versions, so it is checked on its own with that check off.
cp_run() { "$tool" --strict --no-tree --quiet --show-types -f "$@"; }
compat=kernel/include/veltra/compat.h
files=()
while IFS= read -r f; do
	[ "$f" = "$compat" ] || files+=("$f")
done < <(git ls-files 'kernel/*.c' 'kernel/*.h' | grep -v '^kernel/testing/guest/')
fail=0
cp_run "${files[@]}" || fail=1
cp_run --ignore LINUX_VERSION_CODE "$compat" || fail=1
if [ $fail -ne 0 ]; then
	echo "checkpatch: the kernel sources above are not in the kernel's style"
	exit 1
fi
echo "checkpatch: the kernel sources are in the kernel's style"
