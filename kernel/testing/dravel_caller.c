// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only caller of dravel, standing in for the co-processor mailbox
 * driver: it owns 16 KiB of contiguous memory standing in for the shared
 * memory, imports ranges of it and hands descriptors to the guest's check
 * program through the misc device "dravel_test".
 */
#include <linux/dma-buf.h>
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/uaccess.h>

#include <veltra/compat.h>

#include "dravel/dravel.h"
#include "dravel_test.h"

static struct dravel_exporter exporter;
static struct page *backing;
static struct platform_device *dma_dev;

static DEFINE_SPINLOCK(stats_lock); /* guards stats */
static struct dravel_test_io stats;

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
detach:
	dma_buf_detach(dmabuf, att);
put:
	dma_buf_put(dmabuf);
	return ret;
}

static long caller_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct dravel_test_io io;
	struct list_head *pos;

	if (copy_from_user(&io, (void __user *)arg, sizeof(io)))
		return -EFAULT;
	switch (cmd) {
	case DRAVEL_TEST_IMPORT:
		if (io.offset >= DRAVEL_TEST_BYTES)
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
	case DRAVEL_TEST_STATS:
		spin_lock(&stats_lock);
		io = stats;
		spin_unlock(&stats_lock);
		mutex_lock(&exporter.bufs_lock);
		list_for_each(pos, &exporter.buffers)
			io.buffers++;
		mutex_unlock(&exporter.bufs_lock);
		break;
	case DRAVEL_TEST_DEVICE_ACCESS:
		io.result = caller_device_access(io.result);
		break;
	default:
		return -ENOTTY;
	}
	if (copy_to_user((void __user *)arg, &io, sizeof(io)))
		return -EFAULT;
	return 0;
}

static const struct file_operations caller_fops = {
	.owner = THIS_MODULE,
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
	misc_deregister(&caller_misc);
	platform_device_unregister(dma_dev);
	__free_pages(backing, get_order(DRAVEL_TEST_BYTES));
}

module_init(caller_init);
module_exit(caller_exit);

MODULE_DESCRIPTION("dravel_caller - test caller of dravel");
MODULE_LICENSE("GPL");
VELTRA_IMPORT_DMA_BUF_NS();
