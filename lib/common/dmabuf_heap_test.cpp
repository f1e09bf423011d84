#include "common/dmabuf_heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/private_dev_test_util.h"

namespace {

// What stands at /dev/dma_heap/codec_output in the child's private /dev.
enum class HeapNode { None, RegularFile, CharDevice, NoHeapDirectory };

// The lookup's result in the child, folded into an exit code: 0 for the
// expected device path, otherwise 100 + the status.
int lookUpWith(HeapNode node)
{
    return runWithPrivateDev([node] {
        if (node != HeapNode::NoHeapDirectory && mkdir("/dev/dma_heap", 0755) != 0)
            return 254;
        if (node == HeapNode::RegularFile)
            close(open("/dev/dma_heap/codec_output", O_CREAT | O_WRONLY, 0644));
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
        if (result < 0)
            GTEST_SKIP() << "no private mount namespace on this machine";
        if (result == 253)
            continue; // device nodes not allowed here (unprivileged namespace)
        EXPECT_EQ(result, c.expected) << "node kind " << static_cast<int>(c.node);
    }
}

} // namespace
