/*
 * Tests the heap lookup and the buffer allocation without needing a real DMA heap. Lookups run in
 * a child with its own /dev, where each kind of node can be put at the heap's path, and the
 * outcome comes back as an exit code. Allocation is driven with paths that fail and with a
 * character device that knows no heap request, and open descriptors are counted before and after
 * to catch leaks.
 */
#include "common/dmabuf_heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-heap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/open_fd_count_test_util.h"
#include "common/private_dev_test_util.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

// What stands at /dev/dma_heap/codec_output in the child's private /dev.
enum class HeapNode { None, RegularFile, CharDevice, NoHeapDirectory };

// The lookup's result in the child, folded into an exit code: 0 for the
// expected device path, otherwise 100 + the status.
int lookUpWith(HeapNode node)
{
    return runWithPrivateDev([node] {
        // Codes from 252 up stand apart from the lookup's own results: 254 and 253 mark a setup
        // step that failed, 252 a device found under another path.
        if (node != HeapNode::NoHeapDirectory && mkdir("/dev/dma_heap", 0755) != 0)
            return 254;
        if (node == HeapNode::RegularFile)
            close(open("/dev/dma_heap/codec_output", O_CREAT | O_WRONLY, 0644));
        // The lookup examines only the type of the node and sends it no request, so a character
        // device that is no heap is enough here.
        if (node == HeapNode::CharDevice && mknod("/dev/dma_heap/codec_output", S_IFCHR | 0600, makedev(1, 3)) != 0)
            return 253;
        const DmabufHeapResult result = findDmabufHeap("codec_output");
        if (const auto* path = std::get_if<std::filesystem::path>(&result))
            return *path == "/dev/dma_heap/codec_output" ? 0 : 252;
        return 100 + static_cast<int>(std::get<StatusT>(result));
    });
}

TEST(FindDmabufHeap, NamesOnlyACharacterDevice)
{
    struct Case {
        HeapNode node;
        int expected;
    };
    const Case cases[] = {
        {HeapNode::NoHeapDirectory, 100 + STATUS_NOT_FOUND},
        {HeapNode::None, 100 + STATUS_NOT_FOUND},
        {HeapNode::RegularFile, 100 + STATUS_NOT_FOUND},
        {HeapNode::CharDevice, 0},
    };
    for (const Case& c : cases) {
        const int result = lookUpWith(c.node);
        // A negative result means that the child could not get its private /dev, which holds for
        // the remaining cases too, so the whole test is skipped.
        if (result < 0)
            GTEST_SKIP() << "no private mount namespace on this machine";
        if (result == 253)
            continue; // device nodes not allowed here (unprivileged namespace)
        EXPECT_EQ(result, c.expected) << "node kind " << static_cast<int>(c.node);
    }
}

static_assert(DMA_HEAP_IOCTL_ALLOC == 0xC0184800, "the kernel's allocation request");

TEST(AllocateDmaHeap, AccessSelectsTheBufferDescriptorFlags)
{
    struct Case {
        int access;
        uint32_t flags;
    };
    // Accesses 1 to 3 map to the open mode one lower, so 2 gives 1, O_WRONLY. The second row holds
    // values just outside that range and a negative one, which fall back to read-write.
    const Case cases[] = {
        {1, O_RDONLY | O_CLOEXEC}, {2, O_WRONLY | O_CLOEXEC}, {3, O_RDWR | O_CLOEXEC},
        {0, O_RDWR | O_CLOEXEC},   {4, O_RDWR | O_CLOEXEC},   {-1, O_RDWR | O_CLOEXEC},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dmaHeapFdFlags(c.access), c.flags) << "access " << c.access;
}

TEST(AllocateDmaHeap, FailuresAreLoggedAndLeaveNoDescriptor)
{
    const Testing::TempDirectory directory("dmabuf-heap");
    const std::string regularFile = directory.path() + "/codec_output";
    close(open(regularFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    struct Case {
        const char* label;
        std::string path;
        const char* log;
    };
    // The two cases stop at different steps. The empty path fails in open, before any request. The
    // regular file opens but refuses the request, and since it is not a character device the
    // shared-memory fallback must not hide the failure.
    const Case cases[] = {
        {"empty path fails to open", "", "Failed to open : No such file or directory"},
        {"a regular file is no heap", regularFile, "DMABuf allocation of size 4096 failed: ret = -1"},
    };
    for (const Case& c : cases) {
        // Taken after the file was created and closed, so a difference at the end can only come
        // from the allocation.
        const int before = openFdCount();
        std::pair<Fd, bool> result;
        const std::string log = Testing::captureLog([&] { result = allocateDmaHeap(c.path, 4096, 3); });
        EXPECT_FALSE(result.second) << c.label;
        EXPECT_FALSE(result.first.valid()) << c.label;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
        EXPECT_EQ(openFdCount(), before) << c.label << ": the heap device stays open";
    }
}

// A device that answers no heap request (the stand-in at the heap's path on
// a machine without heaps) gives shared memory of the asked size, which maps
// read-write and whose size a holder cannot change under its peers.
TEST(AllocateDmaHeap, ADeviceWithoutHeapsGivesSealedSharedMemory)
{
    const int before = openFdCount();
    // 1 and 1000007 are not multiples of a page, so rounding the length up would show in the size
    // check.
    for (const size_t length : {size_t(1), size_t(4096), size_t(1000007)}) {
        // /dev/null opens read-write and refuses the heap request with ENOTTY, which together with
        // its node type selects the fallback.
        std::pair<Fd, bool> result = allocateDmaHeap("/dev/null", length, 3);
        ASSERT_TRUE(result.second) << length;
        struct stat status { };
        ASSERT_EQ(fstat(result.first.get(), &status), 0);
        EXPECT_EQ(static_cast<size_t>(status.st_size), length);
        void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, result.first.get(), 0);
        ASSERT_NE(mapping, MAP_FAILED) << length;
        // Touching the last byte shows that the mapping covers the full length; reading it back
        // through the descriptor after the refused resizes shows that the memory is shared and
        // unchanged.
        static_cast<uint8_t*>(mapping)[length - 1] = 0x5a;
        munmap(mapping, length);
        EXPECT_NE(ftruncate(result.first.get(), 0), 0) << "shrinking a sealed buffer";
        EXPECT_NE(ftruncate(result.first.get(), static_cast<off_t>(length) + 4096), 0) << "growing it";
        uint8_t last = 0;
        EXPECT_EQ(pread(result.first.get(), &last, 1, static_cast<off_t>(length) - 1), 1);
        EXPECT_EQ(last, 0x5a);
    }
    // Each pass destroys its result, so the buffers as well as the device must be closed by now.
    EXPECT_EQ(openFdCount(), before) << "the device stays open";
}

} // namespace
