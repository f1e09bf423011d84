// SPDX-License-Identifier: GPL-2.0
/*
 * Lets user space look at the contiguous memory allocator's areas and move
 * or resize them at run time, through a misc device ("get" and "resize"
 * ioctls) and three sysfs attributes ("list", "resize", "debug"), and applies
 * the platform's restrictions to every area when it binds. It takes no lock
 * of its own: the platform's CMA functions serialise themselves.
 *
 * The device record is counted: the binding holds one reference and each
 * open file one, so a file still open when the device is unbound keeps the
 * record (and the struct device it logs on) until its close; its calls
 * fail with -ENODEV from the unbind on.
 */
#include <linux/atomic.h>
#include <linux/cma.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include <veltra/cma_platform.h>

#include "kelvash.h"

// The "get" ioctl and both resize paths turn an area name into the allocator's area through
// kelvash_find_area() and then call the CMA functions on it. Ioctls reach the device record
// through the open file's miscdevice, sysfs handlers through the driver data, so each side has its
// own test for an unbound device: the gone flag for one, a NULL pointer for the other. Probe
// creates the attributes first and sets the driver data only after the misc device is registered.
// The debug bits are shared by both sides and choose which requests are logged.
#define KELVASH_DEBUG_GET    BIT(0)
#define KELVASH_DEBUG_RESIZE BIT(1)
#define KELVASH_TEXT_MAX     63

struct kelvash_device {
	struct kref ref;
	struct device *dev; /* referenced until the record is freed */
	struct miscdevice misc;
	// Backs misc.name, which is only a pointer, so the string has to live as long as the record.
	char name[64];
	// Serves only the sanity check in kelvash_release(); ref alone decides when the record is
	// freed.
	atomic_t open_count;
	unsigned long debug;
	bool gone; /* unbound: the open files' calls fail */
};

// Runs on the last put, which may come from a failed probe, from remove or from the close of a
// file that outlived the binding. The device reference goes first because its pointer is stored in
// the record.
static void kelvash_free(struct kref *ref)
{
	struct kelvash_device *kdev =
		container_of(ref, struct kelvash_device, ref);

	put_device(kdev->dev);
	kfree(kdev);
}

struct kelvash_find {
	const char *name;
	struct cma *found;
};

static int find_cma_area_by_name(struct cma *cma, void *data)
{
	struct kelvash_find *find = data;
	const char *name = cma_get_name(cma);

	// Returning 0 keeps cma_for_each_area() walking after a match, so the test of found makes the
	// first area of that name win. Areas without a name are passed over.
	if (!find->found && name && !strcmp(name, find->name))
		find->found = cma;
	return 0;
}

static struct cma *kelvash_find_area(const char *name)
{
	struct kelvash_find find = { .name = name };

	cma_for_each_area(find_cma_area_by_name, &find);
	return find.found;
}

/*
 * The misc core opens under the lock that misc_deregister() takes, so the
 * binding's reference is still held here.
 */
static int kelvash_open(struct inode *inode, struct file *file)
{
	// The misc core stores its miscdevice in private_data before calling open, and container_of()
	// leads from that embedded member back to the record.
	struct kelvash_device *kdev =
		container_of(file->private_data, struct kelvash_device, misc);

	kref_get(&kdev->ref);
	atomic_inc(&kdev->open_count);
	return 0;
}

static int kelvash_release(struct inode *inode, struct file *file)
{
	struct kelvash_device *kdev =
		container_of(file->private_data, struct kelvash_device, misc);

	if (atomic_dec_return(&kdev->open_count) < 0) {
		dev_err(kdev->dev, "open_count corrupted\n");
		atomic_set(&kdev->open_count, 0);
	}
	// Must stay last: for a file closed after the unbind this put frees kdev, which the lines
	// above still use.
	kref_put(&kdev->ref, kelvash_free);
	return 0;
}

static long kelvash_ioc_get_region(struct kelvash_device *kdev,
				   void __user *arg)
{
	struct kelvash_region region;
	struct cma *cma;

	if (copy_from_user(&region, arg, sizeof(region))) {
		memset(&region, 0, sizeof(region));
		dev_err(kdev->dev, "%s copy_from_user failed\n", __func__);
		return -EINVAL;
	}
	// User space may fill the whole array without a terminator; ending it here bounds both the
	// string compare and the log output.
	region.name[KELVASH_NAME_LEN - 1] = '\0';
	if (!region.name[0]) {
		dev_err(kdev->dev, "invalid CMA area name specified\n");
		return -EINVAL;
	}
	if (kdev->debug & KELVASH_DEBUG_GET)
		dev_warn(kdev->dev, "get: '%s'\n", region.name);

	cma = kelvash_find_area(region.name);
	if (!cma) {
		dev_err(kdev->dev, "No CMA area found with name '%s'\n",
			region.name);
		return -EINVAL;
	}
	region.base = cma_get_base(cma);
	region.size = cma_get_size(cma);
	if (kdev->debug & KELVASH_DEBUG_GET)
		dev_warn(kdev->dev, "get: '%s' base=0x%08llx size=0x%08llx\n",
			 region.name, region.base, region.size);

	// The whole struct goes back, name included. It was filled completely by copy_from_user(), so
	// no stale stack bytes are in it.
	if (copy_to_user(arg, &region, sizeof(region))) {
		dev_err(kdev->dev, "%s copy_to_user failed\n", __func__);
		return -EINVAL;
	}
	return 0;
}

static long kelvash_ioc_resize(struct kelvash_device *kdev, void __user *arg)
{
	struct kelvash_region region;
	struct cma *cma;

	if (copy_from_user(&region, arg, sizeof(region))) {
		memset(&region, 0, sizeof(region));
		dev_err(kdev->dev, "copy_from_user failed to read msg\n");
		return -EINVAL;
	}
	region.name[KELVASH_NAME_LEN - 1] = '\0';
	if (!region.name[0])
		return -EINVAL;
	if (kdev->debug & KELVASH_DEBUG_RESIZE)
		dev_warn(kdev->dev,
			 "resize: '%s' base=0x%08llx size=0x%08llx\n",
			 region.name, region.base, region.size);

	cma = kelvash_find_area(region.name);
	if (!cma)
		return -1;
	// The platform function takes a start and an end, not a size: base 0x80000000 with size
	// 0x1000000 gives the end 0x81000000. Its result becomes the ioctl's result.
	return cma_resize_region(cma, region.base, region.base + region.size);
}

static long kelvash_ioctl(struct file *file, unsigned int cmd,
			  unsigned long arg)
{
	struct kelvash_device *kdev =
		container_of(file->private_data, struct kelvash_device, misc);
	void __user *uarg = (void __user *)arg;

	if (READ_ONCE(kdev->gone))
		return -ENODEV;
	// Both known commands carry a struct, so one without a direction cannot be ours. The VFS turns
	// -ENOIOCTLCMD into -ENOTTY for the caller.
	if (_IOC_DIR(cmd) == _IOC_NONE)
		return -ENOIOCTLCMD;
	// Checks the range for the size encoded in the command, so a bad range gives -EFAULT here,
	// while a copy that fails later in a handler gives -EINVAL.
	if (!access_ok(uarg, _IOC_SIZE(cmd)))
		return -EFAULT;

	switch (cmd) {
	case KELVASH_IOC_GET_REGION:
		return kelvash_ioc_get_region(kdev, uarg);
	case KELVASH_IOC_RESIZE:
		return kelvash_ioc_resize(kdev, uarg);
	default:
		return -ENOIOCTLCMD;
	}
}

// The owner keeps the module loaded while a file is open, so kelvash_release() and kelvash_free()
// still exist at a late close.
static const struct file_operations kelvash_fops = {
	.owner = THIS_MODULE,
	.open = kelvash_open,
	.release = kelvash_release,
	.unlocked_ioctl = kelvash_ioctl,
};

struct kelvash_list {
	char *buf;
	int len;
};

static int kelvash_list_area(struct cma *cma, void *data)
{
	struct kelvash_list *list = data;
	const char *name = cma_get_name(cma);
	unsigned long long floor, ceil, base, size;
	char line[256];
	int n;

	if (!name)
		return 0;
	floor = cma_get_range_floor(cma);
	ceil = cma_get_range_ceil(cma);
	base = cma_get_base(cma);
	size = cma_get_size(cma);
	// scnprintf() returns the characters really stored, at most 255 here, so the copy below never
	// reads past line.
	n = scnprintf(line, sizeof(line),
		      " \"%s\" : [0x%llx - 0x%llx] size 0x%llx, max range [0x%llx - 0x%llx] size 0x%lx\n",
		      name, floor, ceil, ceil - floor, base, base + size,
		      (unsigned long)size);
	/* The page sysfs gives is full: the list ends at the last whole line. */
	if (list->len + n >= PAGE_SIZE)
		return 1;
	memcpy(list->buf + list->len, line, n);
	list->len += n;
	return 0;
}

static ssize_t list_show(struct device *dev, struct device_attribute *attr,
			 char *buf)
{
	struct kelvash_list list = { .buf = buf };

	// Driver data is missing until probe has finished and again after remove; the file then reads
	// as empty.
	if (!dev_get_drvdata(dev))
		return 0;
	list.len = sysfs_emit(buf, "CMA areas:\n");
	cma_for_each_area(kelvash_list_area, &list);
	return list.len;
}

/* Shows physical addresses: root only. */
static DEVICE_ATTR_ADMIN_RO(list);

static ssize_t resize_show(struct device *dev, struct device_attribute *attr,
			   char *buf)
{
	return sysfs_emit(buf,
			  "Resize a CMA region by specifying:\n#<new_base_addr>+<new_size>@<cma_name>\n");
}

/* Copies at most KELVASH_TEXT_MAX characters of text and terminates them. */
static void kelvash_copy_text(char *dst, const char *from, const char *to)
{
	size_t n = min_t(size_t, to - from, KELVASH_TEXT_MAX);

	memcpy(dst, from, n);
	dst[n] = '\0';
}

/*
 * Reads "#0x<base>+0x<size>@<name>\n". A write either fails or consumes the
 * whole text, so a writer never repeats a rest without end.
 */
static ssize_t resize_store(struct device *dev, struct device_attribute *attr,
			    const char *buf, size_t count)
{
	struct kelvash_device *kdev = dev_get_drvdata(dev);
	char name[KELVASH_TEXT_MAX + 1] = "";
	char text[KELVASH_TEXT_MAX + 1];
	unsigned long long base = 0, size = 0;
	const char *end;
	size_t i = 0;
	struct cma *cma;
	int ret;

	if (!kdev)
		return -EAGAIN;

	// For "#0x1000+0x2000@a\n", count is 17. The '#' pass finds '@' at index 14 and reads base
	// 0x1000 and size 0x2000; the '@' pass finds the line feed at 16 and sets i to 17, which ends
	// the loop. The area is then resized to 0x1000 - 0x3000.
	while (count - i > 1) {
		// Keeps the search inside the text, and i from passing count, which would wrap the
		// unsigned count - i. It also limits a field to 62 characters before its delimiter.
		size_t window = min_t(size_t, count - i - 1, KELVASH_TEXT_MAX);

		switch (buf[i]) {
		case '#':
			end = memchr(buf + i + 1, '@', window);
			if (!end) {
				dev_err(dev, "Failed to parse %s\n", buf + i);
				return -EINVAL;
			}
			kelvash_copy_text(text, buf + i + 1, end);
			ret = sscanf(text, "0x%llx+0x%llx", &base, &size);
			if (ret != 2) {
				dev_err(dev,
					"Failed to parse '%s', sscanf returned %d\n",
					buf + i, ret);
				return -EINVAL;
			}
			// Stops on the '@' rather than after it, so the next pass takes the name branch.
			i = end - buf;
			break;
		case '@':
			end = memchr(buf + i + 1, '\n', window);
			if (!end) {
				dev_err(dev, "Failed to parse %s\n",
					buf + i + 1);
				return -EINVAL;
			}
			kelvash_copy_text(name, buf + i + 1, end);
			i = end - buf + 1;
			break;
		default:
			dev_err(dev, "trailing data?\n");
			return -EINVAL;
		}
	}
	/* One character may be left: a closing line feed is fine. */
	if (i < count) {
		if (buf[i] != '\n' && buf[i] != '\0') {
			dev_err(dev, "trailing data?\n");
			return -EINVAL;
		}
		i = count;
	}

	// Text without a name, such as a lone line feed, is consumed and resizes nothing.
	if (!name[0])
		return i;
	if (kdev->debug & KELVASH_DEBUG_RESIZE)
		dev_warn(dev, "resize: '%s' base=0x%08llx size=0x%08llx\n",
			 name, base, size);
	cma = kelvash_find_area(name);
	if (!cma)
		return -1;
	ret = cma_resize_region(cma, base, base + size);
	return ret ? ret : i;
}
static DEVICE_ATTR_RW(resize);

static ssize_t debug_show(struct device *dev, struct device_attribute *attr,
			  char *buf)
{
	struct kelvash_device *kdev = dev_get_drvdata(dev);

	return sysfs_emit(buf, "%lu\n", kdev ? kdev->debug : 0);
}

static ssize_t debug_store(struct device *dev, struct device_attribute *attr,
			   const char *buf, size_t count)
{
	struct kelvash_device *kdev = dev_get_drvdata(dev);
	unsigned long long value;

	if (!kdev)
		return -EAGAIN;
	// Base 0 accepts decimal, octal and hex: "3" and "0x3" both turn on get and resize logging.
	if (kstrtoull(buf, 0, &value))
		return -EINVAL;
	kdev->debug = value;
	return count;
}
static DEVICE_ATTR_RW(debug);

static struct device_attribute *kelvash_attrs[] = {
	&dev_attr_list,
	&dev_attr_resize,
	&dev_attr_debug,
};

// Removes the first n attributes, last one first. When creating entry 1 fails, probe passes 1 and
// only entry 0 is removed.
static void kelvash_remove_attrs(struct device *dev, int n)
{
	while (n--)
		device_remove_file(dev, kelvash_attrs[n]);
}

static int __cma_restrict_region_apply(struct cma *cma, void *data)
{
	int ret;

	pr_info("kelvash: Apply any restrictions CMA area %s\n",
		cma_get_name(cma));
	ret = cma_restrict_region_apply(cma);
	// An error ends the walk over the areas, and this area is not passed to cma_area_disable().
	// Probe ignores the walk's result, so the device still binds.
	if (ret)
		return ret;
	return cma_area_disable(cma, false);
}

static int kelvash_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct kelvash_device *kdev;
	const char *file_name;
	int i, ret;

	kdev = kzalloc(sizeof(*kdev), GFP_KERNEL);
	if (!kdev)
		return -ENOMEM;
	kref_init(&kdev->ref); /* the binding's */
	// From here on a failure must leave through put, so that kelvash_free() drops this reference
	// along with the record.
	kdev->dev = get_device(dev);

	for (i = 0; i < ARRAY_SIZE(kelvash_attrs); i++) {
		ret = device_create_file(dev, kelvash_attrs[i]);
		if (ret) {
			dev_err(dev, "Failed to add %s attr\n",
				kelvash_attrs[i]->attr.name);
			kelvash_remove_attrs(dev, i);
			goto put;
		}
	}

	// The property is optional; without it the device node gets the default name.
	if (of_property_read_string(dev->of_node, "dev-file-name", &file_name))
		file_name = "kelvash";
	strscpy(kdev->name, file_name, sizeof(kdev->name));
	kdev->misc.minor = MISC_DYNAMIC_MINOR;
	kdev->misc.name = kdev->name;
	kdev->misc.fops = &kelvash_fops;
	ret = misc_register(&kdev->misc);
	if (ret) {
		dev_err(dev, "Failed to register misc device.\n");
		kelvash_remove_attrs(dev, ARRAY_SIZE(kelvash_attrs));
		goto put;
	}

	// The attributes already exist by now. Until this line their handlers find no record, and
	// stores answer -EAGAIN.
	platform_set_drvdata(pdev, kdev);
	cma_for_each_area(__cma_restrict_region_apply, NULL);
	return 0;

put:
	kref_put(&kdev->ref, kelvash_free);
	return ret;
}

static int kelvash_remove(struct platform_device *pdev)
{
	struct kelvash_device *kdev = platform_get_drvdata(pdev);

	// Comes first so that no new file can be opened and take a reference while the rest is torn
	// down.
	misc_deregister(&kdev->misc);
	// Removing a sysfs file waits for its running handlers, so none still uses kdev when the
	// binding's reference is dropped below.
	kelvash_remove_attrs(&pdev->dev, ARRAY_SIZE(kelvash_attrs));
	platform_set_drvdata(pdev, NULL);
	WRITE_ONCE(kdev->gone, true);
	kref_put(&kdev->ref, kelvash_free);
	return 0;
}

static const struct of_device_id kelvash_of_match[] = {
	{ .compatible = "veltra,kelvash" }, {}
};
MODULE_DEVICE_TABLE(of, kelvash_of_match);

static struct platform_driver kelvash_driver = {
	.probe = kelvash_probe,
	.remove = kelvash_remove,
	.driver = {
		.name = "kelvash",
		.of_match_table = kelvash_of_match,
	},
};
module_platform_driver(kelvash_driver);

MODULE_DESCRIPTION("kelvash - view & modify CMA pools from user space");
MODULE_LICENSE("GPL");
