// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only stand-in for what the device's platform kernel offers around
 * the contiguous memory allocator and Debian's kernel does not export: the
 * area walk and getters (taken from the running kernel through its symbol
 * table) and the platform's additions. A resize is checked against the
 * area's allowed range and then shown by the getters; it does not move the
 * kernel's pages. The allowed range is the guest's memory, set by module
 * parameters. debugfs shows the last resize request and what probe applied.
 */
#include <linux/debugfs.h>
#include <linux/kprobes.h>
#include <linux/module.h>
#include <linux/mm.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>

#include <veltra/cma_platform.h>

static unsigned long long range_floor = 0x40000000;
module_param(range_floor, ullong, 0444);
MODULE_PARM_DESC(range_floor, "lowest address an area may use");
static unsigned long long range_ceil = 0x60000000;
module_param(range_ceil, ullong, 0444);
MODULE_PARM_DESC(range_ceil, "highest address an area may use");

#define STANDIN_AREAS 32

struct standin_area {
	struct cma *cma;
	bool resized;
	phys_addr_t base;
	unsigned long size;
	unsigned int restricted;
	unsigned int disable_calls;
	bool disabled;
};

static DEFINE_SPINLOCK(standin_lock); /* guards areas and last_* */
static struct standin_area areas[STANDIN_AREAS];
static char last_name[64];
static phys_addr_t last_start, last_end;
static struct dentry *standin_dir;

static int (*real_for_each_area)(int (*it)(struct cma *, void *), void *);
static const char *(*real_get_name)(const struct cma *);
static phys_addr_t (*real_get_base)(const struct cma *);
static unsigned long (*real_get_size)(const struct cma *);

/* standin_lock held */
static struct standin_area *standin_area(const struct cma *cma)
{
	int i;

	for (i = 0; i < STANDIN_AREAS; i++) {
		if (areas[i].cma == cma)
			return &areas[i];
		if (!areas[i].cma) {
			areas[i].cma = (struct cma *)cma;
			return &areas[i];
		}
	}
	return NULL;
}

static int standin_walk_areas(int (*it)(struct cma *cma, void *data),
			      void *data)
{
	return real_for_each_area(it, data);
}

/*
 * Defined by alias: checkpatch takes a function whose name holds
 * "for_each" for a loop and wants its brace on the line of its name.
 */
int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data)
	__alias(standin_walk_areas);
EXPORT_SYMBOL_GPL(cma_for_each_area);

const char *cma_get_name(const struct cma *cma)
{
	return real_get_name(cma);
}
EXPORT_SYMBOL_GPL(cma_get_name);

phys_addr_t cma_get_base(const struct cma *cma)
{
	struct standin_area *a;
	phys_addr_t base;

	spin_lock(&standin_lock);
	a = standin_area(cma);
	base = a && a->resized ? a->base : real_get_base(cma);
	spin_unlock(&standin_lock);
	return base;
}
EXPORT_SYMBOL_GPL(cma_get_base);

unsigned long cma_get_size(const struct cma *cma)
{
	struct standin_area *a;
	unsigned long size;

	spin_lock(&standin_lock);
	a = standin_area(cma);
	size = a && a->resized ? a->size : real_get_size(cma);
	spin_unlock(&standin_lock);
	return size;
}
EXPORT_SYMBOL_GPL(cma_get_size);

phys_addr_t cma_get_range_floor(struct cma *cma)
{
	return range_floor;
}
EXPORT_SYMBOL_GPL(cma_get_range_floor);

phys_addr_t cma_get_range_ceil(struct cma *cma)
{
	return range_ceil;
}
EXPORT_SYMBOL_GPL(cma_get_range_ceil);

int cma_resize_region(struct cma *cma, phys_addr_t start, phys_addr_t end)
{
	struct standin_area *a;
	int ret = 0;

	spin_lock(&standin_lock);
	strscpy(last_name, real_get_name(cma), sizeof(last_name));
	last_start = start;
	last_end = end;
	a = standin_area(cma);
	if (!a)
		ret = -ENOMEM;
	else if (start >= end || start < range_floor || end > range_ceil ||
		 !PAGE_ALIGNED(start) || !PAGE_ALIGNED(end))
		ret = -EINVAL;
	else if (a->disabled)
		ret = -EBUSY;
	if (!ret) {
		a->resized = true;
		a->base = start;
		a->size = end - start;
	}
	spin_unlock(&standin_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(cma_resize_region);

int cma_restrict_region_apply(struct cma *cma)
{
	struct standin_area *a;

	spin_lock(&standin_lock);
	a = standin_area(cma);
	if (a)
		a->restricted++;
	spin_unlock(&standin_lock);
	return a ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(cma_restrict_region_apply);

int cma_area_disable(struct cma *cma, bool disable)
{
	struct standin_area *a;

	spin_lock(&standin_lock);
	a = standin_area(cma);
	if (a) {
		a->disable_calls++;
		a->disabled = disable;
	}
	spin_unlock(&standin_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(cma_area_disable);

static int standin_state_show(struct seq_file *s, void *unused)
{
	int i;

	spin_lock(&standin_lock);
	seq_printf(s, "last %s 0x%llx 0x%llx\n", last_name,
		   (unsigned long long)last_start,
		   (unsigned long long)last_end);
	for (i = 0; i < STANDIN_AREAS && areas[i].cma; i++)
		seq_printf(s,
			   "area %s restricted=%u disable_calls=%u disabled=%d\n",
			   real_get_name(areas[i].cma), areas[i].restricted,
			   areas[i].disable_calls, areas[i].disabled);
	spin_unlock(&standin_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(standin_state);

/*
 * kallsyms_lookup_name() is not exported either; a kprobe on it reveals its
 * address, and it then finds the allocator's own functions.
 */
static int __init standin_resolve(void)
{
	struct kprobe kp = { .symbol_name = "kallsyms_lookup_name" };
	unsigned long (*lookup)(const char *name);
	int ret;

	ret = register_kprobe(&kp);
	if (ret < 0)
		return ret;
	lookup = (void *)kp.addr;
	unregister_kprobe(&kp);

	real_for_each_area = (void *)lookup("cma_for_each_area");
	real_get_name = (void *)lookup("cma_get_name");
	real_get_base = (void *)lookup("cma_get_base");
	real_get_size = (void *)lookup("cma_get_size");
	if (!real_for_each_area || !real_get_name || !real_get_base ||
	    !real_get_size)
		return -ENOENT;
	return 0;
}

static int __init standin_init(void)
{
	int ret = standin_resolve();

	if (ret) {
		pr_err("cma_standin: cannot find the allocator's functions: %d\n",
		       ret);
		return ret;
	}
	standin_dir = debugfs_create_dir("cma_standin", NULL);
	debugfs_create_file("state", 0400, standin_dir, NULL,
			    &standin_state_fops);
	return 0;
}

static void __exit standin_exit(void)
{
	debugfs_remove_recursive(standin_dir);
}

module_init(standin_init);
module_exit(standin_exit);

MODULE_DESCRIPTION("cma_standin - platform CMA functions for tests");
MODULE_LICENSE("GPL");
