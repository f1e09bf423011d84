// SPDX-License-Identifier: GPL-2.0
/*
 * Guest checks of dravel through its test caller: handles, descriptors,
 * mappings at an offset, the release callback and reference leaks.
 * Prints one PASS or FAIL line per check.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "dravel_test.h"
#include "check.h"

// Drives the dravel test device from user space and judges the exporter by ioctl results, mapped
// bytes, the kernel log and two counters: releases so far and buffers still imported. The checks
// share the open device in dev, and small wrappers fill a struct dravel_test_io, send it through
// call() and hand back the answer. The order in main() matters: the first check expects handle 1,
// and several later ones expect a buffer count of exactly 0 or 1, so a check has to give up what
// it imported before the next begins.
static int dev;
static struct dravel_test_io call(unsigned long cmd, struct dravel_test_io io)
{
	// A failed ioctl ends the program with status 2, while dravel's own verdict travels in
	// io.result for the caller to judge. A check that expects the ioctl itself to fail must not
	// come through here.
	if (ioctl(dev, cmd, &io) < 0) {
		perror("ioctl");
		exit(2);
	}
	return io;
}

static struct dravel_test_io import(unsigned int offset, unsigned int size)
{
	return call(DRAVEL_TEST_IMPORT,
		    (struct dravel_test_io){ .offset = offset, .size = size });
}

static int get_fd(unsigned int handle)
{
	return call(DRAVEL_TEST_GET_FD,
		    (struct dravel_test_io){ .handle = handle })
		.result;
}

static int handle_call(unsigned long cmd, unsigned int handle)
{
	return call(cmd, (struct dravel_test_io){ .handle = handle }).result;
}

static struct dravel_test_io stats(void)
{
	return call(DRAVEL_TEST_STATS, (struct dravel_test_io){ 0 });
}

static int device_access(int fd)
{
	return call(DRAVEL_TEST_DEVICE_ACCESS,
		    (struct dravel_test_io){ .result = fd })
		.result;
}

static long bufinfo_objects(void)
{
	FILE *f = fopen("/sys/kernel/debug/dma_buf/bufinfo", "r");
	char line[512];
	long n = -1;

	// A line that doesn't match leaves n alone, so it stays -1 until the summary line is met;
	// "Total 3 objects" would give 3.
	while (f && fgets(line, sizeof(line), f))
		sscanf(line, "Total %ld objects", &n);
	if (f)
		fclose(f);
	return n;
}

static long slab_objects(void)
{
	FILE *f = fopen("/proc/slabinfo", "r");
	char line[512], name[128];
	long total = 0, active;

	// The second column is a cache's active objects; the header lines have no number there and are
	// skipped.
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%127s %ld", name, &active) == 2 &&
		    name[0] != '#')
			total += active;
	if (f)
		fclose(f);
	return total;
}

// The from argument is an offset in the backing memory, not in the mapping. The pattern mixes in
// the offset's high byte, so a mapping off by one page is caught: byte 0 is 0x5a, byte 0x1000 is
// 0x4a.
static int bytes_match(const unsigned char *p, unsigned int from,
		       unsigned int n)
{
	unsigned int i;

	for (i = 0; i < n; i++)
		if (p[i] != dravel_test_byte(from + i))
			return 0;
	return 1;
}

static void check_first_handle(void)
{
	struct dravel_test_io io = import(0, 0x1000);

	report("the first import gives handle 1",
	       io.result == 0 && io.handle == 1, "result %d handle %u",
	       io.result, io.handle);
	handle_call(DRAVEL_TEST_RELEASE, io.handle);
}

static void check_export_and_map(void)
{
	struct dravel_test_io io = import(0x800, 0x1000), st;
	unsigned char *map, *second;
	unsigned int h = io.handle;
	off_t size;
	int fd, ok;

	fd = get_fd(h);
	if (!report("get fd of an imported handle", fd >= 0, "fd %d", fd))
		return;
	// The range runs from 0x800 to 0x17ff and so touches two pages: 0x2000 bytes, though only
	// 0x1000 were imported.
	size = lseek(fd, 0, SEEK_END);
	report("an export covers every page the range touches", size == 0x2000,
	       "size 0x%lx", (long)size);
	map = mmap(NULL, 0x2000, PROT_READ, MAP_SHARED, fd, 0);
	ok = map != MAP_FAILED && bytes_match(map + 0x800, 0x800, 0x1000);
	report("a mapping sees the range at its offset in the page", ok,
	       "mmap %p", map);
	// The file offset counts from the start of the first page, so this shows backing bytes 0x1000
	// to 0x1fff, going past the end of the import at 0x17ff.
	second = mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, fd, 0x1000);
	ok = second != MAP_FAILED && bytes_match(second, 0x1000, 0x1000);
	report("a mapping at a page offset starts there", ok, "mmap %p",
	       second);
	report("a device attaches, maps and syncs", device_access(fd) == 0,
	       "failed");
	report("the private value is stored and read back",
	       call(DRAVEL_TEST_SET_PRIV,
		    (struct dravel_test_io){ .handle = h,
					     .value = 0x1122334455667788ULL })
				       .result == 0 &&
		       call(DRAVEL_TEST_GET_PRIV,
			    (struct dravel_test_io){ .handle = h })
				       .value == 0x1122334455667788ULL,
	       "mismatch");

	// Taken while the descriptor and the mappings still hold the buffer. A mapping keeps its file
	// open after close(), so the callback is due only after the last munmap().
	st = stats();
	close(fd);
	if (map != MAP_FAILED)
		munmap(map, 0x2000);
	if (second != MAP_FAILED)
		munmap(second, 0x1000);
	io = stats();
	// The callback reports the size as imported, not rounded to pages, and an address that keeps
	// the 0x800 offset in its page.
	report("the release callback runs once when the last user goes",
	       io.releases == st.releases + 1 && io.handle == h &&
		       io.size == 0x1000 && io.value == 0x1122334455667788ULL &&
		       (io.address & 0xfff) == 0x800,
	       "releases %u->%u handle %u size 0x%x value 0x%llx address 0x%llx",
	       st.releases, io.releases, io.handle, io.size,
	       (unsigned long long)io.value, (unsigned long long)io.address);
	klog_clear();
	// The lookup stands left of && so that its log line exists before the count.
	report("a released handle is gone",
	       get_fd(h) == -1 &&
		       klog_count("dravel_get_fd: Can't find handle") == 1,
	       "still found");
}

static void check_refusals(void)
{
	klog_clear();
	report("handle 0 is refused without a log line",
	       get_fd(0) == -1 && klog_count("Can't find handle") == 0, "");
	report("an unknown handle is refused with its line",
	       get_fd(0x7b) == -1 &&
		       klog_count("dravel_get_fd: Can't find handle 7b") == 1,
	       "");
	report("set_priv on an unknown handle gives -ENODEV",
	       call(DRAVEL_TEST_SET_PRIV,
		    (struct dravel_test_io){ .handle = 0x7b, .value = 1 })
			       .result == -ENODEV,
	       "");
	report("release of an unknown handle gives -EINVAL",
	       handle_call(DRAVEL_TEST_RELEASE, 0x7b) == -EINVAL, "");
}

static void check_two_exports(void)
{
	struct dravel_test_io io = import(0, 0x1000);
	unsigned int before = stats().releases;
	// Both descriptors come from one handle; b is the later export and the one whose close
	// releases the buffer.
	int a = get_fd(io.handle), b = get_fd(io.handle);

	report("an export replaced by a later one refuses attachments",
	       device_access(a) < 0 && device_access(b) == 0, "");
	close(a);
	report("closing the replaced export calls nothing",
	       stats().releases == before && stats().buffers == 1,
	       "releases %u", stats().releases);
	close(b);
	report("closing the latest export releases the buffer",
	       stats().releases == before + 1 && stats().buffers == 0,
	       "releases %u buffers %u", stats().releases, stats().buffers);
}

static void check_release_by_handle(void)
{
	struct dravel_test_io io = import(0, 0x1000);
	unsigned int before = stats().releases;
	void *map;
	int fd;

	report("a never-exported buffer is released at once",
	       handle_call(DRAVEL_TEST_RELEASE, io.handle) == 0 &&
		       get_fd(io.handle) == -1 && stats().buffers == 0,
	       "");

	io = import(0, 0x1000);
	fd = get_fd(io.handle);
	report("an exported buffer is released by handle",
	       handle_call(DRAVEL_TEST_RELEASE, io.handle) == 0, "");
	klog_clear();
	map = mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, fd, 0);
	// errno is compared before klog_count() runs, as its popen() could overwrite it.
	report("its descriptor stays valid but maps nothing",
	       map == MAP_FAILED && errno == EINVAL &&
		       klog_count(
			       "Failed to find buffer from dmabuf for mmap") ==
			       1,
	       "mmap %p", map);
	close(fd);
	// The count in before was read ahead of both releases by handle, so equality shows that
	// neither they nor this close ran the callback.
	report("closing it calls no release", stats().releases == before,
	       "releases %u", stats().releases);
}

static void check_no_descriptor_left(void)
{
	struct dravel_test_io io = import(0, 0x1000);
	unsigned int before = stats().releases;
	struct rlimit old, none;
	int fd;

	getrlimit(RLIMIT_NOFILE, &old);
	none = old;
	// A soft limit of 0 makes a new descriptor fail with EMFILE while dev, already open, keeps
	// working. The hard limit stays, so the old value can be restored.
	none.rlim_cur = 0;
	setrlimit(RLIMIT_NOFILE, &none);
	fd = get_fd(io.handle);
	setrlimit(RLIMIT_NOFILE, &old);
	report("a descriptor that cannot be had is refused and calls nothing",
	       fd == -EMFILE && stats().releases == before &&
		       stats().buffers == 1,
	       "fd %d releases %u buffers %u", fd, stats().releases - before,
	       stats().buffers);
	fd = get_fd(io.handle);
	report("the buffer stays imported for the next export", fd >= 0,
	       "fd %d", fd);
	// Releases the buffer, which brings the count back to the 0 that the next check expects.
	close(fd);
}

static void check_import_lengths(void)
{
	struct dravel_test_io io = { .offset = 0x800,
				     .size = DRAVEL_TEST_BYTES };
	// Called directly, because call() would exit on the expected failure. 0x800 + 0x4000 = 0x4800
	// passes the end of the 0x4000-byte backing.
	int ret = ioctl(dev, DRAVEL_TEST_IMPORT, &io);

	report("the test caller imports nothing beyond its own memory",
	       ret < 0 && errno == EINVAL, "ret %d", ret);
	// 0x800 + 0xfffff800 is 0x100000000, which would become 0 in 32 bits.
	io = call(DRAVEL_TEST_IMPORT_WRAP, (struct dravel_test_io){ 0 });
	report("an import whose length does not fit in 32 bits is refused",
	       io.result == -EINVAL && stats().buffers == 0, "result %d",
	       io.result);
}

static void check_wrap(void)
{
	struct dravel_test_io io;

	// Adding 1 to 0xffffffff gives 0 in 32 bits, and 0 is a handle dravel refuses, so the next
	// import has to get 1.
	call(DRAVEL_TEST_SET_LAST,
	     (struct dravel_test_io){ .handle = 0xffffffff });
	io = import(0, 0x100);
	report("after handle 4294967295 comes 1", io.handle == 1, "handle %u",
	       io.handle);
	handle_call(DRAVEL_TEST_RELEASE, io.handle);
}

static void check_no_leak(void)
{
	long bufs = bufinfo_objects(), slab = slab_objects(), grown = 0;
	unsigned int before = stats().releases;
	int i, tries;

	for (i = 0; i < 1000; i++) {
		struct dravel_test_io io = import(0x10, 0x2000);
		int fd = get_fd(io.handle);

		// Leaving early keeps i below 1000, which fails the first report after the loop.
		if (io.result || fd < 0)
			break;
		close(fd);
	}
	/* Closed files are freed after an RCU grace period. */
	for (tries = 0; tries < 10; tries++) {
		sleep(1);
		grown = slab_objects() - slab;
		// One object leaked per round would add about 1000, so smaller growth is accepted as other
		// activity in the system. The count gets up to ten one-second waits to fall that far.
		if (grown < 1000)
			break;
	}
	report("1000 import and close rounds run", i == 1000, "stopped at %d",
	       i);
	report("every round released once and nothing stays imported",
	       stats().releases == before + 1000 && stats().buffers == 0,
	       "releases %u buffers %u", stats().releases - before,
	       stats().buffers);
	report("no DMA buffer outlives its descriptor",
	       bufinfo_objects() == bufs, "objects %ld -> %ld", bufs,
	       bufinfo_objects());
	report("the slab holds no object per round", grown < 1000,
	       "grew by %ld objects", grown);
}

int main(void)
{
	check_module = "dravel";
	dev = open("/dev/dravel_test", O_RDWR);
	if (dev < 0) {
		perror("/dev/dravel_test");
		return 2;
	}
	check_first_handle();
	check_export_and_map();
	check_refusals();
	check_two_exports();
	check_release_by_handle();
	check_no_descriptor_left();
	check_import_lengths();
	check_wrap();
	check_no_leak();
	return check_failed;
}
