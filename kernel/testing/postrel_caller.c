// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only caller of postrel, standing in for the co-processor mailbox
 * driver: it binds a node whose "tx" and "rx" mailboxes lead to the
 * loopback controller and lets the guest tests send requests and read what
 * came back through debugfs.
 */
#include <linux/debugfs.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "postrel/postrel.h"

struct pcaller {
	struct postrel_mbox mbox; /* first: handlers get back to us by cast */
	spinlock_t lock; /* guards the counters below */
	u32 tx_done;
	u32 tx_failed;
	u32 answers;
	u64 answer_req_len;
	u8 answer_req_first;
	u64 answer_len;
	bool answer_matches;
	u32 mismatches; /* answers paired with another request */
	u32 requests;
	u32 resp_len;
	u8 seed;
	long long last_send;
	struct dentry *dir;
};

static void pcaller_rx_request(struct postrel_mbox *mbox, size_t req_len,
			       const u8 *req, u64 *resp_len, u8 *resp)
{
	struct pcaller *pc = (struct pcaller *)mbox;
	size_t i;

	for (i = 0; i < POSTREL_MSG_MAX; i++)
		resp[i] = (i < req_len ? req[i] : 0) + 1;
	/* May claim more than fits: postrel must clamp it. */
	*resp_len = pc->resp_len ? pc->resp_len : req_len;
	spin_lock(&pc->lock);
	pc->requests++;
	spin_unlock(&pc->lock);
}

static void pcaller_tx_done(struct postrel_mbox *mbox, bool failed)
{
	struct pcaller *pc = (struct pcaller *)mbox;
	unsigned long flags;

	spin_lock_irqsave(&pc->lock, flags);
	pc->tx_done++;
	if (failed)
		pc->tx_failed++;
	spin_unlock_irqrestore(&pc->lock, flags);
}

static void pcaller_tx_response(struct postrel_mbox *mbox, size_t req_len,
				const u8 *req, size_t resp_len, const u8 *resp)
{
	struct pcaller *pc = (struct pcaller *)mbox;
	unsigned long flags;
	bool match = req_len == resp_len;
	size_t i;

	/* The loopback answers a request with its bytes inverted. */
	for (i = 0; match && i < resp_len; i++)
		match = resp[i] == (u8)~req[i];
	spin_lock_irqsave(&pc->lock, flags);
	pc->answers++;
	pc->answer_req_len = req_len;
	pc->answer_req_first = req_len ? req[0] : 0;
	pc->answer_len = resp_len;
	pc->answer_matches = match;
	if (!match)
		pc->mismatches++;
	spin_unlock_irqrestore(&pc->lock, flags);
}

/* Writing N sends an N-byte request whose bytes count up from a new seed. */
static int pcaller_send_set(void *data, u64 val)
{
	struct pcaller *pc = data;
	u8 buf[64];
	size_t i;

	if (val > sizeof(buf))
		return -EINVAL;
	pc->seed += 0x10;
	for (i = 0; i < sizeof(buf); i++)
		buf[i] = pc->seed + i;
	pc->last_send = postrel_send_message(&pc->mbox, buf, val);
	return 0;
}

static int pcaller_send_get(void *data, u64 *val)
{
	*val = ((struct pcaller *)data)->last_send;
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(pcaller_send_fops, pcaller_send_get, pcaller_send_set,
			 "%lld\n");

static int pcaller_complete_get(void *data, u64 *val)
{
	*val = postrel_is_send_complete(&((struct pcaller *)data)->mbox);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(pcaller_complete_fops, pcaller_complete_get, NULL,
			 "%llu\n");

/* Writing 0 takes the request handler away, 1 puts it back. */
static int pcaller_rx_handler_set(void *data, u64 val)
{
	struct pcaller *pc = data;

	WRITE_ONCE(pc->mbox.rx_request, val ? pcaller_rx_request : NULL);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(pcaller_rx_handler_fops, NULL, pcaller_rx_handler_set,
			 "%llu\n");

static int pcaller_stats_show(struct seq_file *s, void *unused)
{
	struct pcaller *pc = s->private;
	unsigned long flags;

	spin_lock_irqsave(&pc->lock, flags);
	seq_printf(s,
		   "tx_done=%u tx_failed=%u answers=%u answer_req_len=%llu answer_req_first=0x%02x answer_len=%llu answer_matches=%d mismatches=%u requests=%u seed=0x%02x\n",
		   pc->tx_done, pc->tx_failed, pc->answers, pc->answer_req_len,
		   pc->answer_req_first, pc->answer_len, pc->answer_matches,
		   pc->mismatches, pc->requests, pc->seed);
	spin_unlock_irqrestore(&pc->lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(pcaller_stats);

static int pcaller_probe(struct platform_device *pdev)
{
	struct pcaller *pc;
	int ret;

	pc = devm_kzalloc(&pdev->dev, sizeof(*pc), GFP_KERNEL);
	if (!pc)
		return -ENOMEM;
	spin_lock_init(&pc->lock);
	pc->mbox.rx_request = pcaller_rx_request;
	pc->mbox.tx_done = pcaller_tx_done;
	pc->mbox.tx_response = pcaller_tx_response;
	ret = postrel_init(&pc->mbox, &pdev->dev);
	if (ret)
		return ret;

	pc->dir = debugfs_create_dir("postrel_caller", NULL);
	debugfs_create_file("send", 0600, pc->dir, pc, &pcaller_send_fops);
	debugfs_create_file("complete", 0400, pc->dir, pc,
			    &pcaller_complete_fops);
	debugfs_create_file("stats", 0400, pc->dir, pc, &pcaller_stats_fops);
	debugfs_create_file("rx_handler", 0200, pc->dir, pc,
			    &pcaller_rx_handler_fops);
	debugfs_create_u32("resp_len", 0600, pc->dir, &pc->resp_len);
	platform_set_drvdata(pdev, pc);
	return 0;
}

static int pcaller_remove(struct platform_device *pdev)
{
	struct pcaller *pc = platform_get_drvdata(pdev);

	debugfs_remove_recursive(pc->dir);
	postrel_free(&pc->mbox);
	return 0;
}

static const struct of_device_id pcaller_of_match[] = {
	{ .compatible = "veltra,postrel-test" }, {}
};
MODULE_DEVICE_TABLE(of, pcaller_of_match);

static struct platform_driver pcaller_driver = {
	.probe = pcaller_probe,
	.remove = pcaller_remove,
	.driver = {
		.name = "postrel_caller",
		.of_match_table = pcaller_of_match,
	},
};
module_platform_driver(pcaller_driver);

MODULE_DESCRIPTION("postrel_caller - test caller of postrel");
MODULE_LICENSE("GPL");
