// SPDX-License-Identifier: GPL-2.0
/*
 * Guest checks of kelvash's ioctls: get, resize and their refusals.
 * Prints one PASS or FAIL line per check.
 * Usage: kelvash_check DEVICE
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kelvash/kelvash.h"
#include "check.h"

/* ioctl result, or -errno */
static int call(int fd, unsigned long cmd, void *arg)
{
	// Returning errno at once keeps it from being overwritten by the calls that later read the
	// log. A result above 0 is given back as 0.
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static struct kelvash_region region(const char *name, unsigned long long base,
				    unsigned long long size)
{
	struct kelvash_region r;

	// Clears the whole struct first, so no undefined bytes reach the driver; snprintf() then cuts
	// a long name to 31 characters and a terminator.
	memset(&r, 0, sizeof(r));
	snprintf(r.name, sizeof(r.name), "%s", name);
	r.base = base;
	r.size = size;
	return r;
}

static void set_debug(const char *value)
{
	FILE *f = fopen("/sys/bus/platform/devices/kelvash/debug", "w");

	// stdio may hold the text until fclose(), so a write the driver refuses can show up only
	// there.
	if (!f || fputs(value, f) < 0 || fclose(f))
		exit(2);
}

int main(int argc, char **argv)
{
	struct kelvash_region r;
	int fd, ret;

	check_module = "kelvash";
	if (argc != 2)
		return 2;
	fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		perror(argv[1]);
		return 2;
	}

	// In the usual ioctl encoding 0xc0303000 is read and write, size 0x30 (48 bytes), type 0x30
	// ('0'), number 0; 0x40303001 is write only, number 1. A change in the struct's size would
	// change both.
	report("the ioctl numbers are the device's",
	       KELVASH_IOC_GET_REGION == 0xc0303000 &&
		       KELVASH_IOC_RESIZE == 0x40303001 && sizeof(r) == 48,
	       "");

	r = region("pool@58000000", 0, 0);
	ret = call(fd, KELVASH_IOC_GET_REGION, &r);
	report("get fills in an area's base and size",
	       ret == 0 && r.base == 0x58000000 && r.size == 0x1000000 &&
		       !strcmp(r.name, "pool@58000000"),
	       "ret %d base 0x%llx size 0x%llx", ret, r.base, r.size);

	r = region("reserved", 0, 0);
	ret = call(fd, KELVASH_IOC_GET_REGION, &r);
	report("get finds the default area", ret == 0 && r.size > 0,
	       "ret %d size 0x%llx", ret, r.size);

	klog_clear();
	klog_clear();
	set_debug("1");
	r = region("reserved", 0, 0);
	ret = call(fd, KELVASH_IOC_GET_REGION, &r);
	// Off again before the counts, so later gets add no debug lines. The longer text below also
	// matches the shorter one, so of the two lines one has the base and one does not.
	set_debug("0");
	report("debug bit 0 logs each get",
	       ret == 0 && klog_count("get: 'reserved'") == 2 &&
		       klog_count("get: 'reserved' base=0x") == 1,
	       "ret %d", ret);

	r = region("nosuch", 0, 0);
	ret = call(fd, KELVASH_IOC_GET_REGION, &r);
	report("get of an unknown name gives EINVAL and its line",
	       ret == -EINVAL &&
		       klog_count("No CMA area found with name 'nosuch'") == 1,
	       "ret %d", ret);

	// Fills the name to its last byte with no terminator: "reserved" and 24 x's. The expected line
	// has 8 + 23 = 31 characters, and its closing quote rules out a longer name.
	memset(r.name, 'x', sizeof(r.name));
	memcpy(r.name, "reserved", 8);
	ret = call(fd, KELVASH_IOC_GET_REGION, &r);
	report("a 32-character name is cut to 31",
	       ret == -EINVAL &&
		       klog_count(
			       "No CMA area found with name 'reservedxxxxxxxxxxxxxxxxxxxxxxx'") ==
			       1,
	       "ret %d", ret);

	r = region("", 0, 0);
	ret = call(fd, KELVASH_IOC_GET_REGION, &r);
	report("get of an empty name gives EINVAL and its line",
	       ret == -EINVAL &&
		       klog_count("invalid CMA area name specified") == 1,
	       "ret %d", ret);
	ret = call(fd, KELVASH_IOC_RESIZE, &r);
	report("resize of an empty name gives EINVAL", ret == -EINVAL, "ret %d",
	       ret);

	r = region("nosuch", 0x58000000, 0x100000);
	ret = call(fd, KELVASH_IOC_RESIZE, &r);
	report("resize of an unknown name gives EPERM", ret == -EPERM, "ret %d",
	       ret);

	r = region("pool@58000000", 0x59000000, 0x800000);
	ret = call(fd, KELVASH_IOC_RESIZE, &r);
	// Rebuilt with zeros, so the values compared come from the driver and not from the request.
	// The new area starts at 0x59000000, exactly where the old one ended (0x58000000 + 0x1000000).
	r = region("pool@58000000", 0, 0);
	call(fd, KELVASH_IOC_GET_REGION, &r);
	report("resize moves the area and get shows it",
	       ret == 0 && r.base == 0x59000000 && r.size == 0x800000,
	       "ret %d base 0x%llx size 0x%llx", ret, r.base, r.size);

	r = region("pool@58000000", 0x10000000, 0x800000);
	ret = call(fd, KELVASH_IOC_RESIZE, &r);
	report("a resize the platform refuses gives its error", ret == -EINVAL,
	       "ret %d", ret);

	ret = call(fd, _IO('0', 5), &r);
	report("a command without a direction gives ENOTTY", ret == -ENOTTY,
	       "ret %d", ret);
	ret = call(fd, _IOWR('0', 7, struct kelvash_region), &r);
	report("an unknown command gives ENOTTY", ret == -ENOTTY, "ret %d",
	       ret);
	ret = call(fd, KELVASH_IOC_GET_REGION, (void *)0xffffffffffff0000ULL);
	report("an argument user space cannot reach gives EFAULT",
	       ret == -EFAULT, "ret %d", ret);
	// Address 16 lies within user space's range, unlike the pointer above, so the call gets as far
	// as the copy, and that failure is answered with EINVAL instead of EFAULT.
	ret = call(fd, KELVASH_IOC_GET_REGION, (void *)16);
	report("an unmapped argument gives EINVAL",
	       ret == -EINVAL &&
		       klog_count(
			       "kelvash_ioc_get_region copy_from_user failed") ==
			       1,
	       "ret %d", ret);

	// Puts back the base and size that the first get expects, so another run can start from the
	// same area.
	r = region("pool@58000000", 0x58000000, 0x1000000);
	call(fd, KELVASH_IOC_RESIZE, &r);
	close(fd);
	return check_failed;
}
