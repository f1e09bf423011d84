# dravel through its test caller and the guest's check program.
check "dravel: loads" sh -c "insmod $M/dravel.ko && insmod $M/dravel_caller.ko"
run_program dravel_check
for op in sync mmap attach detach; do
	check "dravel: release by handle against $op, 2000 rounds, leaves the kernel clean" \
		clean_after dravel_race $op 2000
done
check "dravel: unloads" sh -c "rmmod dravel_caller && rmmod dravel"
