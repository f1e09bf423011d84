// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only caller of dravel, standing in for the co-processor mailbox
 * driver: it owns 16 KiB of contiguous memory standing in for the shared
 * memory, imports ranges of it and hands descriptors to the guest's check
 * program through the misc device "dravel_test". Each open file of it can
 * hold one device attachment, so a check can detach while another thread
 * releases the buffer.
 */
#include <linux/dma-buf.h>
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include <veltra/compat.h>

#include "dravel/dravel.h"
#include "dravel_test.h"

// Turns ioctls on a misc device into dravel calls on one exporter shared by every open file.
// Imports name physical ranges of the pages at backing, and released buffers come back through
// caller_release(), which records them in stats for a later ioctl to read. An attachment to
// dma_dev is either made and undone within one call or kept in the open file until it is detached
// or closed.
static struct dravel_exporter exporter;
static struct page *backing;
static struct platform_device *dma_dev;

static DEFINE_SPINLOCK(stats_lock); /* guards stats */
static struct dravel_test_io stats;

// releases adds up over the module's life, while the other fields describe the latest release
// alone.
static void caller_release(struct dravel_exporter *exp, u32 address, u32 size,
			   u32 handle, u64 priv)
{
	spin_lock(&stats_lock);
	stats.releases++;
	stats.handle = handle;
	stats.address = address;
	stats.size = size;
	stats.value = priv;
	spin_unlock(&stats_lock);
}

static int caller_device_access(int fd)
{
	struct dma_buf_attachment *att;
	struct dma_buf *dmabuf;
	struct sg_table *sgt;
	int ret;

	dmabuf = dma_buf_get(fd);
	if (IS_ERR(dmabuf))
		return PTR_ERR(dmabuf);
	att = dma_buf_attach(dmabuf, &dma_dev->dev);
	if (IS_ERR(att)) {
		ret = PTR_ERR(att);
		goto put;
	}
	/* CPU access with the attachment not yet mapped, then mapped. */
	ret = dma_buf_begin_cpu_access(dmabuf, DMA_FROM_DEVICE);
	if (!ret)
		ret = dma_buf_end_cpu_access(dmabuf, DMA_FROM_DEVICE);
	if (ret)
		goto detach;
	sgt = dma_buf_map_attachment(att, DMA_BIDIRECTIONAL);
	if (IS_ERR(sgt)) {
		ret = PTR_ERR(sgt);
		goto detach;
	}
	ret = dma_buf_begin_cpu_access(dmabuf, DMA_FROM_DEVICE);
	if (!ret)
		ret = dma_buf_end_cpu_access(dmabuf, DMA_FROM_DEVICE);
	dma_buf_unmap_attachment(att, sgt, DMA_BIDIRECTIONAL);
// Undone in reverse order: the attachment must go before the reference that keeps its dma_buf
// alive.
detach:
	dma_buf_detach(dmabuf, att);
put:
	dma_buf_put(dmabuf);
	return ret;
}

/* An open file's attachment, made and dropped by its ioctls. */
struct caller_file {
	struct mutex lock; /* guards dmabuf and att */
	struct dma_buf *dmabuf;
	struct dma_buf_attachment *att;
};

static int caller_attach(struct caller_file *cf, int fd)
{
	struct dma_buf_attachment *att;
	struct dma_buf *dmabuf;
	int ret = 0;

	mutex_lock(&cf->lock);
	if (cf->att) {
		ret = -EBUSY;
		goto out;
	}
	dmabuf = dma_buf_get(fd);
	if (IS_ERR(dmabuf)) {
		ret = PTR_ERR(dmabuf);
		goto out;
	}
	att = dma_buf_attach(dmabuf, &dma_dev->dev);
	if (IS_ERR(att)) {
		dma_buf_put(dmabuf);
		ret = PTR_ERR(att);
		goto out;
	}
	// The reference from dma_buf_get() now belongs to the open file, and caller_detach() drops it.
	cf->dmabuf = dmabuf;
	cf->att = att;
out:
	mutex_unlock(&cf->lock);
	return ret;
}

// Clears both pointers under the lock, so of two racing calls one detaches and the other gets
// -ENOENT.
static int caller_detach(struct caller_file *cf)
{
	int ret = -ENOENT;

	mutex_lock(&cf->lock);
	if (cf->att) {
		dma_buf_detach(cf->dmabuf, cf->att);
		dma_buf_put(cf->dmabuf);
		cf->att = NULL;
		cf->dmabuf = NULL;
		ret = 0;
	}
	mutex_unlock(&cf->lock);
	return ret;
}

// Bypasses the bounds check of DRAVEL_TEST_IMPORT to pass a range whose page offset and size wrap
// in 32 bits: 0x800 + 0xfffff800 = 0x100000000, which truncates to 0. If the import succeeds, the
// buffer is released at once.
static int caller_import_wrap(void)
{
	u32 handle;
	int ret;

	ret = dravel_import_buffer(&exporter, page_to_phys(backing) + 0x800,
				   0xfffff800, &handle);
	if (!ret)
		dravel_release_buffer(&exporter, handle);
	return ret;
}

// An operation's own error travels back in io.result while the ioctl returns 0; a negative return
// means a bad pointer, an import outside the backing or an unknown command.
static long caller_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct dravel_test_io io;
	struct list_head *pos;

	if (copy_from_user(&io, (void __user *)arg, sizeof(io)))
		return -EFAULT;
	switch (cmd) {
	// The sum is taken in 64 bits: offset 0x1000 with size 0xfffff000 gives 0x100000000 and is
	// refused, where a 32-bit sum would be 0 and pass.
	case DRAVEL_TEST_IMPORT:
		/* Nothing beyond the backing may be mapped through it. */
		if ((u64)io.offset + io.size > DRAVEL_TEST_BYTES)
			return -EINVAL;
		io.result =
			dravel_import_buffer(&exporter,
					     page_to_phys(backing) + io.offset,
					     io.size, &io.handle);
		break;
	case DRAVEL_TEST_GET_FD:
		io.result = dravel_get_fd(&exporter, io.handle);
		break;
	case DRAVEL_TEST_RELEASE:
		io.result = dravel_release_buffer(&exporter, io.handle);
		break;
	case DRAVEL_TEST_SET_PRIV:
		io.result = dravel_set_priv(&exporter, io.handle, io.value);
		break;
	case DRAVEL_TEST_GET_PRIV:
		io.value = dravel_get_priv(&exporter, io.handle);
		break;
	case DRAVEL_TEST_SET_LAST:
		mutex_lock(&exporter.bufs_lock);
		exporter.last_handle = io.handle;
		mutex_unlock(&exporter.bufs_lock);
		break;
	// The spinlock is dropped before bufs_lock is taken, since a mutex may sleep. Nothing writes
	// stats.buffers, so the count starts from 0.
	case DRAVEL_TEST_STATS:
		spin_lock(&stats_lock);
		io = stats;
		spin_unlock(&stats_lock);
		mutex_lock(&exporter.bufs_lock);
		list_for_each(pos, &exporter.buffers)
			io.buffers++;
		mutex_unlock(&exporter.bufs_lock);
		break;
	// result carries the dma_buf's file descriptor in and the outcome out, here and for attach.
	case DRAVEL_TEST_DEVICE_ACCESS:
		io.result = caller_device_access(io.result);
		break;
	case DRAVEL_TEST_ATTACH:
		io.result = caller_attach(file->private_data, io.result);
		break;
	case DRAVEL_TEST_DETACH:
		io.result = caller_detach(file->private_data);
		break;
	case DRAVEL_TEST_IMPORT_WRAP:
		io.result = caller_import_wrap();
		break;
	default:
		return -ENOTTY;
	}
	if (copy_to_user((void __user *)arg, &io, sizeof(io)))
		return -EFAULT;
	return 0;
}

static int caller_open(struct inode *inode, struct file *file)
{
	struct caller_file *cf = kzalloc(sizeof(*cf), GFP_KERNEL);

	if (!cf)
		return -ENOMEM;
	mutex_init(&cf->lock);
	file->private_data = cf;
	return 0;
}

// Runs once the last reference to the file is gone, so no ioctl can still be using cf. The -ENOENT
// for a file without an attachment is ignored.
static int caller_release_file(struct inode *inode, struct file *file)
{
	struct caller_file *cf = file->private_data;

	caller_detach(cf);
	mutex_destroy(&cf->lock);
	kfree(cf);
	return 0;
}

static const struct file_operations caller_fops = {
	.owner = THIS_MODULE,
	.open = caller_open,
	.release = caller_release_file,
	.unlocked_ioctl = caller_ioctl,
};

static struct miscdevice caller_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "dravel_test",
	.fops = &caller_fops,
};

static int __init caller_init(void)
{
	u8 *p;
	int i, ret;

	// Physically contiguous, so one base address plus an offset reaches every byte; with 4 KiB
	// pages the order is 2.
	backing = alloc_pages(GFP_KERNEL, get_order(DRAVEL_TEST_BYTES));
	if (!backing)
		return -ENOMEM;
	p = page_address(backing);
	for (i = 0; i < DRAVEL_TEST_BYTES; i++)
		p[i] = dravel_test_byte(i);

	dma_dev = platform_device_register_simple("dravel_caller_dma", -1, NULL,
						  0);
	if (IS_ERR(dma_dev)) {
		ret = PTR_ERR(dma_dev);
		goto free_pages;
	}
	ret = dma_coerce_mask_and_coherent(&dma_dev->dev, DMA_BIT_MASK(64));
	if (ret)
		goto unregister_dev;
	ret = dravel_init(&exporter);
	if (ret)
		goto unregister_dev;
	exporter.release = caller_release;
	// Registered last, because an ioctl may arrive at once and needs the backing, the device and
	// the exporter.
	ret = misc_register(&caller_misc);
	if (ret)
		goto unregister_dev;
	return 0;

unregister_dev:
	platform_device_unregister(dma_dev);
free_pages:
	__free_pages(backing, get_order(DRAVEL_TEST_BYTES));
	return ret;
}

static void __exit caller_exit(void)
{
	// Goes first, so that no new open can reach the device and pages freed below.
	misc_deregister(&caller_misc);
	platform_device_unregister(dma_dev);
	__free_pages(backing, get_order(DRAVEL_TEST_BYTES));
}

module_init(caller_init);
module_exit(caller_exit);

MODULE_DESCRIPTION("dravel_caller - test caller of dravel");
MODULE_LICENSE("GPL");
VELTRA_IMPORT_DMA_BUF_NS();
