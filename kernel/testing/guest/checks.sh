#!/bin/sh
# The guest's checks of the four modules. Each check prints one PASS or
# FAIL line (with the reason below a failure); the last line gives the
# totals, which the host turns into its exit status.
M=/modules
pass=0
fail=0

check() {
	name=$1
	shift
	if "$@" >/tmp/check.out 2>&1; then
		echo "PASS $name"
		pass=$((pass + 1))
	else
		echo "FAIL $name"
		sed 's/^/    /' /tmp/check.out
		fail=$((fail + 1))
	fi
}

# eq ACTUAL EXPECTED
eq() {
	[ "$1" = "$2" ] && return 0
	echo "expected '$2', got '$1'"
	return 1
}

# has TEXT PATTERN: the text contains the fixed string
has() {
	case "$1" in *"$2"*) return 0 ;; esac
	echo "'$2' not in: $1"
	return 1
}

# wait_eq FILE EXPECTED: the file's content becomes EXPECTED within 5 s
wait_eq() {
	i=0
	while [ "$(cat "$1")" != "$2" ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	eq "$(cat "$1")" "$2"
}

# klog_has LINE [COUNT]: the kernel log since the last mark has the line
# (COUNT times when given)
klog_has() {
	n=$(dmesg | grep -cF -- "$1")
	if [ -n "$2" ]; then
		eq "$n" "$2"
	else
		[ "$n" -gt 0 ] || { echo "kernel log lacks: $1"; dmesg | tail -n 20; return 1; }
	fi
}

mark() { dmesg -c >/dev/null; }

# field TEXT KEY: the value of KEY=value in a line of key=value words
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n1; }

# run_program PROGRAM: counts the program's own PASS and FAIL lines
run_program() {
	"$@" >/tmp/prog.out 2>&1
	rc=$?
	cat /tmp/prog.out
	p=$(grep -c '^PASS ' /tmp/prog.out)
	f=$(grep -c '^FAIL ' /tmp/prog.out)
	pass=$((pass + p))
	fail=$((fail + f))
	if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then
		echo "FAIL $1 ended with status $rc"
		fail=$((fail + 1))
	fi
}

for s in /checks.d/*.sh; do
	. "$s"
done

echo "GUEST-RESULT pass=$pass fail=$fail"
