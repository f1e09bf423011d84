// SPDX-License-Identifier: GPL-2.0
/*
 * Races the release of a buffer by its handle, as the co-processor mailbox
 * driver may do at any time, against what user space and devices do with
 * the buffer's descriptor in another thread: CPU-access syncs, mmap, a
 * device's attach (with its map, syncs and detach), or the detach of an
 * attachment made before. Every round imports and exports a fresh buffer;
 * the two threads start together and each waits a little before its call,
 * by steps that sweep the release across every point of the operation.
 * Exits 0 when every round ran, each release succeeded and nothing stays
 * imported; the kernel log is the caller's to check.
 * Usage: dravel_race sync|mmap|attach|detach ROUNDS
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "dravel_test.h"

enum op { OP_SYNC, OP_MMAP, OP_ATTACH, OP_DETACH };

static enum op op;
static int rounds;
static int buf_fd; /* the round's descriptor */
static int round_no, started, released, done; /* accessed atomically */
static int failures;

static void fail(const char *fmt, int round, int value)
{
	if (failures++ < 5) {
		printf(fmt, round, value);
		printf("\n");
	}
}

static int load(int *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static void store(int *p, int v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

/* Waits for *p to reach v; false after 30 s, which only bounds a hang. */
static int wait_for(int *p, int v)
{
	time_t end = time(NULL) + 30;
	unsigned int spins = 0;

	while (load(p) < v) {
		if (++spins % 1024 == 0) {
			sched_yield();
			if (time(NULL) > end)
				return 0;
		}
	}
	return 1;
}

static void spin(int n)
{
	volatile int i;

	for (i = 0; i < n; i++)
		;
}

static int test_call(int dev, unsigned long cmd, struct dravel_test_io *io)
{
	if (ioctl(dev, cmd, io) < 0) {
		perror("dravel_test ioctl");
		exit(2);
	}
	return io->result;
}

/* One use of the descriptor; a released buffer may refuse it. */
static void use(int dev, int fd, int round)
{
	struct dma_buf_sync sync;
	struct dravel_test_io io;
	unsigned char *map;
	int ret;

	switch (op) {
	case OP_SYNC:
		sync.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ;
		if (ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync))
			fail("round %d: sync start failed: errno %d", round,
			     errno);
		sync.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ;
		if (ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync))
			fail("round %d: sync end failed: errno %d", round,
			     errno);
		break;
	case OP_MMAP:
		map = mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, fd, 0);
		if (map == MAP_FAILED) {
			if (errno != EINVAL)
				fail("round %d: mmap failed: errno %d", round,
				     errno);
			break;
		}
		if (map[0] != dravel_test_byte(0) ||
		    map[0xfff] != dravel_test_byte(0xfff))
			fail("round %d: the mapping shows byte 0x%02x", round,
			     map[0]);
		munmap(map, 0x1000);
		break;
	case OP_ATTACH:
		memset(&io, 0, sizeof(io));
		io.result = fd;
		ret = test_call(dev, DRAVEL_TEST_DEVICE_ACCESS, &io);
		if (ret && ret != -ENOENT)
			fail("round %d: device access gave %d", round, ret);
		break;
	case OP_DETACH:
		memset(&io, 0, sizeof(io));
		ret = test_call(dev, DRAVEL_TEST_DETACH, &io);
		if (ret)
			fail("round %d: detach gave %d", round, ret);
		break;
	}
}

static void *user_side(void *unused)
{
	struct dravel_test_io io;
	int dev, r, fd;

	(void)unused;
	dev = open("/dev/dravel_test", O_RDWR);
	if (dev < 0) {
		perror("/dev/dravel_test");
		exit(2);
	}
	for (r = 1; r <= rounds; r++) {
		if (!wait_for(&round_no, r)) {
			fail("round %d: the releasing side stopped (%d)", r, 0);
			break;
		}
		fd = buf_fd;
		if (op == OP_DETACH) {
			memset(&io, 0, sizeof(io));
			io.result = fd;
			if (test_call(dev, DRAVEL_TEST_ATTACH, &io))
				fail("round %d: attach gave %d", r, io.result);
		}
		store(&started, r);
		if (op == OP_DETACH) {
			/* Both sides wait a little, each by its own step. */
			spin(r / 64 % 32 * 64);
			use(dev, fd, r);
		} else {
			/* Keep using it until the release is past, then once more. */
			while (load(&released) < r)
				use(dev, fd, r);
			use(dev, fd, r);
		}
		store(&done, r);
	}
	close(dev);
	return NULL;
}

int main(int argc, char **argv)
{
	static const char *const names[] = { "sync", "mmap", "attach",
					     "detach" };
	struct dravel_test_io io, st;
	unsigned int releases;
	pthread_t user;
	int dev, r, i;

	if (argc != 3)
		return 2;
	for (i = 0; i < 4 && strcmp(argv[1], names[i]); i++)
		;
	if (i == 4)
		return 2;
	op = i;
	rounds = atoi(argv[2]);

	dev = open("/dev/dravel_test", O_RDWR);
	if (dev < 0) {
		perror("/dev/dravel_test");
		return 2;
	}
	memset(&st, 0, sizeof(st));
	test_call(dev, DRAVEL_TEST_STATS, &st);
	releases = st.releases;
	if (pthread_create(&user, NULL, user_side, NULL))
		return 2;

	for (r = 1; r <= rounds; r++) {
		memset(&io, 0, sizeof(io));
		io.size = 0x1000;
		if (test_call(dev, DRAVEL_TEST_IMPORT, &io)) {
			fail("round %d: import gave %d", r, io.result);
			break;
		}
		buf_fd = test_call(dev, DRAVEL_TEST_GET_FD, &io);
		if (buf_fd < 0) {
			fail("round %d: get fd gave %d", r, buf_fd);
			break;
		}
		store(&round_no, r);
		if (!wait_for(&started, r)) {
			fail("round %d: the using side stopped (%d)", r, 0);
			break;
		}
		spin(r % 64 * 32);
		if (test_call(dev, DRAVEL_TEST_RELEASE, &io))
			fail("round %d: release by handle gave %d", r,
			     io.result);
		store(&released, r);
		if (!wait_for(&done, r)) {
			fail("round %d: the using side stopped (%d)", r, 0);
			break;
		}
		close(buf_fd);
	}
	if (r > rounds)
		pthread_join(user, NULL);

	memset(&st, 0, sizeof(st));
	test_call(dev, DRAVEL_TEST_STATS, &st);
	if (st.buffers || st.releases != releases)
		fail("after %d rounds: buffers left %d", r - 1, st.buffers);
	if (failures)
		printf("%s against release by handle: %d failures in %d rounds\n",
		       names[op], failures, r - 1);
	return failures ? 1 : 0;
}
