// Buffers mapped once: the input ring (DmaMappings) and the sinks' copy
// blocks (DmaCopyBlocks). What must hold is what the co-processor sees: the
// descriptor of a message is closed when GStreamer is done with its block
// (and no sooner), the bytes are those of the buffer now, and a copy block
// goes back to work only when nothing holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "dmaheap/gstdmaheap.h"
#include "gst_pipeline/dma_copy_blocks.h"
#include "gst_pipeline/dma_mappings.h"
#include "util/testing/open_file.h"

namespace {

// A block of the mapping, with the descriptor's status taken as the audio
// source takes it.
GstPtr<GstBuffer> wrapBlock(DmaMappings& mappings, Fd& descriptor, uint32_t length, uint32_t offset)
{
    struct stat status { };
    // An empty descriptor is not passed to fstat but goes on to wrap() with a zeroed status.
    if (descriptor.valid() && fstat(descriptor.get(), &status) != 0)
        return {};
    return mappings.wrap(descriptor, status, length, offset);
}

// An anonymous memory file plays the part of a ring buffer, so the mapping tests need no DMA heap.
Fd memfdWith(const std::string& bytes)
{
    Fd fd(memfd_create("ring", MFD_CLOEXEC));
    EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return fd;
}

// A descriptor of the buffer as a new message brings it: a description of
// its own, as the firmware's driver (and the simulator) hand out.
Fd anotherDescription(const Fd& fd)
{
    // Opening the /proc entry gives a new open file description of the same inode. dup() would
    // share the description with the ring's own descriptor, and the tests could then not tell when
    // the message's one is closed.
    return Fd(open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
}

std::string bytesOf(GstBuffer* buffer)
{
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // Copied out, because the mapped bytes may not be used after the unmap.
    std::string out(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    return out;
}

TEST(DmaMappings, ARingBufferIsMappedOnceAndEachBlockKeepsItsDescriptorUntilFreed)
{
    DmaMappings mappings(4);
    Fd ring = memfdWith(std::string(4096, 'a'));
    // The second round writes 'c' after the buffer was mapped in the first, so reading it back
    // proves that the kept mapping shows the live memory and not a copy.
    for (char fill : {'b', 'c'}) {
        ASSERT_EQ(pwrite(ring.get(), std::string(8, fill).data(), 8, 100), 8);
        Fd message = anotherDescription(ring);
        // Taken before the wrap, which empties the message's Fd.
        const Testing::OpenFile held(message.get());
        GstPtr<GstBuffer> block = wrapBlock(mappings, message, 8, 100);
        ASSERT_TRUE(block);
        EXPECT_FALSE(message.valid()) << "the block took the descriptor";
        EXPECT_EQ(bytesOf(block.get()), std::string(8, fill)) << "what the buffer holds now";
        // Still one in the second round, although the descriptor is a different one: the mapping
        // is found by the buffer and not by the descriptor number.
        EXPECT_EQ(mappings.size(), 1u);
        EXPECT_TRUE(held.stillOpen()) << "held while GStreamer uses the block";
        block.reset();
        EXPECT_FALSE(held.stillOpen()) << "closed when the block is freed";
    }
}

TEST(DmaMappings, RefusesRangesBeyondTheBufferAndKeepsTheDescriptor)
{
    // For a buffer of 4096 bytes, 4000 + 200 ends at 4200, and offset 4096 leaves not even one
    // byte. In the last row 0xFFFFFFFF + 2 is 1 in 32 bits, so a sum of that width would let it
    // through.
    const struct {
        const char* label;
        uint32_t length, offset;
    } rows[] = {
        {"zero length", 0, 0},
        {"past the end", 4000, 200},
        {"offset past the end", 1, 4096},
        {"wrapping in 32 bits", 0xFFFFFFFFu, 2},
    };
    DmaMappings mappings(4);
    Fd ring = memfdWith(std::string(4096, 'a'));
    for (const auto& row : rows) {
        Fd message = anotherDescription(ring);
        EXPECT_FALSE(wrapBlock(mappings, message, row.length, row.offset)) << row.label;
        // After a refusal the caller still owns the descriptor and closes it itself.
        EXPECT_TRUE(message.valid()) << row.label;
    }
}

TEST(DmaMappings, OldestMappingGoesBeyondTheCapacityWhileItsBlocksStayReadable)
{
    // Room for two mappings and three buffers: the one with 'z' pushes out the one with 'x', the
    // oldest, whose block is still held here.
    DmaMappings mappings(2);
    std::vector<Fd> ring;
    for (char fill : {'x', 'y', 'z'})
        ring.push_back(memfdWith(std::string(64, fill)));
    Fd first = anotherDescription(ring[0]);
    GstPtr<GstBuffer> kept = wrapBlock(mappings, first, 64, 0);
    ASSERT_TRUE(kept);
    for (size_t i = 1; i < ring.size(); ++i) {
        Fd message = anotherDescription(ring[i]);
        // The block is freed at the end of this statement, so what remains of it is the entry
        // among the mappings.
        ASSERT_TRUE(wrapBlock(mappings, message, 64, 0));
    }
    EXPECT_EQ(mappings.size(), 2u);
    EXPECT_EQ(bytesOf(kept.get()), std::string(64, 'x'));
    // Clearing also leaves a block in use readable, which the audio source relies on when it
    // clears its mappings at the end of a stream.
    mappings.clear();
    EXPECT_EQ(mappings.size(), 0u);
    EXPECT_EQ(bytesOf(kept.get()), std::string(64, 'x'));
}

// Works on real DMA heap memory, so the tests built on it fail in SetUp() where no such allocator
// can be obtained.
class CopyBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        allocator.reset(gst_dmaheap_allocator_obtain());
        ASSERT_TRUE(allocator);
    }

    static GstPtr<GstBuffer> frame(const std::string& bytes)
    {
        GstPtr<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, bytes.size(), nullptr));
        gst_buffer_fill(buffer.get(), 0, bytes.data(), bytes.size());
        // A time that can be told from "none", so that the first test can see that a copy does not
        // take it over.
        GST_BUFFER_PTS(buffer.get()) = 42;
        return buffer;
    }

    // Names the memory behind a block: two blocks with the same inode are the same DMA buffer,
    // whatever their descriptor numbers.
    static ino_t inodeOf(GstBuffer* block)
    {
        struct stat status { };
        fstat(gst_dmabuf_memory_get_fd(gst_buffer_peek_memory(block, 0)), &status);
        return status.st_ino;
    }

    GstObjectPtr<GstAllocator> allocator;
    std::atomic<uint32_t> allocated{0}, copied{0};
};

// 300 and 700 bytes both round up to one page, so the second copy finds the first block among the
// spares even though it is longer.
TEST_F(CopyBlocks, AReleasedBlockCarriesTheNextCopyAtItsSize)
{
    DmaCopyBlocks blocks;
    GstPtr<GstBuffer> first = blocks.copy(allocator.get(), frame(std::string(300, 'p')).get(), allocated, copied);
    ASSERT_TRUE(first);
    EXPECT_TRUE(gst_is_dmabuf_memory(gst_buffer_peek_memory(first.get(), 0)));
    EXPECT_EQ(bytesOf(first.get()), std::string(300, 'p'));
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(first.get())) << "a copy carries no times";
    const ino_t inode = inodeOf(first.get());
    // Moved in, so that the reference handed over is the only one; otherwise the block would not
    // be kept.
    blocks.takeBack(std::move(first));
    EXPECT_EQ(blocks.spareCount(), 1u);

    GstPtr<GstBuffer> second = blocks.copy(allocator.get(), frame(std::string(700, 'q')).get(), allocated, copied);
    ASSERT_TRUE(second);
    EXPECT_EQ(inodeOf(second.get()), inode) << "the same block again";
    // Starts at a wrong value, so that the 0 expected below must have been written by the call.
    gsize offset = 1;
    EXPECT_EQ(gst_memory_get_sizes(gst_buffer_peek_memory(second.get(), 0), &offset, nullptr), 700u);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(bytesOf(second.get()), std::string(700, 'q'));
    EXPECT_EQ(allocated.load(), 2u) << "counted per copy, as before";
    EXPECT_EQ(copied.load(), 2u);
}

TEST_F(CopyBlocks, ABlockStillHeldElsewhereIsNotTakenBack)
{
    DmaCopyBlocks blocks;
    GstPtr<GstBuffer> block = blocks.copy(allocator.get(), frame("abc").get(), allocated, copied);
    ASSERT_TRUE(block);
    // Raises the count to two. takeBack() then gives up its own reference, and the block lives on
    // through this one with its bytes untouched.
    GstPtr<GstBuffer> other = GstPtr<GstBuffer>::ref(block.get());
    blocks.takeBack(std::move(block));
    EXPECT_EQ(blocks.spareCount(), 0u);
    EXPECT_EQ(bytesOf(other.get()), "abc");
    // A buffer that is no block of ours is only dropped.
    blocks.takeBack(frame("xyz"));
    EXPECT_EQ(blocks.spareCount(), 0u);
}

TEST_F(CopyBlocks, NoAllocatorFails)
{
    DmaCopyBlocks blocks;
    EXPECT_FALSE(blocks.copy(nullptr, frame("abc").get(), allocated, copied));
    // The failure comes before the counters are touched.
    EXPECT_EQ(allocated.load(), 0u);
}

} // namespace
