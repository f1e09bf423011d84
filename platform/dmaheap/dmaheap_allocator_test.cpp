/*
 * Tests a GStreamer allocator whose memory is dmabuf memory backed by memfds. The tests go from
 * the allocator object and its heap-id property to the size, name and lifetime of each buffer's
 * descriptor, then to sharing a buffer over a socket and finding the allocator by its registered
 * name. GStreamer has to be initialised before any of them runs, which a global test environment
 * does. References and descriptors are released by hand, except where a small holder drops the
 * allocator.
 */
#include "dmaheap/gstdmaheap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fd_passing.h"
#include "util/testing/open_file.h"

namespace {

struct GstEnvironment : ::testing::Environment {
    void SetUp() override { gst_init(nullptr, nullptr); }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the environment and deletes it.
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

struct AllocatorRef {
    GstAllocator* allocator = gst_dmaheap_allocator_obtain();
    ~AllocatorRef()
    {
        if (allocator)
            gst_object_unref(allocator);
    }
};

std::string heapId(GstAllocator* allocator)
{
    // g_object_get hands out a copy of the string, which the caller frees; an unset property
    // leaves null, shown as "(null)".
    gchar* text = nullptr;
    g_object_get(allocator, "heap-id", &text, nullptr);
    std::string result = text ? text : "(null)";
    g_free(text);
    return result;
}

TEST(DmaHeapAllocator, ObtainGivesANewOwnedAllocatorWithASettableHeapId)
{
    AllocatorRef first;
    AllocatorRef second;
    ASSERT_NE(first.allocator, nullptr);
    ASSERT_NE(second.allocator, nullptr);
    EXPECT_NE(first.allocator, second.allocator);
    // A new GObject of this kind starts with a floating reference. A count of 1 that is not
    // floating means the caller owns it and has to unref it.
    EXPECT_FALSE(g_object_is_floating(first.allocator));
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(first.allocator), 1);
    EXPECT_TRUE(GST_IS_DMABUF_ALLOCATOR(first.allocator));

    EXPECT_EQ(heapId(first.allocator), "(null)");
    g_object_set(first.allocator, "heap-id", "codec_output", nullptr);
    EXPECT_EQ(heapId(first.allocator), "codec_output");
    EXPECT_EQ(heapId(second.allocator), "(null)");
}

TEST(DmaHeapAllocator, BuffersAreDmabufMemoryOfTheirOwnMemfd)
{
    AllocatorRef heap;
    g_object_set(heap.allocator, "heap-id", "codec_output", nullptr);

    struct Case {
        const char* label;
        gsize size;
        GstAllocationParams params;
    };
    // The align value is a mask, so 63 asks for 64-byte alignment.
    const Case cases[] = {
        {"one byte", 1, {}},
        {"a 1080p NV12 frame", 1920 * 1080 * 3 / 2, {}},
        {"prefix and padding", 1000, {GST_MEMORY_FLAG_ZERO_PREFIXED, 63, 16, 32, {}}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.label);
        GstBuffer* buffer = gst_buffer_new_allocate(heap.allocator, c.size, &c.params);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(gst_buffer_get_size(buffer), c.size);
        ASSERT_EQ(gst_buffer_n_memory(buffer), 1u);
        GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
        EXPECT_TRUE(gst_is_dmabuf_memory(memory));
        EXPECT_EQ(memory->allocator, heap.allocator);
        EXPECT_GE(memory->offset, c.params.prefix);

        // The descriptor still belongs to the memory, so the test must not close it.
        int fd = gst_dmabuf_memory_get_fd(memory);
        ASSERT_GE(fd, 0);
        const Testing::OpenFile memfd(fd);
        struct stat status { };
        ASSERT_EQ(fstat(fd, &status), 0);
        // The file has to cover the offset, the payload and the padding. In the last case an
        // offset of 64 would give 64 + 1000 + 32 = 1096 bytes.
        EXPECT_EQ(static_cast<gsize>(status.st_size), memory->offset + c.size + c.params.padding);
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[256] = {};
        // readlink writes no terminator; the zeroed array and the byte held back supply it.
        ASSERT_GT(readlink(link, target, sizeof target - 1), 0);
        // Compares only the start, because the kernel adds a suffix to the link of a memfd.
        EXPECT_EQ(std::string(target).rfind("/memfd:dmaheap:codec_output", 0), 0u) << target;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
        EXPECT_EQ(map.size, c.size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(map.data) % (c.params.align + 1), 0u);
        memset(map.data, 0x5A, map.size);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        // The memory closed its descriptor with the buffer.
        EXPECT_FALSE(memfd.stillOpen());
    }
}

TEST(DmaHeapAllocator, DescriptorsCarryTheBytesToAnotherReader)
{
    AllocatorRef heap;
    g_object_set(heap.allocator, "heap-id", "codec_output", nullptr);
    // The 5 extra bytes make the size no multiple of a page, so the tail of the last page is
    // covered too.
    const gsize size = 64 * 1024 + 5;
    GstBuffer* buffer = gst_buffer_new_allocate(heap.allocator, size, nullptr);
    ASSERT_NE(buffer, nullptr);
    std::vector<guint8> pattern(size);
    for (gsize i = 0; i < size; ++i)
        pattern[i] = static_cast<guint8>(i * 7 + 3);
    ASSERT_EQ(gst_buffer_fill(buffer, 0, pattern.data(), size), size);

    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send is matched by one receive.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int fd = gst_dmabuf_memory_get_fd(gst_buffer_peek_memory(buffer, 0));
    const char tag = 'F';
    DatagramLogLimits limits;
    ASSERT_EQ(sendWithFds(pair[0], {fd}, &tag, 1, nullptr, 0, limits), STATUS_OK);
    std::vector<int> received;
    char data[8];
    size_t length = sizeof data;
    ASSERT_EQ(recvWithFds(pair[1], received, data, length, limits), STATUS_OK);
    ASSERT_EQ(received.size(), 1u);
    // The sockets are no longer needed: the received descriptor refers to the same memory by
    // itself.
    close(pair[0]);
    close(pair[1]);

    // The receiver sees the writer's bytes, and its own writes come back.
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, received[0], 0);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(memcmp(view, pattern.data(), size), 0);
    // The pattern's last byte is (65540 * 7 + 3) mod 256 = 31, so reading 0xEE through the buffer
    // proves that the write arrived.
    static_cast<guint8*>(view)[size - 1] = 0xEE;
    munmap(view, size);
    guint8 last = 0;
    gst_buffer_extract(buffer, size - 1, &last, 1);
    EXPECT_EQ(last, 0xEE);

    // The memory outlives the sender's buffer as long as the receiver holds it.
    gst_buffer_unref(buffer);
    view = mmap(nullptr, size, PROT_READ, MAP_SHARED, received[0], 0);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(static_cast<guint8*>(view)[0], pattern[0]);
    munmap(view, size);
    close(received[0]);
}

TEST(DmaHeapAllocator, RegisteredUnderTheEncoderOutputNameItIsFoundThere)
{
    GstAllocator* allocator = gst_dmaheap_allocator_obtain();
    ASSERT_NE(allocator, nullptr);
    g_object_set(allocator, "heap-id", "codec_output", nullptr);
    gst_allocator_register("gst-omx-enc-output-alloc", allocator); // takes the reference
    // The lookup returns a reference of its own, released at the end; the registry keeps the one
    // it was given.
    GstAllocator* found = gst_allocator_find("gst-omx-enc-output-alloc");
    ASSERT_EQ(found, allocator);
    GstMemory* memory = gst_allocator_alloc(found, 4096, nullptr);
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(gst_is_dmabuf_memory(memory));
    gst_memory_unref(memory);
    // A request for zero bytes has to give null rather than an empty memory.
    EXPECT_EQ(gst_allocator_alloc(found, 0, nullptr), nullptr);
    gst_object_unref(found);
}

} // namespace
