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

# The guest's processor is emulated and slows with a busy host: a wait for
# something that must come ends only at this bound, 60 s in steps of 0.1 s,
# which only a hang reaches.
WAIT_STEPS=600

# wait_eq FILE EXPECTED: the file's content becomes EXPECTED
wait_eq() {
	i=0
	while [ "$(cat "$1")" != "$2" ] && [ $i -lt $WAIT_STEPS ]; do
		sleep 0.1
		i=$((i + 1))
	done
	eq "$(cat "$1")" "$2"
}

# wait_until COMMAND...: the command succeeds (it is run again until then)
wait_until() {
	i=0
	until "$@"; do
		[ $i -lt $WAIT_STEPS ] || { echo "never: $*"; return 1; }
		sleep 0.1
		i=$((i + 1))
	done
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

# klog_clean: since the last mark the kernel oopsed nowhere, found no slab
# object written after its free and reported no BUG. Every slab cache is
# validated first (the guest boots with slab poisoning on), so a write to
# a freed object shows even when nothing has reused the object yet.
klog_clean() {
	for v in /sys/kernel/slab/*/validate; do
		echo 1 >"$v" 2>/dev/null
	done
	oops=$(dmesg | grep -c 'Internal error: Oops')
	poison=$(dmesg | grep -c 'Poison overwritten')
	bug=$(dmesg | grep -cw 'BUG')
	[ "$oops" -eq 0 ] && [ "$poison" -eq 0 ] && [ "$bug" -eq 0 ] && return 0
	echo "kernel log: $oops oopses, $poison objects written after free, $bug BUG lines"
	dmesg | grep -E 'Internal error|Unable to handle|Poison overwritten|BUG|pc :' | head -n 12
	return 1
}

# clean_after COMMAND...: the command succeeds and the kernel log stays
# clean (klog_clean) while it runs; the log is checked either way
clean_after() {
	mark
	"$@"
	rc=$?
	klog_clean || return 1
	return $rc
}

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
