/* SPDX-License-Identifier: GPL-2.0 */
/* The test caller of dravel, as seen by the guest's check program. */
#ifndef _DRAVEL_TEST_H
#define _DRAVEL_TEST_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* The caller's backing memory holds byte dravel_test_byte(i) at offset i. */
#define DRAVEL_TEST_BYTES 16384
static inline __u8 dravel_test_byte(unsigned int i)
{
	return (__u8)(i ^ (i >> 8) ^ 0x5a);
}

struct dravel_test_io {
	__u64 value;
	__u64 address;
	__u32 handle;
	__u32 offset;
	__u32 size;
	__s32 result;
	__u32 releases;
	__u32 buffers;
};

/* offset, size -> handle, result; the range must lie in the backing */
#define DRAVEL_TEST_IMPORT _IOWR('d', 1, struct dravel_test_io)
/* handle -> result (the descriptor) */
#define DRAVEL_TEST_GET_FD _IOWR('d', 2, struct dravel_test_io)
/* handle -> result */
#define DRAVEL_TEST_RELEASE _IOWR('d', 3, struct dravel_test_io)
/* handle, value -> result */
#define DRAVEL_TEST_SET_PRIV _IOWR('d', 4, struct dravel_test_io)
/* handle -> value */
#define DRAVEL_TEST_GET_PRIV _IOWR('d', 5, struct dravel_test_io)
/* handle -> the exporter's last handle */
#define DRAVEL_TEST_SET_LAST _IOWR('d', 6, struct dravel_test_io)
/* -> releases, buffers and the latest release's handle, address, size, value */
#define DRAVEL_TEST_STATS _IOWR('d', 7, struct dravel_test_io)
/* result = descriptor -> attach, map, CPU access, unmap, detach; result */
#define DRAVEL_TEST_DEVICE_ACCESS _IOWR('d', 8, struct dravel_test_io)
/* result = descriptor -> attach this open file's device; result */
#define DRAVEL_TEST_ATTACH _IOWR('d', 9, struct dravel_test_io)
/* -> detach this open file's attachment; result */
#define DRAVEL_TEST_DETACH _IOWR('d', 10, struct dravel_test_io)
/*
 * -> result of importing 0xfffff800 bytes at offset 0x800, a range whose
 * scatter-gather length does not fit in 32 bits; a handle it gets is
 * released at once, so nothing of it can be mapped
 */
#define DRAVEL_TEST_IMPORT_WRAP _IOWR('d', 11, struct dravel_test_io)

#endif /* _DRAVEL_TEST_H */
