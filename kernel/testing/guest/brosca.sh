# brosca with the fake programmable-logic audio block behind the test
# interrupt controller.
P=/sys/kernel/debug/veltra_pl_audio
SW="iface=PCM,name=PCM Capture Mic Line Switch"

for m in soundcore snd snd-timer snd-pcm test_intc pl_audio_block; do
	insmod $M/$m.ko
done
mark
check "brosca: loads and registers card pl" \
	sh -c "insmod $M/brosca.ko && arecord -l | grep -q '^card 0: pl \[pl\], device 0: brosca PCM'"
check "brosca: pl-info is empty with no capture and readable by root only" \
	sh -c "[ -z \"\$(cat /proc/asound/card0/pl-info)\" ] && ls -l /proc/asound/card0/pl-info | grep -q '^-r-------- '"

switch() { amixer -q -c 0 cset "$SW" "$1"; }
reg() { field "$(cat $P/regs)" "$1"; }
capture() { arecord -q -D hw:0,0 -f S24_3LE -r 48000 "$@"; }

brosca_switch() {
	amixer -c 0 cget "$SW" | grep -q ': values=off' || return 1
	switch on
	amixer -c 0 cget "$SW" | grep -q ': values=on'
}
check "brosca: the mic/line switch reads and sets" brosca_switch

brosca_switch_on_channels() {
	capture -c 4 -d 1 -t wav /tmp/c4.wav || return 1
	eq "$(reg ctlr4)" 0x00000044 || return 1
	eq $(($(reg ctlr0) >> 17 & 0x3f)) 1 || return 1
	ramp_check /tmp/c4.wav 4 48000
}
check "brosca: with the switch on, 4 channels are mic/line and one pair" \
	brosca_switch_on_channels

brosca_two_without_lock() {
	echo 0x5 >$P/status
	capture -c 2 -d 1 -t raw /tmp/c2.raw
	rc=$?
	echo 0xd >$P/status
	eq $rc 0 && eq $(($(reg ctlr0) >> 17 & 0x3f)) 0
}
check "brosca: 2 channels with the switch on need no digital lock" \
	brosca_two_without_lock
switch off

brosca_twelve() {
	capture -c 12 -d 1 -t raw /tmp/c12.raw || return 1
	eq "$(reg ctlr4)" 0x00000000 || return 1
	eq $(($(reg ctlr0) >> 17 & 0x3f)) 63
}
check "brosca: 12 channels enable all six pairs" brosca_twelve

brosca_five_seconds() {
	# Read once the capture runs (pl-info is empty without one).
	(wait_until grep -q . /proc/asound/card0/pl-info
		cat /proc/asound/card0/pl-info >/tmp/pl-info) &
	capture -c 2 -d 5 -t wav /tmp/c5.wav || return 1
	wait
	ramp_check /tmp/c5.wav 2 240000
}
check "brosca: a 5 s capture is 48 kHz, 2 channels, 24-bit and the block's ramp" \
	brosca_five_seconds
check "brosca: pl-info during capture reads with the sync's format" \
	pl_info_check /tmp/pl-info

brosca_refuses() {
	mark
	echo 0x5 >$P/status
	capture -c 2 -d 1 -t raw /tmp/x.raw && { echo 0xd >$P/status; return 1; }
	klog_has "brosca: -ENOTCONN" || { echo 0xd >$P/status; return 1; }
	klog_has "snd_pl_pcm_hw_params: failed to see requested channels 2: err=-107" || return 1
	echo 0x8 >$P/status
	capture -c 4 -d 1 -t raw /tmp/x.raw && { echo 0xd >$P/status; return 1; }
	echo 0xd >$P/status
	klog_has "brosca: -ERANGE"
}
check "brosca: hw_params refuses channels the digital input lacks" brosca_refuses

# brosca_loss STATUS LINE: capture, change the input status once the
# capture runs (its first samples are written), expect LINE and the
# overrun that arecord reports (it then goes on capturing, so it is ended)
brosca_loss() {
	mark
	rm -f /tmp/x.raw /tmp/arecord.err
	arecord -D hw:0,0 -f S24_3LE -r 48000 -c 2 -t raw /tmp/x.raw \
		2>/tmp/arecord.err &
	rec=$!
	wait_until test -s /tmp/x.raw
	echo "$1" >$P/status
	wait_until grep -q "overrun" /tmp/arecord.err
	rc=$?
	kill $rec
	wait
	echo 0xd >$P/status
	klog_has "$2" || return 1
	return $rc
}
check "brosca: a lost lock stops the capture with an overrun" \
	brosca_loss 0x5 "brosca: digital channel lock lost: 0x5 expected 0xd"
check "brosca: a changed channel count stops the capture with an overrun" \
	brosca_loss 0xc "brosca: digital channel count changed: 0xc expected 0xd"
# With one pair recorded (bits 0-2 of 0x8 are 0) a change of the input is
# not watched: the capture runs to its end.
brosca_unwatched() {
	mark
	echo 0x8 >$P/status
	(sleep 1; echo 0x0 >$P/status) &
	capture -c 2 -d 2 -t wav /tmp/u.wav 2>/tmp/arecord.err
	rc=$?
	wait
	echo 0xd >$P/status
	eq $rc 0 || return 1
	klog_has "brosca: digital channel" 0 || return 1
	ramp_check /tmp/u.wav 2 96000
}
check "brosca: with status 0x8 recorded, a change to 0x0 stops nothing" \
	brosca_unwatched
check "brosca: pl-info reads against 2000 capture opens and closes leave the kernel clean" \
	clean_after pl_info_race /proc/asound/card0/pl-info /dev/snd/pcmC0D0c 2000

# The interrupt brosca mapped in the test controller's domain goes with it.
brosca_irq=$(sed -n 's/^ *\([0-9]*\):.* brosca$/\1/p' /proc/interrupts)
brosca_unload() {
	[ -n "$brosca_irq" ] || { echo "no brosca interrupt"; return 1; }
	[ -e /sys/kernel/irq/$brosca_irq ] || { echo "no /sys/kernel/irq/$brosca_irq"; return 1; }
	rmmod brosca || return 1
	[ ! -e /sys/kernel/irq/$brosca_irq ] || { echo "interrupt $brosca_irq is still mapped"; return 1; }
}
check "brosca: unloads and disposes of its interrupt mapping" brosca_unload
# The host reads this line with the video pipeline's own parser.
[ -s /tmp/pl-info ] && echo "PL-INFO $(cat /tmp/pl-info)"
