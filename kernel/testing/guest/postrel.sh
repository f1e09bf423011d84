# postrel against the loopback mailbox controller and the test caller.
D=/sys/kernel/debug/postrel_caller
X=/sys/kernel/debug/veltra_test_mbox

mark
check "postrel: loads and prints its init line" \
	sh -c "insmod $M/postrel.ko && dmesg | grep -qF 'postrel_module_init blocking=0'"
insmod $M/test_mbox.ko
insmod $M/postrel_caller.ko
check "postrel: channels registered non-blocking" \
	klog_has "Registering TX mailbox channel as nonblocking"

postrel_send() {
	echo "$1" >$D/send
	eq "$(cat $D/send)" "$2" || return 1
	wait_eq $D/complete 1
}

chan() { grep "^chan$1 " $X/state; }
# sent_is N: channel 1 has sent N (a release is handled after the write
# that asks for it returns)
sent_is() { [ "$(field "$(chan 1)" sent)" = "$1" ]; }

postrel_40_bytes() {
	postrel_send 40 32 || return 1
	s=$(chan 0)
	eq "$(field "$s" len)" 32 || return 1
	eq "$(field "$s" data)" 101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f || return 1
	st=$(cat $D/stats)
	eq "$(field "$st" answer_len)" 32 && eq "$(field "$st" answer_matches)" 1
}
check "postrel: a 40-byte send delivers 32 and returns 32" postrel_40_bytes
check "postrel: a 0-byte send sends an empty message" \
	sh -c "echo 0 >$D/send && [ \$(cat $D/send) = 0 ] && grep -q '^chan0 sent=2 len=0 ' $X/state"

postrel_busy() {
	mark
	echo Y >$X/hold0
	echo 8 >$D/send
	eq "$(cat $D/send)" 8 || return 1
	eq "$(cat $D/complete)" 0 || return 1
	echo 8 >$D/send
	eq "$(cat $D/send)" -16 || return 1
	klog_has "Error: Request buffer already in use!" || return 1
	echo 0 >$X/release
	wait_eq $D/complete 1 || return 1
	postrel_send 8 8
}
check "postrel: busy until tx-done, then the next send goes" postrel_busy

postrel_three_requests() {
	mark
	before=$(field "$(cat $D/stats)" requests)
	echo Y >$X/hold1
	echo 4 >$X/inject
	echo 4 >$X/inject
	echo 4 >$X/inject
	eq "$(field "$(cat $D/stats)" requests)" $((before + 2)) || return 1
	klog_has "Error: Response buffer(s) already in use!" 1 || return 1
	sent=$(field "$(chan 1)" sent)
	echo 1 >$X/release
	wait_until sent_is $((sent + 1))
	eq "$(field "$(chan 1)" sent)" $((sent + 1)) || return 1
	echo 4 >$X/inject
	eq "$(field "$(chan 1)" sent)" $((sent + 2)) || return 1
	eq "$(field "$(chan 1)" data)" 41424344 || return 1
	klog_has "resp_outstanding corrupted" 0
}
check "postrel: a third request with two responses unconfirmed is dropped" \
	postrel_three_requests

# A co-processor that goes on asking while both responses wait for their
# transmit-done: each request is dropped, and the kernel log is told of them
# a burst at a time, not once per request.
postrel_busy_flood() {
	mark
	echo Y >$X/hold1
	r=0
	while [ $r -lt 50 ]; do
		echo 4 >$X/inject
		r=$((r + 1))
	done
	n=$(dmesg | grep -cF "Error: Response buffer(s) already in use!")
	echo 1 >$X/release
	[ "$n" -ge 1 ] && [ "$n" -le 10 ] ||
		{ echo "$n lines for 48 dropped requests"; return 1; }
}
check "postrel: requests dropped while both responses are busy are told a burst at a time" \
	postrel_busy_flood

postrel_clamp() {
	echo 40 >$D/resp_len
	echo 4 >$X/inject
	echo 0 >$D/resp_len
	eq "$(field "$(chan 1)" len)" 32
}
check "postrel: a response claiming 40 bytes is sent as 32" postrel_clamp

postrel_no_handler() {
	echo 0 >$D/rx_handler
	echo 4 >$X/inject
	echo 1 >$D/rx_handler
	eq "$(field "$(chan 1)" len)" 0
}
check "postrel: without a handler a request gets an empty response" \
	postrel_no_handler

postrel_failed_txdone() {
	mark
	st=$(cat $D/stats)
	echo 5 >$X/fail_next0
	postrel_send 8 8 || return 1
	klog_has "[TX client] sending request failed ret=-5" || return 1
	eq "$(field "$(cat $D/stats)" tx_failed)" $(($(field "$st" tx_failed) + 1)) || return 1
	postrel_send 8 8 || return 1
	eq "$(field "$(cat $D/stats)" answers)" $(($(field "$st" answers) + 1))
}
check "postrel: a failed transmission is reported and the next send works" \
	postrel_failed_txdone

postrel_send_fails_at_once() {
	mark
	echo 1 >$X/jam0
	echo 8 >$D/send
	eq "$(cat $D/send)" -105 || { echo 0 >$X/jam0; return 1; }
	klog_has "mbox_send_message failed: -105" || { echo 0 >$X/jam0; return 1; }
	eq "$(cat $D/complete)" 1 || { echo 0 >$X/jam0; return 1; }
	echo 0 >$X/jam0
	postrel_send 8 8
}
check "postrel: a send refused at once leaves the channel free" \
	postrel_send_fails_at_once

postrel_answer_sees_its_request() {
	echo Y >$X/defer_answer
	postrel_send 8 8 || return 1
	first=$(field "$(cat $D/stats)" seed)
	echo Y >$X/hold0
	echo 8 >$D/send
	echo 1 >$X/answer
	st=$(cat $D/stats)
	echo N >$X/defer_answer
	echo 0 >$X/release
	wait_eq $D/complete 1 || return 1
	eq "$(field "$st" answer_req_first)" "$first" || return 1
	eq "$(field "$st" answer_matches)" 1
}
check "postrel: an answer is paired with its own request, not a newer one" \
	postrel_answer_sees_its_request

# postrel_pairs Y|N: 40 requests of lengths 1 to 32 sent one after the
# other, the loopback answering each before (Y) or after (N) its
# transmit-done: every answer comes with the request it answers.
postrel_pairs() {
	echo "$1" >/sys/module/test_mbox/parameters/answer_first
	st=$(cat $D/stats)
	# (wait_eq, under postrel_send, counts in i)
	r=0
	while [ $r -lt 40 ]; do
		n=$((r % 32 + 1))
		postrel_send $n $n || { echo N >/sys/module/test_mbox/parameters/answer_first; return 1; }
		r=$((r + 1))
	done
	echo N >/sys/module/test_mbox/parameters/answer_first
	answers=$(($(field "$st" answers) + 40))
	j=0
	while [ "$(field "$(cat $D/stats)" answers)" -lt $answers ] && [ $j -lt 50 ]; do
		sleep 0.1
		j=$((j + 1))
	done
	now=$(cat $D/stats)
	eq "$(field "$now" answers)" $answers || return 1
	eq "$(field "$now" mismatches)" "$(field "$st" mismatches)"
}
check "postrel: answers first, each request is paired with its own" \
	clean_after postrel_pairs Y
check "postrel: transmit-done first, each request is paired with its own" \
	clean_after postrel_pairs N

postrel_response_fails_at_once() {
	mark
	before=$(field "$(cat $D/stats)" requests)
	sent=$(field "$(chan 1)" sent)
	echo 1 >$X/jam1
	echo 4 >$X/inject
	echo 0 >$X/jam1
	klog_has "mbox_send_message failed: -105" || return 1
	# Its buffer is free again: two more requests are both answered.
	echo Y >$X/hold1
	echo 4 >$X/inject
	echo 4 >$X/inject
	echo 1 >$X/release
	wait_until sent_is $((sent + 2))
	eq "$(field "$(cat $D/stats)" requests)" $((before + 3)) || return 1
	eq "$(field "$(chan 1)" sent)" $((sent + 2)) || return 1
	klog_has "Error: Response buffer(s) already in use!" 0
}
check "postrel: a response refused at once frees its buffer" \
	postrel_response_fails_at_once

postrel_foreign_txdone() {
	mark
	failed=$(field "$(cat $D/stats)" tx_failed)
	echo 1 >$X/foreign
	klog_has "[TX client] unexpected TX_DONE" || return 1
	eq "$(field "$(cat $D/stats)" tx_failed)" $((failed + 1)) || return 1
	postrel_send 8 8
}
check "postrel: a transmit-done for another message is reported as failed" \
	postrel_foreign_txdone

check "postrel: unloads" sh -c "rmmod postrel_caller && rmmod postrel"
