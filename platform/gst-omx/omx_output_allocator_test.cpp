// Encoded buffers leave in memory of the allocator registered as
// "gst-omx-enc-output-alloc" once there is one. Its own binary: the
// registration lasts for the process.

#include <gst/allocators/allocators.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dmaheap/gstdmaheap.h"
#include "testing/media_testing.h"

namespace {

using namespace MediaTesting;

struct GstEnvironment : ::testing::Environment {
    void SetUp() override { initGstreamer(); }
};
// Registered while the program's static objects are built, so GStreamer is set up before the first
// test runs. The test framework owns the environment object.
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Sums over one run: the byte stream joined from all buffers, and how many buffers met each
// condition.
struct Encoded {
    std::vector<uint8_t> bytes;
    size_t buffers = 0;
    size_t inDmabuf = 0;
    size_t fromAllocator = 0;
    size_t keyFrames = 0;
    size_t timestamped = 0;
};

// Runs one short pipeline to its end and tallies what leaves the encoder. With expected null,
// fromAllocator has no meaning and the caller leaves it unchecked.
Encoded encode(const char* codec, GstAllocator* expected)
{
    Encoded result;
    GError* error = nullptr;
    // Ten frames at a group length of five put key frames at frames 0 and 5, hence the two
    // expected below. Without sync the sink does not wait for the clock.
    GstElement* pipeline = gst_parse_launch(
        (std::string("videotestsrc num-buffers=10 ! video/x-raw,format=NV12,width=320,height=240 ! omxh") + codec
         + "enc gop-length=5 ! appsink name=sink sync=false")
            .c_str(),
        &error);
    EXPECT_EQ(error, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A null sample means end of stream or 30 seconds without output, so a stalled encoder shows
    // up as too low a buffer count.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        ++result.buffers;
        GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
        // Each condition adds 0 or 1. The buffer must be a single memory as well as a dmabuf to
        // count.
        result.inDmabuf += gst_buffer_n_memory(buffer) == 1 && gst_is_dmabuf_memory(memory);
        result.fromAllocator += memory->allocator == expected;
        result.keyFrames += !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        result.timestamped += GST_BUFFER_PTS_IS_VALID(buffer);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            result.bytes.insert(result.bytes.end(), map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    // The pipeline has to reach NULL before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

TEST(OmxEncoderOutput, ComesFromTheRegisteredAllocatorOnceThereIsOne)
{
    // Both codecs run before the registration below, since it cannot be taken back within the
    // process.
    Encoded before[2] = {encode("264", nullptr), encode("265", nullptr)};
    for (const Encoded& e : before) {
        EXPECT_EQ(e.buffers, 10u);
        EXPECT_EQ(e.inDmabuf, 0u);
    }

    GstAllocator* heap = gst_dmaheap_allocator_obtain();
    ASSERT_NE(heap, nullptr);
    g_object_set(heap, "heap-id", "codec_output", nullptr);
    // The registry takes over the reference; heap is used afterwards just for comparing pointers.
    gst_allocator_register("gst-omx-enc-output-alloc", heap);

    const char* codecs[2] = {"264", "265"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(codecs[i]);
        Encoded after = encode(codecs[i], heap);
        EXPECT_EQ(after.buffers, 10u);
        EXPECT_EQ(after.inDmabuf, 10u);
        EXPECT_EQ(after.fromAllocator, 10u);
        // Flags and timestamps travel with the copy.
        EXPECT_EQ(after.keyFrames, 2u);
        EXPECT_EQ(after.timestamped, 10u);
        // The byte comparison is made for H.264 alone; H.265 is checked by counts.
        if (i == 0) {
            // x264 on one thread makes the same stream every time.
            EXPECT_TRUE(after.bytes == before[i].bytes) << "the same stream, only placed elsewhere";
        }
    }
}

} // namespace
