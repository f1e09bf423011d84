# Module facts as kmod's modinfo reads them from the built modules (by
# path: busybox's shell would run its own applet of that name).
# modinfo_is MODULE FIELD VALUE
modinfo_is() { eq "$(/sbin/modinfo -F "$2" "$M/$1.ko")" "$3"; }
for m in "brosca:brosca - loadable audio module" \
	"dravel:dravel - Co-processor buffer exporter" \
	"kelvash:kelvash - view & modify CMA pools from user space" \
	"postrel:postrel - IPI messaging mailbox"; do
	check "modinfo: ${m%%:*} is GPL with its description" \
		sh -c "[ \"\$(/sbin/modinfo -F license $M/${m%%:*}.ko)\" = GPL ] && [ \"\$(/sbin/modinfo -F description $M/${m%%:*}.ko)\" = \"${m#*:}\" ]"
done
check "modinfo: brosca's pcm_debug parameter" \
	modinfo_is brosca parm "pcm_debug:enable debug messages for pcm (int)"
check "modinfo: dravel imports DMA_BUF" modinfo_is dravel import_ns DMA_BUF
check "modinfo: brosca and kelvash match their device-tree nodes" \
	sh -c "/sbin/modinfo -F alias $M/brosca.ko | grep -q 'of:N\*T\*Cveltra,brosca' && /sbin/modinfo -F alias $M/kelvash.ko | grep -q 'of:N\*T\*Cveltra,kelvash'"
