# kelvash over the CMA stand-in: ioctls through the guest's check program,
# the sysfs attributes from here.
K=/sys/bus/platform/devices/kelvash
S=/sys/kernel/debug/cma_standin/state

mark
insmod $M/cma_standin.ko
check "kelvash: loads and applies the restrictions to every area" \
	sh -c "insmod $M/kelvash.ko && dmesg | grep -qF 'kelvash: Apply any restrictions CMA area reserved' && grep -q '^area reserved restricted=1 disable_calls=1 disabled=0' $S && grep -q '^area pool@58000000 restricted=1 disable_calls=1 disabled=0' $S"
check "kelvash: the misc device is named by dev-file-name" test -c /dev/kelvash
run_program kelvash_check /dev/kelvash

kelvash_list() {
	l=$(cat $K/list)
	has "$l" "CMA areas:" || return 1
	has "$l" ' "pool@58000000" : [0x40000000 - 0x60000000] size 0x20000000, max range [0x58000000 - 0x59000000] size 0x1000000'
}
check "kelvash: list shows each area with its range" kelvash_list
check "kelvash: resize shows its help" \
	sh -c "cat $K/resize | grep -qF '#<new_base_addr>+<new_size>@<cma_name>'"


kelvash_resize_write() {
	mark
	printf '#0x58000000+0x800000@pool@58000000\n' >$K/resize || return 1
	has "$(cat $K/list)" "max range [0x58000000 - 0x58800000] size 0x800000" || return 1
	grep -q '^last pool@58000000 0x58000000 0x58800000$' $S
}
check "kelvash: writing #base+size@name resizes the area" kelvash_resize_write

kelvash_resize_refusals() {
	mark
	printf '#0x1000+0x2000@reserved' >$K/resize 2>/dev/null && return 1
	klog_has "Failed to parse reserved" || return 1
	printf 'x\n' >$K/resize 2>/dev/null && return 1
	klog_has "trailing data?" || return 1
	printf '#1000+2000@reserved\n' >$K/resize 2>/dev/null && return 1
	klog_has "Failed to parse '#1000+2000@reserved" || return 1
	klog_has "', sscanf returned 0" || return 1
	printf '@nosuch\n' | dd of=$K/resize 2>/tmp/err && return 1
	has "$(cat /tmp/err)" "not permitted" || return 1
	printf '@reserved\n' >$K/resize 2>/dev/null && return 1
	grep -q '^last reserved 0x0 0x0$' $S
}
check "kelvash: malformed or refused resize texts fail" kelvash_resize_refusals
check "kelvash: a lone line feed is consumed" sh -c "printf '\n' >$K/resize"

kelvash_debug() {
	echo 3 >$K/debug
	eq "$(cat $K/debug)" 3 || return 1
	mark
	printf '#0x58000000+0x1000000@pool@58000000\n' >$K/resize
	klog_has "resize: 'pool@58000000' base=0x58000000 size=0x01000000" || return 1
	echo 0x2 >$K/debug
	eq "$(cat $K/debug)" 2 || return 1
	echo junk >$K/debug 2>/dev/null && return 1
	eq "$(cat $K/debug)" 2 || return 1
	echo 0 >$K/debug
}
check "kelvash: debug switches the log lines and refuses junk" kelvash_debug

check "kelvash: list is readable by root only" \
	sh -c "ls -l $K/list | grep -q '^-r-------- '"

# Unbound with the device open: the open file outlives the device's record.
kelvash_gone_while_open() {
	echo 1 >$K/debug
	kelvash_gone /dev/kelvash || return 1
	[ ! -e /dev/kelvash ] || { echo "/dev/kelvash is still there"; return 1; }
	echo kelvash >/sys/bus/platform/drivers/kelvash/bind || return 1
	test -c /dev/kelvash && eq "$(cat $K/debug)" 0
}
check "kelvash: unbound while open, an ioctl gets ENODEV and the close is clean" \
	clean_after kelvash_gone_while_open

check "kelvash: unloads" sh -c "rmmod kelvash && rmmod cma_standin"
