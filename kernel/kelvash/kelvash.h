/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/* kelvash's ioctls on its misc device, for user space. */
#ifndef _KELVASH_H
#define _KELVASH_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define KELVASH_NAME_LEN 32

/* 48 bytes; the name is NUL-terminated (byte 31 is forced to 0). */
struct kelvash_region {
	char name[KELVASH_NAME_LEN];
	__u64 base;
	__u64 size;
};

/* Fills in base and size of the named area. */
#define KELVASH_IOC_GET_REGION _IOWR('0', 0, struct kelvash_region)
/* Moves or resizes the named area to [base, base + size). */
#define KELVASH_IOC_RESIZE _IOW('0', 1, struct kelvash_region)

#endif /* _KELVASH_H */
