/*
 * Checks that the DMA-buffer allocator is registered once, that a byte range of a descriptor
 * becomes a buffer, and that a sample's caps give its codec family. The last two tests run tables
 * whose row label is printed on a mismatch. Wrapping needs the registered allocator, so that test
 * registers it first instead of relying on the order in which tests run.
 */
#include "gst_pipeline/gst_dma.h"

#include <gst/allocators/allocators.h>
#include <gtest/gtest.h>

#include "gst_pipeline/codec_family.h"
#include "gst_pipeline/testing/source_pipeline.h"

namespace {

TEST(DmabufAllocator, RegisteredOnceUnderItsName)
{
    EXPECT_EQ(getDmabufAllocator(), STATUS_OK);
    GstAllocator* first = gst_allocator_find("dmabuf");
    EXPECT_EQ(getDmabufAllocator(), STATUS_OK);
    GstAllocator* second = gst_allocator_find("dmabuf");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second) << "one allocator";
    EXPECT_TRUE(GST_IS_DMABUF_ALLOCATOR(first));
    // Each lookup returned a reference of its own, so both are dropped although the pointers are
    // equal.
    gst_object_unref(first);
    gst_object_unref(second);
}

TEST(MakeDmabufBuffer, WrapsTheRangeAndTakesTheDescriptorOnlyOnSuccess)
{
    ASSERT_EQ(getDmabufAllocator(), STATUS_OK);
    struct Row {
        const char* label;
        uint64_t memfdSize;
        uint32_t length;
        uint32_t offset;
        bool made;
        gsize memorySpan; // offset + length of the memory's allocation
    };
    // The last row's sum, 0xFFFFFF00 + 0x200, is 0x100000100. In 32 bits it would wrap to 0x100,
    // which fits into 4096 bytes, so only a 64-bit sum refuses it.
    const Row rows[] = {
        {"whole buffer", 4096, 4096, 0, true, 4096},
        {"range at 100", 4096, 1000, 100, true, 1100},
        {"zero length", 4096, 0, 0, false, 0},
        {"range past the end", 4096, 4000, 100, false, 0},
        {"sum past 4 GiB", 4096, 0xFFFFFF00u, 0x200, false, 0},
    };
    for (const Row& row : rows) {
        Fd memory = Testing::makeMemfd(row.memfdSize, 3);
        int descriptor = memory.get();
        GstPtr<GstBuffer> buffer = makeDmabufBuffer(descriptor, row.length, row.offset);
        EXPECT_EQ(bool(buffer), row.made) << row.label;
        if (!buffer) {
            EXPECT_EQ(descriptor, memory.get()) << row.label << ": the caller keeps it";
            continue;
        }
        // The buffer's memory owns the descriptor now; without this release it would be closed
        // twice.
        memory.release();
        EXPECT_EQ(descriptor, -1) << row.label;
        EXPECT_EQ(gst_buffer_get_size(buffer.get()), row.length) << row.label;
        GstMemory* wrapped = gst_buffer_peek_memory(buffer.get(), 0);
        gsize offset = 0, maxsize = 0;
        gst_memory_get_sizes(wrapped, &offset, &maxsize);
        EXPECT_EQ(offset, row.offset) << row.label;
        EXPECT_EQ(maxsize, row.memorySpan) << row.label;
        EXPECT_TRUE(gst_is_dmabuf_memory(wrapped)) << row.label;
        guint8 first = 0;
        gst_buffer_extract(buffer.get(), 0, &first, 1);
        // The expected byte is the offset plus the 3 given to makeMemfd: 103 for the range at 100,
        // where a mapping that ignored the offset would show 3.
        EXPECT_EQ(first, uint8_t(row.offset + 3)) << row.label;
    }
}

TEST(CodecFamily, FromTheFirstStructureOfTheSampleCaps)
{
    struct Row {
        const char* caps;
        CodecFamily family;
    };
    const Row rows[] = {{"video/x-h264", CodecFamily::H264},
                        {"video/x-h265, stream-format=byte-stream", CodecFamily::H265},
                        {"video/x-raw, format=NV12", CodecFamily::Other},
                        {"audio/mpeg", CodecFamily::Other},
                        {nullptr, CodecFamily::Other}};
    for (const Row& row : rows) {
        GstPtr<GstCaps> caps(row.caps ? gst_caps_from_string(row.caps) : nullptr);
        GstPtr<GstSample> sample(gst_sample_new(nullptr, caps.get(), nullptr, nullptr));
        EXPECT_EQ(getCodecFamily(sample.get()), row.family) << (row.caps ? row.caps : "no caps");
    }
    EXPECT_EQ(getCodecFamily(nullptr), CodecFamily::Other);
}

} // namespace
