/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Request and response messaging with the co-processor over a pair of IPI
 * mailbox channels. The co-processor mailbox driver allocates and zero-fills
 * a struct postrel_mbox, sets its handlers and calls postrel_init(); the
 * field order is shared with that driver.
 */
#ifndef _POSTREL_H
#define _POSTREL_H

#include <linux/device.h>
#include <linux/mailbox_client.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#define POSTREL_MSG_MAX 32
/* Requests kept for their answers; a request passed by this many is dropped. */
#define POSTREL_AWAITED_MAX 8

/* The ZynqMP IPI controller's message: a byte count, then the bytes. */
struct postrel_msg {
	u64 len;
	u8 data[POSTREL_MSG_MAX];
};

/* A request as it was sent, kept until its answer arrives. */
struct postrel_awaited {
	u32 seq;
	struct postrel_msg msg;
};

struct postrel_mbox {
	void (*rx_request)(struct postrel_mbox *mbox, size_t req_len,
			   const u8 *req, u64 *resp_len, u8 *resp);
	void (*tx_done)(struct postrel_mbox *mbox, bool failed);
	void (*tx_response)(struct postrel_mbox *mbox, size_t req_len,
			    const u8 *req, size_t resp_len, const u8 *resp);
	struct device *dev;
	struct mbox_client tx_client;
	struct mbox_client rx_client;
	struct mbox_chan *tx_chan;
	struct mbox_chan *rx_chan;
	struct postrel_msg request;
	bool request_busy;
	spinlock_t request_lock; /* guards request_busy and the awaited ring */
	struct postrel_msg responses[2];
	u32 next_response;
	u32 responses_outstanding;
	/* guards next_response and responses_outstanding */
	spinlock_t response_lock;
	/*
	 * The requests sent and not yet answered, oldest first, each copied
	 * when it is sent: its answer may arrive before its transmit-done,
	 * or after a newer request has reused the request buffer. Answers
	 * come in the order of their requests, so each takes the oldest.
	 */
	struct postrel_awaited awaited[POSTREL_AWAITED_MAX];
	u32 awaited_first;
	u32 awaited_count;
	u32 request_seq; /* of the request in the buffer */
};

int postrel_init(struct postrel_mbox *mbox, struct device *dev);
int postrel_send_message(struct postrel_mbox *mbox, const void *data,
			 size_t length);
int postrel_is_send_complete(struct postrel_mbox *mbox);
void postrel_free(struct postrel_mbox *mbox);

#endif /* _POSTREL_H */
