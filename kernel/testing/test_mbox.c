// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only loopback mailbox controller standing in for the IPI mailbox and
 * the co-processor behind it. Channel 0 carries requests from Linux and
 * answers each one with its bytes inverted; channel 1 carries requests from
 * the "co-processor", injected through debugfs, and records the responses.
 * Transmit-done is reported by the controller from a work item, and can be
 * held back, failed, or the channel's queue jammed to force each failure.
 * The answer to a request follows its transmit-done, or comes first with
 * answer_first set, as from a controller that reads the answer while it
 * polls for the acknowledge.
 */
#include <linux/debugfs.h>
#include <linux/mailbox_controller.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include "postrel/postrel.h"

static bool answer_first;
module_param(answer_first, bool, 0644);
MODULE_PARM_DESC(answer_first, "deliver an answer before its transmit-done");

struct tmb_chan {
	struct mbox_chan *chan;
	struct work_struct done_work;
	struct work_struct answer_work;
	spinlock_t lock; /* guards everything below */
	struct postrel_msg *active;
	struct postrel_msg last;
	struct postrel_msg answer;
	bool answer_pending;
	u32 sent;
	bool hold;
	bool defer_answer;
	u32 fail_next;
	unsigned int saved_count;
	bool jammed;
};

struct tmb {
	struct mbox_controller ctrl;
	struct mbox_chan chans[2];
	struct tmb_chan ch[2];
	struct postrel_msg injected[4];
	struct postrel_msg foreign;
	unsigned int next_injected;
	struct dentry *dir;
};

static void tmb_deliver_answer(struct tmb_chan *ch)
{
	struct postrel_msg answer;
	unsigned long flags;
	bool pending;

	spin_lock_irqsave(&ch->lock, flags);
	pending = ch->answer_pending;
	answer = ch->answer;
	ch->answer_pending = false;
	spin_unlock_irqrestore(&ch->lock, flags);
	if (pending)
		mbox_chan_received_data(ch->chan, &answer);
}

static void tmb_done_work(struct work_struct *work)
{
	struct tmb_chan *ch = container_of(work, struct tmb_chan, done_work);
	struct tmb *tmb = ch->chan->con_priv;
	struct postrel_msg *msg;
	unsigned long flags;
	bool answer_now;
	int result;
	u64 i;

	spin_lock_irqsave(&ch->lock, flags);
	msg = ch->active;
	if (!msg || ch->hold) {
		spin_unlock_irqrestore(&ch->lock, flags);
		return;
	}
	ch->active = NULL;
	result = ch->fail_next ? -(int)ch->fail_next : 0;
	ch->fail_next = 0;
	if (ch == &tmb->ch[0] && !result) {
		ch->answer.len = min_t(u64, msg->len, POSTREL_MSG_MAX);
		for (i = 0; i < ch->answer.len; i++)
			ch->answer.data[i] = ~msg->data[i];
		ch->answer_pending = true;
	}
	answer_now = !ch->defer_answer;
	spin_unlock_irqrestore(&ch->lock, flags);

	if (answer_now && READ_ONCE(answer_first))
		tmb_deliver_answer(ch);
	mbox_chan_txdone(ch->chan, result);
	if (answer_now)
		tmb_deliver_answer(ch);
}

static void tmb_answer_work(struct work_struct *work)
{
	tmb_deliver_answer(container_of(work, struct tmb_chan, answer_work));
}

static int tmb_send_data(struct mbox_chan *chan, void *data)
{
	struct tmb *tmb = chan->con_priv;
	struct tmb_chan *ch = &tmb->ch[chan - tmb->chans];
	struct postrel_msg *msg = data;
	unsigned long flags;

	spin_lock_irqsave(&ch->lock, flags);
	ch->active = msg;
	ch->last = *msg;
	ch->sent++;
	spin_unlock_irqrestore(&ch->lock, flags);
	/* Completion must not run under the framework's channel lock. */
	schedule_work(&ch->done_work);
	return 0;
}

static int tmb_startup(struct mbox_chan *chan)
{
	return 0;
}

static void tmb_shutdown(struct mbox_chan *chan)
{
}

static const struct mbox_chan_ops tmb_ops = {
	.send_data = tmb_send_data,
	.startup = tmb_startup,
	.shutdown = tmb_shutdown,
};

/* Writing N releases a held transmit-done on channel N. */
static int tmb_release_set(void *data, u64 val)
{
	struct tmb *tmb = data;

	if (val > 1)
		return -EINVAL;
	tmb->ch[val].hold = false;
	schedule_work(&tmb->ch[val].done_work);
	flush_work(&tmb->ch[val].done_work);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(tmb_release_fops, NULL, tmb_release_set, "%llu\n");

/* Writing anything delivers a deferred answer on channel 0. */
static int tmb_answer_set(void *data, u64 val)
{
	struct tmb *tmb = data;

	schedule_work(&tmb->ch[0].answer_work);
	flush_work(&tmb->ch[0].answer_work);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(tmb_answer_fops, NULL, tmb_answer_set, "%llu\n");

/* Writing N injects an N-byte request from the co-processor on channel 1. */
static int tmb_inject_set(void *data, u64 val)
{
	struct tmb *tmb = data;
	struct postrel_msg *msg;
	u64 i;

	msg = &tmb->injected[tmb->next_injected++ % ARRAY_SIZE(tmb->injected)];
	msg->len = val;
	for (i = 0; i < POSTREL_MSG_MAX; i++)
		msg->data[i] = 0x40 + i;
	mbox_chan_received_data(tmb->ch[1].chan, msg);
	flush_work(&tmb->ch[1].done_work);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(tmb_inject_fops, NULL, tmb_inject_set, "%llu\n");

/*
 * Writing anything sends a message that is not postrel's on channel 0, as
 * another user of the channel would; its transmit-done reaches postrel.
 */
static int tmb_foreign_set(void *data, u64 val)
{
	struct tmb *tmb = data;
	int ret;

	tmb->foreign.len = 1;
	ret = mbox_send_message(tmb->ch[0].chan, &tmb->foreign);
	flush_work(&tmb->ch[0].done_work);
	return ret < 0 ? ret : 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(tmb_foreign_fops, NULL, tmb_foreign_set, "%llu\n");

/*
 * Jamming fills a channel's software queue as far as the framework is
 * concerned, so the next send on it fails at once as it does when the queue
 * is really full; writing 0 restores it.
 */
static int tmb_jam_set(void *data, u64 val)
{
	struct tmb_chan *ch = data;
	unsigned long flags;

	spin_lock_irqsave(&ch->chan->lock, flags);
	if (val && !ch->jammed) {
		ch->saved_count = ch->chan->msg_count;
		ch->chan->msg_count = MBOX_TX_QUEUE_LEN;
		ch->jammed = true;
	} else if (!val && ch->jammed) {
		ch->chan->msg_count = ch->saved_count;
		ch->jammed = false;
	}
	spin_unlock_irqrestore(&ch->chan->lock, flags);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(tmb_jam_fops, NULL, tmb_jam_set, "%llu\n");

static int tmb_state_show(struct seq_file *s, void *unused)
{
	struct tmb *tmb = s->private;
	unsigned long flags;
	int i;

	for (i = 0; i < 2; i++) {
		struct tmb_chan *ch = &tmb->ch[i];
		struct postrel_msg last;
		u32 sent;

		spin_lock_irqsave(&ch->lock, flags);
		last = ch->last;
		sent = ch->sent;
		spin_unlock_irqrestore(&ch->lock, flags);
		seq_printf(s, "chan%d sent=%u len=%llu data=%*phN\n", i, sent,
			   last.len, (int)min_t(u64, last.len, POSTREL_MSG_MAX),
			   last.data);
	}
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tmb_state);

static int tmb_probe(struct platform_device *pdev)
{
	struct tmb *tmb;
	int i, ret;

	tmb = devm_kzalloc(&pdev->dev, sizeof(*tmb), GFP_KERNEL);
	if (!tmb)
		return -ENOMEM;
	for (i = 0; i < 2; i++) {
		tmb->chans[i].con_priv = tmb;
		tmb->ch[i].chan = &tmb->chans[i];
		spin_lock_init(&tmb->ch[i].lock);
		INIT_WORK(&tmb->ch[i].done_work, tmb_done_work);
		INIT_WORK(&tmb->ch[i].answer_work, tmb_answer_work);
	}
	tmb->ctrl.dev = &pdev->dev;
	tmb->ctrl.ops = &tmb_ops;
	tmb->ctrl.chans = tmb->chans;
	tmb->ctrl.num_chans = 2;
	tmb->ctrl.txdone_irq = true;
	ret = devm_mbox_controller_register(&pdev->dev, &tmb->ctrl);
	if (ret)
		return ret;

	tmb->dir = debugfs_create_dir("veltra_test_mbox", NULL);
	debugfs_create_bool("hold0", 0600, tmb->dir, &tmb->ch[0].hold);
	debugfs_create_bool("hold1", 0600, tmb->dir, &tmb->ch[1].hold);
	debugfs_create_bool("defer_answer", 0600, tmb->dir,
			    &tmb->ch[0].defer_answer);
	debugfs_create_u32("fail_next0", 0600, tmb->dir, &tmb->ch[0].fail_next);
	debugfs_create_u32("fail_next1", 0600, tmb->dir, &tmb->ch[1].fail_next);
	debugfs_create_file("release", 0200, tmb->dir, tmb, &tmb_release_fops);
	debugfs_create_file("answer", 0200, tmb->dir, tmb, &tmb_answer_fops);
	debugfs_create_file("inject", 0200, tmb->dir, tmb, &tmb_inject_fops);
	debugfs_create_file("foreign", 0200, tmb->dir, tmb, &tmb_foreign_fops);
	debugfs_create_file("jam0", 0200, tmb->dir, &tmb->ch[0], &tmb_jam_fops);
	debugfs_create_file("jam1", 0200, tmb->dir, &tmb->ch[1], &tmb_jam_fops);
	debugfs_create_file("state", 0400, tmb->dir, tmb, &tmb_state_fops);
	platform_set_drvdata(pdev, tmb);
	return 0;
}

static int tmb_remove(struct platform_device *pdev)
{
	struct tmb *tmb = platform_get_drvdata(pdev);
	int i;

	debugfs_remove_recursive(tmb->dir);
	for (i = 0; i < 2; i++) {
		cancel_work_sync(&tmb->ch[i].done_work);
		cancel_work_sync(&tmb->ch[i].answer_work);
	}
	return 0;
}

static const struct of_device_id tmb_of_match[] = {
	{ .compatible = "veltra,test-mbox" }, {}
};
MODULE_DEVICE_TABLE(of, tmb_of_match);

static struct platform_driver tmb_driver = {
	.probe = tmb_probe,
	.remove = tmb_remove,
	.driver = {
		.name = "veltra_test_mbox",
		.of_match_table = tmb_of_match,
	},
};
module_platform_driver(tmb_driver);

MODULE_DESCRIPTION("veltra_test_mbox - loopback mailbox controller for tests");
MODULE_LICENSE("GPL");
