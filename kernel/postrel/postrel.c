// SPDX-License-Identifier: GPL-2.0
/*
 * Request and response messaging with the co-processor over IPI mailboxes.
 *
 * The "tx" channel carries our requests and the co-processor's answers to
 * them; the "rx" channel carries the co-processor's requests, each answered
 * at once from one of two response buffers so that a handler never writes a
 * buffer the controller may still be reading.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>

#include "postrel.h"

static struct postrel_mbox *tx_client_to_mbox(struct mbox_client *cl)
{
	return container_of(cl, struct postrel_mbox, tx_client);
}

static struct postrel_mbox *rx_client_to_mbox(struct mbox_client *cl)
{
	return container_of(cl, struct postrel_mbox, rx_client);
}

/* controller context: a request from the co-processor arrived */
static void postrel_rx_mbox_callback_rx(struct mbox_client *cl, void *mssg)
{
	struct postrel_mbox *mbox = rx_client_to_mbox(cl);
	struct postrel_msg *msg = mssg;
	struct postrel_msg *resp;
	unsigned long flags;
	size_t req_len;
	u32 i;
	int ret;

	spin_lock_irqsave(&mbox->response_lock, flags);
	if (mbox->responses_outstanding >= 2) {
		spin_unlock_irqrestore(&mbox->response_lock, flags);
		dev_err_ratelimited(mbox->dev,
				    "Error: Response buffer(s) already in use!\n");
		return;
	}
	i = mbox->next_response;
	mbox->responses_outstanding++;
	mbox->next_response = (i + 1) % 2;
	spin_unlock_irqrestore(&mbox->response_lock, flags);

	req_len = min_t(u64, msg->len, POSTREL_MSG_MAX);
	resp = &mbox->responses[i];
	resp->len = 0;
	if (mbox->rx_request)
		mbox->rx_request(mbox, req_len, msg->data, &resp->len,
				 resp->data);
	/* The buffer holds no more than this, whatever the handler said. */
	if (resp->len > POSTREL_MSG_MAX)
		resp->len = POSTREL_MSG_MAX;

	ret = mbox_send_message(mbox->rx_chan, resp);
	if (ret < 0) {
		dev_err_ratelimited(mbox->dev, "mbox_send_message failed: %d\n",
				    ret);
		/* No transmit-done will come for it: free the buffer now. */
		spin_lock_irqsave(&mbox->response_lock, flags);
		if (mbox->responses_outstanding)
			mbox->responses_outstanding--;
		spin_unlock_irqrestore(&mbox->response_lock, flags);
	}
}

/* controller context: a response of ours has been transmitted */
static void postrel_tx_msg_done_rx(struct mbox_client *cl, void *mssg, int r)
{
	struct postrel_mbox *mbox = rx_client_to_mbox(cl);
	unsigned long flags;
	bool corrupted = false;

	spin_lock_irqsave(&mbox->response_lock, flags);
	if (mbox->responses_outstanding)
		mbox->responses_outstanding--;
	else
		corrupted = true;
	spin_unlock_irqrestore(&mbox->response_lock, flags);

	if (corrupted)
		dev_err(mbox->dev, "resp_outstanding corrupted\n");
	if (r)
		dev_err(mbox->dev,
			"[RX client] sending request failed ret=%d\n", r);
}

/* request_lock held: keeps a copy of the request buffer for its answer */
static void postrel_await(struct postrel_mbox *mbox)
{
	struct postrel_awaited *a;

	if (mbox->awaited_count == POSTREL_AWAITED_MAX) {
		/* So many newer requests went out: its answer is not coming. */
		dev_warn_ratelimited(mbox->dev,
				     "no answer came to an old request\n");
		mbox->awaited_first =
			(mbox->awaited_first + 1) % POSTREL_AWAITED_MAX;
		mbox->awaited_count--;
	}
	a = &mbox->awaited[(mbox->awaited_first + mbox->awaited_count) %
			   POSTREL_AWAITED_MAX];
	a->seq = ++mbox->request_seq;
	a->msg = mbox->request;
	mbox->awaited_count++;
}

/*
 * request_lock held: the request in the buffer never reached the
 * co-processor, so no answer will come for it; it is the newest awaited
 * one unless an answer took it already.
 */
static void postrel_forget_request(struct postrel_mbox *mbox)
{
	u32 last = (mbox->awaited_first + mbox->awaited_count - 1) %
		   POSTREL_AWAITED_MAX;

	if (mbox->awaited_count && mbox->awaited[last].seq == mbox->request_seq)
		mbox->awaited_count--;
}

/* controller context: the co-processor's answer to our request arrived */
static void postrel_rx_mbox_callback_tx(struct mbox_client *cl, void *mssg)
{
	struct postrel_mbox *mbox = tx_client_to_mbox(cl);
	struct postrel_msg *msg = mssg;
	struct postrel_msg req = { 0 };
	unsigned long flags;

	/* Taken whether or not anyone listens, to keep the pairs in step. */
	spin_lock_irqsave(&mbox->request_lock, flags);
	if (mbox->awaited_count) {
		req = mbox->awaited[mbox->awaited_first].msg;
		mbox->awaited_first =
			(mbox->awaited_first + 1) % POSTREL_AWAITED_MAX;
		mbox->awaited_count--;
	}
	spin_unlock_irqrestore(&mbox->request_lock, flags);

	if (mbox->tx_response)
		mbox->tx_response(mbox, req.len, req.data,
				  min_t(u64, msg->len, POSTREL_MSG_MAX),
				  msg->data);
}

/* controller context: our request has been transmitted */
static void postrel_tx_msg_done_tx(struct mbox_client *cl, void *mssg, int r)
{
	struct postrel_mbox *mbox = tx_client_to_mbox(cl);
	unsigned long flags;
	bool failed = false;

	spin_lock_irqsave(&mbox->request_lock, flags);
	if (mssg == &mbox->request && r)
		postrel_forget_request(mbox);
	mbox->request_busy = false;
	spin_unlock_irqrestore(&mbox->request_lock, flags);

	if (r) {
		dev_err(mbox->dev,
			"[TX client] sending request failed ret=%d\n", r);
		failed = true;
	} else if (mssg != &mbox->request) {
		dev_err(mbox->dev, "[TX client] unexpected TX_DONE\n");
		failed = true;
	}

	if (mbox->tx_done)
		mbox->tx_done(mbox, failed);
}

static void postrel_fill_client(struct mbox_client *cl, struct device *dev,
				void (*rx)(struct mbox_client *, void *),
				void (*done)(struct mbox_client *, void *, int))
{
	cl->dev = dev;
	cl->tx_block = false;
	cl->tx_tout = 0;
	cl->knows_txdone = false;
	cl->rx_callback = rx;
	cl->tx_prepare = NULL;
	cl->tx_done = done;
}

int postrel_init(struct postrel_mbox *mbox, struct device *dev)
{
	struct mbox_chan *chan;

	mbox->dev = dev;
	mbox->request_busy = false;
	mbox->awaited_first = 0;
	mbox->awaited_count = 0;
	spin_lock_init(&mbox->request_lock);
	mbox->responses_outstanding = 0;
	spin_lock_init(&mbox->response_lock);

	dev_info(dev, "Registering TX mailbox channel as %sblocking\n", "non");
	postrel_fill_client(&mbox->tx_client, dev, postrel_rx_mbox_callback_tx,
			    postrel_tx_msg_done_tx);
	dev_info(dev, "Registering RX mailbox channel as %sblocking\n", "non");
	postrel_fill_client(&mbox->rx_client, dev, postrel_rx_mbox_callback_rx,
			    postrel_tx_msg_done_rx);

	chan = mbox_request_channel_byname(&mbox->rx_client, "rx");
	if (IS_ERR(chan)) {
		dev_err(dev, "mbox_request_channel failed: %ld\n",
			PTR_ERR(chan));
		return -EBUSY;
	}
	mbox->rx_chan = chan;

	chan = mbox_request_channel_byname(&mbox->tx_client, "tx");
	if (IS_ERR(chan)) {
		dev_err(dev, "mbox_request_channel failed: %ld\n",
			PTR_ERR(chan));
		mbox_free_channel(mbox->rx_chan);
		mbox->rx_chan = NULL;
		return -EBUSY;
	}
	mbox->tx_chan = chan;
	return 0;
}
EXPORT_SYMBOL_GPL(postrel_init);

int postrel_send_message(struct postrel_mbox *mbox, const void *data,
			 size_t length)
{
	unsigned long flags;
	size_t n;
	int ret;

	spin_lock_irqsave(&mbox->request_lock, flags);
	if (mbox->request_busy) {
		spin_unlock_irqrestore(&mbox->request_lock, flags);
		dev_info_ratelimited(mbox->dev,
				     "Error: Request buffer already in use!\n");
		return -EBUSY;
	}
	mbox->request_busy = true;
	n = min_t(size_t, length, POSTREL_MSG_MAX);
	mbox->request.len = n;
	memcpy(mbox->request.data, data, n);
	/* Before it leaves: its answer may come before its transmit-done. */
	postrel_await(mbox);
	spin_unlock_irqrestore(&mbox->request_lock, flags);

	ret = mbox_send_message(mbox->tx_chan, &mbox->request);
	if (ret < 0) {
		dev_err_ratelimited(mbox->dev, "mbox_send_message failed: %d\n",
				    ret);
		/* Nothing was queued, so no transmit-done will free it. */
		spin_lock_irqsave(&mbox->request_lock, flags);
		postrel_forget_request(mbox);
		mbox->request_busy = false;
		spin_unlock_irqrestore(&mbox->request_lock, flags);
		return ret;
	}
	return n;
}
EXPORT_SYMBOL_GPL(postrel_send_message);

int postrel_is_send_complete(struct postrel_mbox *mbox)
{
	unsigned long flags;
	bool busy;

	spin_lock_irqsave(&mbox->request_lock, flags);
	busy = mbox->request_busy;
	spin_unlock_irqrestore(&mbox->request_lock, flags);
	return busy ? 0 : 1;
}
EXPORT_SYMBOL_GPL(postrel_is_send_complete);

void postrel_free(struct postrel_mbox *mbox)
{
	mbox_free_channel(mbox->tx_chan);
	mbox_free_channel(mbox->rx_chan);
}
EXPORT_SYMBOL_GPL(postrel_free);

static int __init postrel_module_init(void)
{
	pr_alert("%s blocking=%d\n", __func__, 0);
	return 0;
}

static void __exit postrel_module_exit(void)
{
}

module_init(postrel_module_init);
module_exit(postrel_module_exit);

MODULE_DESCRIPTION("postrel - IPI messaging mailbox");
MODULE_LICENSE("GPL");
