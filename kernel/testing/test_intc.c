// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only interrupt controller standing in for the programmable logic's:
 * an interrupt domain with a generic chip, as brosca expects of its parent,
 * whose host data starts with the parent interrupt number. Lines are raised
 * by other test modules through veltra_test_intc_raise(); a line raised
 * while masked fires when it is unmasked, as a level line would.
 */
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/irqdomain.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#define TINTC_LINES 32

struct tintc {
	int parent_irq; /* first: read through the domain's host data */
	struct irq_domain *domain;
	unsigned long masked;
	unsigned long pending;
	struct irq_work replay;
};

static struct tintc *the_intc;

void veltra_test_intc_raise(unsigned int hwirq)
{
	struct tintc *t = READ_ONCE(the_intc);

	if (!t || hwirq >= TINTC_LINES)
		return;
	if (test_bit(hwirq, &t->masked)) {
		set_bit(hwirq, &t->pending);
		return;
	}
	generic_handle_domain_irq(t->domain, hwirq);
}
EXPORT_SYMBOL_GPL(veltra_test_intc_raise);

static void tintc_replay(struct irq_work *work)
{
	struct tintc *t = container_of(work, struct tintc, replay);
	unsigned int hwirq;

	for (hwirq = 0; hwirq < TINTC_LINES; hwirq++)
		if (test_and_clear_bit(hwirq, &t->pending))
			veltra_test_intc_raise(hwirq);
}

static void tintc_mask(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_irq_chip_data(d);
	struct tintc *t = gc->private;

	set_bit(d->hwirq, &t->masked);
}

static void tintc_unmask(struct irq_data *d)
{
	struct irq_chip_generic *gc = irq_data_get_irq_chip_data(d);
	struct tintc *t = gc->private;

	clear_bit(d->hwirq, &t->masked);
	if (test_bit(d->hwirq, &t->pending))
		irq_work_queue(&t->replay);
}

static int tintc_probe(struct platform_device *pdev)
{
	struct irq_chip_generic *gc;
	struct tintc *t;
	int ret;

	t = devm_kzalloc(&pdev->dev, sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	t->masked = ~0UL;
	init_irq_work(&t->replay, tintc_replay);
	t->domain = irq_domain_add_linear(pdev->dev.of_node, TINTC_LINES,
					  &irq_generic_chip_ops, t);
	if (!t->domain)
		return -ENOMEM;
	ret = irq_alloc_domain_generic_chips(t->domain, TINTC_LINES, 1,
					     "veltra-test-intc",
					     handle_level_irq, 0, 0, 0);
	if (ret) {
		irq_domain_remove(t->domain);
		return ret;
	}
	gc = irq_get_domain_generic_chip(t->domain, 0);
	gc->private = t;
	gc->chip_types[0].chip.irq_mask = tintc_mask;
	gc->chip_types[0].chip.irq_unmask = tintc_unmask;
	WRITE_ONCE(the_intc, t);
	return 0;
}

static const struct of_device_id tintc_of_match[] = {
	{ .compatible = "veltra,test-intc" }, {}
};

static struct platform_driver tintc_driver = {
	.probe = tintc_probe,
	.driver = {
		.name = "veltra_test_intc",
		.of_match_table = tintc_of_match,
		/* The domain's lines outlive any unbinding: stay bound. */
		.suppress_bind_attrs = true,
	},
};
builtin_platform_driver(tintc_driver);

MODULE_DESCRIPTION("veltra_test_intc - interrupt controller for tests");
MODULE_LICENSE("GPL");
