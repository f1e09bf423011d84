// SPDX-License-Identifier: GPL-2.0
/*
 * Unbinds kelvash from its device while the misc device is open, then
 * calls on the open file: the ioctl must fail with ENODEV and the close
 * must succeed. The kernel log is the caller's to check.
 * Usage: kelvash_gone DEVICE
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kelvash/kelvash.h"

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int ok = fd >= 0 &&
		 write(fd, text, strlen(text)) == (ssize_t)strlen(text);

	if (fd >= 0)
		close(fd);
	return ok;
}

int main(int argc, char **argv)
{
	struct kelvash_region r;
	int fd, ret;

	if (argc != 2)
		return 2;
	fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		perror(argv[1]);
		return 2;
	}
	if (!write_file("/sys/bus/platform/drivers/kelvash/unbind",
			"kelvash")) {
		perror("unbind");
		return 2;
	}
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "reserved");
	ret = ioctl(fd, KELVASH_IOC_GET_REGION, &r) < 0 ? errno : 0;
	if (ret != ENODEV) {
		printf("an ioctl after the unbind gave errno %d, not ENODEV\n",
		       ret);
		close(fd);
		return 1;
	}
	if (close(fd)) {
		perror("close");
		return 1;
	}
	return 0;
}
