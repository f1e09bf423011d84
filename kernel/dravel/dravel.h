/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Exports co-processor memory ranges as DMA buffers. The co-processor
 * mailbox driver allocates and zero-fills a struct dravel_exporter, sets its
 * release function, calls dravel_init() and then registers each range it
 * receives under a handle; dravel_get_fd() turns a handle into a DMA-buffer
 * descriptor for user space. When the last user of the latest descriptor's
 * buffer drops it, the range is forgotten and release() is called so the
 * co-processor can be told the memory is free. The field order is shared
 * with that driver.
 *
 * dravel_import_buffer() fails with -EINVAL for a range whose length from
 * the start of its first page does not fit in 32 bits, and with -ENOMEM.
 */
#ifndef _DRAVEL_H
#define _DRAVEL_H

#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct dravel_exporter {
	void (*release)(struct dravel_exporter *exp, u32 address, u32 size,
			u32 handle, u64 priv);
	struct list_head buffers; /* oldest first */
	struct mutex bufs_lock; /* guards buffers and last_handle */
	u32 last_handle;
};

int dravel_init(struct dravel_exporter *exp);
int dravel_destroy(struct dravel_exporter *exp);
int dravel_import_buffer(struct dravel_exporter *exp, u64 address, u32 size,
			 u32 *handle);
int dravel_get_fd(struct dravel_exporter *exp, u32 handle);
int dravel_release_buffer(struct dravel_exporter *exp, u32 handle);
int dravel_set_priv(struct dravel_exporter *exp, u32 handle, u64 value);
u64 dravel_get_priv(struct dravel_exporter *exp, u32 handle);

#endif /* _DRAVEL_H */
