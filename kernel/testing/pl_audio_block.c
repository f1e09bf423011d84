// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only stand-in for the programmable-logic audio block: five 32-bit
 * registers in memory kept out of the kernel's map, and a timer that, while
 * the capture DMA is enabled, writes one period of ramp frames per period
 * into the DMA ring, advances the write address and raises the period
 * interrupt. Sample c of frame n is ((n << 4) | c) & 0xffffff, n counting
 * from the enable, so a capture can be checked for lost or repeated frames.
 *
 * The ring is written through the kernel's linear map; the emulator keeps
 * no caches, so the driver's write-combined view sees the same bytes.
 */
#include <linux/bitops.h>
#include <linux/debugfs.h>
#include <linux/hrtimer.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "test_intc.h"

#define REG_CTRL0    0x0
#define REG_CTRL4    0x4
#define REG_DMA	     0x8
#define REG_WRITE    0xc
#define REG_IRQ_CTRL 0x10

struct plab {
	void __iomem *regs;
	u32 hwirq;
	struct hrtimer timer;
	bool enabled;
	u64 frame;
	u32 offset;
	u32 status; /* audio_ctlr0 bits 28-31 */
	u32 dispersion; /* audio_ctlr4 bits 10-17 */
	u32 periods;
	struct dentry *dir;
};

/*
 * Puts the input status into its read-only bits; written only on a change,
 * so the driver's read-modify-write of the same word is not raced.
 */
static void plab_show_status(struct plab *p)
{
	u32 c0 = readl(p->regs + REG_CTRL0);
	u32 c4 = readl(p->regs + REG_CTRL4);

	if (c0 >> 28 != p->status)
		writel((c0 & 0x0fffffff) | (p->status << 28),
		       p->regs + REG_CTRL0);
	if (((c4 >> 10) & 0xff) != p->dispersion)
		writel((c4 & ~(0xffU << 10)) | (p->dispersion << 10),
		       p->regs + REG_CTRL4);
}

static enum hrtimer_restart plab_tick(struct hrtimer *timer)
{
	struct plab *p = container_of(timer, struct plab, timer);
	u32 c0 = readl(p->regs + REG_CTRL0);
	u32 dma = readl(p->regs + REG_DMA);
	u32 irqc = readl(p->regs + REG_IRQ_CTRL);
	u32 base = (dma & 0xffff) << 16, size = (dma >> 16) * 256;
	u32 frames = irqc & 0xfffff, channels, fbytes, i, c;
	u8 *ring;

	plab_show_status(p);
	channels = hweight32((c0 >> 17) & 0x3f) * 2;
	if (readl(p->regs + REG_CTRL4) & 0x44)
		channels += 2;
	fbytes = channels * 3;
	if (!(c0 & BIT(15)) || !frames || !fbytes || !size ||
	    !pfn_valid(PHYS_PFN(base))) {
		p->enabled = false;
		hrtimer_forward_now(timer, ms_to_ktime(5));
		return HRTIMER_RESTART;
	}
	if (!p->enabled) {
		/* DMA switched on: start at the ring's start. */
		p->enabled = true;
		p->frame = 0;
		p->offset = 0;
	}
	ring = phys_to_virt(base);
	for (i = 0; i < frames; i++) {
		for (c = 0; c < channels; c++) {
			u32 s = ((p->frame << 4) | c) & 0xffffff;

			ring[p->offset] = s;
			ring[p->offset + 1] = s >> 8;
			ring[p->offset + 2] = s >> 16;
			p->offset += 3;
			if (p->offset + 3 > size)
				p->offset = 0;
		}
		p->frame++;
	}
	writel(base + p->offset, p->regs + REG_WRITE);
	p->periods++;
	if (irqc & BIT(31))
		veltra_test_intc_raise(p->hwirq);
	hrtimer_forward_now(timer,
			    ns_to_ktime(div_u64((u64)frames * NSEC_PER_SEC,
						48000)));
	return HRTIMER_RESTART;
}

static int plab_status_set(void *data, u64 val)
{
	struct plab *p = data;

	p->status = val & 0xf;
	p->dispersion = (val >> 8) & 0xff;
	return 0;
}

static int plab_status_get(void *data, u64 *val)
{
	struct plab *p = data;

	*val = p->status | (p->dispersion << 8);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(plab_status_fops, plab_status_get, plab_status_set,
			 "0x%llx\n");

static int plab_regs_show(struct seq_file *s, void *unused)
{
	struct plab *p = s->private;

	seq_printf(s,
		   "ctlr0=0x%08x ctlr4=0x%08x dma=0x%08x write=0x%08x irq_ctrl=0x%08x periods=%u\n",
		   readl(p->regs + REG_CTRL0), readl(p->regs + REG_CTRL4),
		   readl(p->regs + REG_DMA), readl(p->regs + REG_WRITE),
		   readl(p->regs + REG_IRQ_CTRL), p->periods);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(plab_regs);

static int plab_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	struct plab *p;
	u64 addr;

	p = devm_kzalloc(&pdev->dev, sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	if (of_property_read_u64(np, "regs", &addr) ||
	    of_property_read_u32(np, "interrupt-line", &p->hwirq))
		return -EINVAL;
	/* Shared with brosca, which claims the region: map without claiming. */
	p->regs = devm_ioremap(&pdev->dev, addr, 0x20);
	if (!p->regs)
		return -ENOMEM;
	memset_io(p->regs, 0, 0x20);
	/* Digital input locked, six channel pairs. */
	p->status = 0xd;
	plab_show_status(p);

	p->dir = debugfs_create_dir("veltra_pl_audio", NULL);
	debugfs_create_file("status", 0600, p->dir, p, &plab_status_fops);
	debugfs_create_file("regs", 0400, p->dir, p, &plab_regs_fops);

	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	p->timer.function = plab_tick;
	hrtimer_start(&p->timer, ms_to_ktime(5), HRTIMER_MODE_REL_HARD);
	platform_set_drvdata(pdev, p);
	return 0;
}

static int plab_remove(struct platform_device *pdev)
{
	struct plab *p = platform_get_drvdata(pdev);

	hrtimer_cancel(&p->timer);
	debugfs_remove_recursive(p->dir);
	return 0;
}

static const struct of_device_id plab_of_match[] = {
	{ .compatible = "veltra,test-pl-audio" }, {}
};

static struct platform_driver plab_driver = {
	.probe = plab_probe,
	.remove = plab_remove,
	.driver = {
		.name = "veltra_test_pl_audio",
		.of_match_table = plab_of_match,
	},
};
module_platform_driver(plab_driver);

MODULE_DESCRIPTION("veltra_test_pl_audio - fake PL audio block for tests");
MODULE_LICENSE("GPL");
