# dravel through its test caller and the guest's check program.
check "dravel: loads" sh -c "insmod $M/dravel.ko && insmod $M/dravel_caller.ko"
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
run_program dravel_check
check "dravel: unloads" sh -c "rmmod dravel_caller && rmmod dravel"
