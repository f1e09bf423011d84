// SPDX-License-Identifier: GPL-2.0
/*
 * Co-processor buffer exporter: one physically contiguous range per buffer,
 * one scatter-gather entry, no copies and no cache maintenance at map time.
 *
 * Locking: the exporter's bufs_lock guards its list and handle counter; each
 * buffer's lock guards its attachment list and the table walk of mmap. The
 * two are never held together: buffer operations take bufs_lock only to
 * find their buffer. A DMA buffer's last reference is never dropped under
 * bufs_lock, because its release takes that lock.
 *
 * Lifetime: a buffer record is counted. The exporter's list holds one
 * reference, dropped when the buffer leaves the list (its DMA buffer's
 * release, or a release by handle); each buffer operation holds one from
 * its look-up to its end, and each attachment one until its detach. So a
 * release by handle while user space still syncs, maps or attaches through
 * the descriptor frees nothing that the operation is using.
 */
#include <linux/dma-buf.h>
#include <linux/dma-mapping.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/scatterlist.h>
#include <linux/slab.h>

#include <veltra/compat.h>

#include "dravel.h"

struct dravel_buffer {
	struct list_head node;
	struct kref ref;
	u64 address;
	u32 size;
	struct sg_table table;
	struct dma_buf *dmabuf; /* of the latest export, guarded by bufs_lock */
	struct mutex lock; /* guards attachments */
	u32 handle;
	struct list_head attachments;
	u64 priv;
};

struct dravel_attachment {
	struct device *dev;
	struct sg_table table;
	struct list_head node;
	struct dravel_buffer *buf; /* holds a reference */
	bool mapped; /* the table is mapped for dev */
};

/* bufs_lock held */
static struct dravel_buffer *dravel_find(struct dravel_exporter *exp,
					 u32 handle, const char *who)
{
	struct dravel_buffer *buf;

	list_for_each_entry(buf, &exp->buffers, node)
		if (buf->handle == handle)
			return buf;
	pr_alert("%s: Can't find handle %x\n", who, handle);
	return NULL;
}

/* bufs_lock held */
static struct dravel_buffer *dravel_find_dmabuf(struct dravel_exporter *exp,
						struct dma_buf *dmabuf)
{
	struct dravel_buffer *buf;

	list_for_each_entry(buf, &exp->buffers, node)
		if (buf->dmabuf == dmabuf)
			return buf;
	return NULL;
}

static void dravel_free_buffer(struct kref *ref)
{
	struct dravel_buffer *buf =
		container_of(ref, struct dravel_buffer, ref);

	sg_free_table(&buf->table);
	mutex_destroy(&buf->lock);
	kfree(buf);
}

/* Never called under buf->lock, which the last put frees. */
static void dravel_put(struct dravel_buffer *buf)
{
	kref_put(&buf->ref, dravel_free_buffer);
}

/*
 * The buffer of a DMA buffer, with a reference the caller drops with
 * dravel_put(); NULL when it was released or exported again since.
 */
static struct dravel_buffer *dravel_lookup(struct dma_buf *dmabuf)
{
	struct dravel_exporter *exp = dmabuf->priv;
	struct dravel_buffer *buf;

	mutex_lock(&exp->bufs_lock);
	buf = dravel_find_dmabuf(exp, dmabuf);
	if (buf)
		kref_get(&buf->ref);
	mutex_unlock(&exp->bufs_lock);
	return buf;
}

static int dravel_attach(struct dma_buf *dmabuf,
			 struct dma_buf_attachment *attachment)
{
	struct dravel_buffer *buf = dravel_lookup(dmabuf);
	struct dravel_attachment *a;
	struct scatterlist *src, *dst;
	unsigned int i;

	/* A buffer released or exported again has nothing left to attach. */
	if (!buf)
		return -ENOENT;
	a = kzalloc(sizeof(*a), GFP_KERNEL);
	if (!a)
		goto put;
	if (sg_alloc_table(&a->table, buf->table.orig_nents, GFP_KERNEL)) {
		kfree(a);
		goto put;
	}
	dst = a->table.sgl;
	for_each_sgtable_sg(&buf->table, src, i) {
		sg_set_page(dst, sg_page(src), src->length, src->offset);
		sg_dma_address(dst) = sg_dma_address(src);
		sg_dma_len(dst) = sg_dma_len(src);
		dst = sg_next(dst);
	}
	a->dev = attachment->dev;
	a->buf = buf; /* the look-up's reference is the attachment's */
	INIT_LIST_HEAD(&a->node);
	attachment->priv = a;

	mutex_lock(&buf->lock);
	list_add(&a->node, &buf->attachments);
	mutex_unlock(&buf->lock);
	return 0;

put:
	dravel_put(buf);
	return -ENOMEM;
}

static void dravel_detach(struct dma_buf *dmabuf,
			  struct dma_buf_attachment *attachment)
{
	struct dravel_attachment *a = attachment->priv;

	if (!a)
		return;
	/*
	 * Its buffer may have been released or exported again since, but
	 * the attachment's reference keeps the record and its list.
	 */
	mutex_lock(&a->buf->lock);
	list_del(&a->node);
	mutex_unlock(&a->buf->lock);
	dravel_put(a->buf);
	sg_free_table(&a->table);
	kfree(a);
	attachment->priv = NULL;
}

static struct sg_table *
dravel_map_dma_buf(struct dma_buf_attachment *attachment,
		   enum dma_data_direction dir)
{
	struct dravel_attachment *a = attachment->priv;

	if (dma_map_sgtable(a->dev, &a->table, dir, DMA_ATTR_SKIP_CPU_SYNC))
		return ERR_PTR(-ENOMEM);
	WRITE_ONCE(a->mapped, true);
	return &a->table;
}

static void dravel_unmap_dma_buf(struct dma_buf_attachment *attachment,
				 struct sg_table *table,
				 enum dma_data_direction dir)
{
	struct dravel_attachment *a = attachment->priv;

	WRITE_ONCE(a->mapped, false);
	dma_unmap_sgtable(a->dev, table, dir, DMA_ATTR_SKIP_CPU_SYNC);
}

/* Only a mapped table has device addresses to synchronise. */
static void dravel_sync(struct dma_buf *dmabuf, enum dma_data_direction dir,
			bool for_cpu)
{
	struct dravel_buffer *buf = dravel_lookup(dmabuf);
	struct dravel_attachment *a;

	if (!buf)
		return;
	mutex_lock(&buf->lock);
	list_for_each_entry(a, &buf->attachments, node) {
		if (!READ_ONCE(a->mapped))
			continue;
		if (for_cpu)
			dma_sync_sgtable_for_cpu(a->dev, &a->table, dir);
		else
			dma_sync_sgtable_for_device(a->dev, &a->table, dir);
	}
	mutex_unlock(&buf->lock);
	dravel_put(buf);
}

static int dravel_dma_buf_begin_cpu_access(struct dma_buf *dmabuf,
					   enum dma_data_direction dir)
{
	dravel_sync(dmabuf, dir, true);
	return 0;
}

static int dravel_dma_buf_end_cpu_access(struct dma_buf *dmabuf,
					 enum dma_data_direction dir)
{
	dravel_sync(dmabuf, dir, false);
	return 0;
}

static void dravel_dma_buf_release(struct dma_buf *dmabuf)
{
	struct dravel_exporter *exp = dmabuf ? dmabuf->priv : NULL;
	struct dravel_buffer *buf;

	if (!exp)
		return;
	mutex_lock(&exp->bufs_lock);
	buf = dravel_find_dmabuf(exp, dmabuf);
	if (buf) {
		buf->dmabuf = NULL;
		list_del(&buf->node);
	}
	mutex_unlock(&exp->bufs_lock);
	if (!buf)
		return;

	if (exp->release)
		exp->release(exp, lower_32_bits(buf->address), buf->size,
			     buf->handle, buf->priv);
	dravel_put(buf);
}

static int dravel_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma)
{
	struct dravel_buffer *buf = dravel_lookup(dmabuf);
	unsigned long addr = vma->vm_start;
	unsigned long skip = vma->vm_pgoff * PAGE_SIZE;
	struct scatterlist *sg;
	unsigned int i;
	int ret = 0;

	if (!buf) {
		pr_err("Failed to find buffer from dmabuf for mmap\n");
		return -EINVAL;
	}
	/* Shared with the co-processor: normal non-cacheable, never executable. */
	vma->vm_page_prot = pgprot_writecombine(vma->vm_page_prot);

	mutex_lock(&buf->lock);
	for_each_sgtable_sg(&buf->table, sg, i) {
		unsigned long len = PAGE_ALIGN(sg->length);
		unsigned long pfn = page_to_pfn(sg_page(sg));

		if (skip >= len) {
			skip -= len;
			continue;
		}
		pfn += skip >> PAGE_SHIFT;
		len -= skip;
		skip = 0;
		len = min(len, vma->vm_end - addr);
		ret = remap_pfn_range(vma, addr, pfn, len, vma->vm_page_prot);
		if (ret) {
			pr_err("%s: failure mapping buffer to userspace\n",
			       __func__);
			break;
		}
		addr += len;
		if (addr >= vma->vm_end)
			break;
	}
	mutex_unlock(&buf->lock);
	dravel_put(buf);
	return ret;
}

static const struct dma_buf_ops dravel_dma_buf_ops = {
	.attach = dravel_attach,
	.detach = dravel_detach,
	.map_dma_buf = dravel_map_dma_buf,
	.unmap_dma_buf = dravel_unmap_dma_buf,
	.release = dravel_dma_buf_release,
	.begin_cpu_access = dravel_dma_buf_begin_cpu_access,
	.end_cpu_access = dravel_dma_buf_end_cpu_access,
	.mmap = dravel_mmap,
};

int dravel_init(struct dravel_exporter *exp)
{
	if (!exp)
		return -EINVAL;
	INIT_LIST_HEAD(&exp->buffers);
	mutex_init(&exp->bufs_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(dravel_init);

int dravel_destroy(struct dravel_exporter *exp)
{
	return 0;
}
EXPORT_SYMBOL_GPL(dravel_destroy);

int dravel_import_buffer(struct dravel_exporter *exp, u64 address, u32 size,
			 u32 *handle)
{
	struct dravel_buffer *buf;
	struct scatterlist *sg;

	if (!exp)
		return -EINVAL;
	/* The table entry's length is 32 bits; a wrapped one maps nothing. */
	if ((u64)size + offset_in_page(address) > UINT_MAX)
		return -EINVAL;
	buf = kzalloc(sizeof(*buf), GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (sg_alloc_table(&buf->table, 1, GFP_KERNEL)) {
		kfree(buf);
		return -ENOMEM;
	}
	sg = buf->table.sgl;
	sg_set_page(sg, pfn_to_page(PHYS_PFN(address)),
		    size + offset_in_page(address), 0);
	sg_dma_address(sg) = address & PAGE_MASK;
	sg_dma_len(sg) = sg->length;
	buf->address = address;
	buf->size = size;
	kref_init(&buf->ref); /* the list's */
	mutex_init(&buf->lock);
	INIT_LIST_HEAD(&buf->attachments);

	mutex_lock(&exp->bufs_lock);
	/* 0 is never a handle, also when the counter wraps. */
	exp->last_handle++;
	if (!exp->last_handle)
		exp->last_handle = 1;
	buf->handle = exp->last_handle;
	if (handle)
		*handle = buf->handle;
	list_add_tail(&buf->node, &exp->buffers);
	mutex_unlock(&exp->bufs_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(dravel_import_buffer);

int dravel_get_fd(struct dravel_exporter *exp, u32 handle)
{
	DEFINE_DMA_BUF_EXPORT_INFO(info);
	struct dravel_buffer *buf;
	struct dma_buf *dmabuf;
	int fd;

	if (!exp || !handle)
		return -1;

	mutex_lock(&exp->bufs_lock);
	buf = dravel_find(exp, handle, __func__);
	if (!buf) {
		mutex_unlock(&exp->bufs_lock);
		return -1;
	}
	info.exp_name = "dravel";
	info.owner = THIS_MODULE;
	info.ops = &dravel_dma_buf_ops;
	info.size = PAGE_ALIGN(buf->address + buf->size) -
		    (buf->address & PAGE_MASK);
	info.flags = O_RDWR;
	info.priv = exp;
	dmabuf = dma_buf_export(&info);
	if (IS_ERR(dmabuf)) {
		mutex_unlock(&exp->bufs_lock);
		pr_alert("%s: Failed to create dmabuf\n", __func__);
		return -1;
	}
	fd = dma_buf_fd(dmabuf, O_CLOEXEC);
	if (fd < 0) {
		mutex_unlock(&exp->bufs_lock);
		/*
		 * Not yet the buffer's DMA buffer, so its release finds no
		 * buffer: the range stays imported.
		 */
		dma_buf_put(dmabuf);
		return fd;
	}
	buf->dmabuf = dmabuf;
	mutex_unlock(&exp->bufs_lock);
	return fd;
}
EXPORT_SYMBOL_GPL(dravel_get_fd);

/*
 * Forgets a buffer without calling release(). A DMA buffer exported for it
 * keeps its users' references, which are theirs alone to drop; it no longer
 * finds the buffer, so its last release calls nothing. An operation or
 * attachment still using the record keeps it until it is done.
 */
int dravel_release_buffer(struct dravel_exporter *exp, u32 handle)
{
	struct dravel_buffer *buf;

	if (!exp || !handle)
		return -EINVAL;
	mutex_lock(&exp->bufs_lock);
	buf = dravel_find(exp, handle, __func__);
	if (buf) {
		buf->dmabuf = NULL;
		list_del(&buf->node);
	}
	mutex_unlock(&exp->bufs_lock);
	if (!buf)
		return -EINVAL;
	dravel_put(buf);
	return 0;
}
EXPORT_SYMBOL_GPL(dravel_release_buffer);

int dravel_set_priv(struct dravel_exporter *exp, u32 handle, u64 value)
{
	struct dravel_buffer *buf;

	if (!exp || !handle)
		return -EINVAL;
	mutex_lock(&exp->bufs_lock);
	buf = dravel_find(exp, handle, __func__);
	if (buf)
		buf->priv = value;
	mutex_unlock(&exp->bufs_lock);
	return buf ? 0 : -ENODEV;
}
EXPORT_SYMBOL_GPL(dravel_set_priv);

u64 dravel_get_priv(struct dravel_exporter *exp, u32 handle)
{
	struct dravel_buffer *buf;
	u64 value = 0;

	if (!exp || !handle)
		return 0;
	mutex_lock(&exp->bufs_lock);
	buf = dravel_find(exp, handle, __func__);
	if (buf)
		value = buf->priv;
	mutex_unlock(&exp->bufs_lock);
	return value;
}
EXPORT_SYMBOL_GPL(dravel_get_priv);

MODULE_DESCRIPTION("dravel - Co-processor buffer exporter");
MODULE_LICENSE("GPL");
VELTRA_IMPORT_DMA_BUF_NS();
