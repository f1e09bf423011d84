# dravel through its test caller and the guest's check program.
check "dravel: loads" sh -c "insmod $M/dravel.ko && insmod $M/dravel_caller.ko"
run_program dravel_check
check "dravel: unloads" sh -c "rmmod dravel_caller && rmmod dravel"
