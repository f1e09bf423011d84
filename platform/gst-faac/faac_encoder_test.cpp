// The AAC encoder element as the pipelines use it: made by name, set from
// gst-launch text, and giving raw AAC-LC with its codec data.

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <string>

#include "testing/media_testing.h"

namespace {

using namespace MediaTesting;

// Googletest runs SetUp once before the first test, so the tests can use GStreamer without each
// starting it.
struct GstEnvironment : ::testing::Environment {
    void SetUp() override { initGstreamer(); }
};
// The initializer runs before main and so registers the environment in time. Googletest owns the
// object and deletes it.
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

TEST(FaacElement, IsRegisteredWithRankNone)
{
    GstElementFactory* factory = gst_element_factory_find("faac");
    ASSERT_NE(factory, nullptr) << "is GST_PLUGIN_PATH set to the plugin's build directory?";
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), GST_RANK_NONE);
    gst_object_unref(factory);
}

TEST(FaacElement, TakesItsPropertiesFromText)
{
    GstElement* encoder = gst_element_factory_make("faac", nullptr);
    ASSERT_NE(encoder, nullptr);
    // A new element has a floating reference. Sinking it makes this test the owner, matched by the
    // unref at the end.
    gst_object_ref_sink(encoder);
    // Both start at values other than the expected defaults, so a read that wrote nothing would
    // fail the checks.
    int bitrate = 0;
    gboolean midside = FALSE;
    g_object_get(encoder, "bitrate", &bitrate, "midside", &midside, nullptr);
    EXPECT_EQ(bitrate, 128000);
    EXPECT_TRUE(midside);

    // Parses the text as gst-launch does, which for the enumeration means finding the value by its
    // nick.
    gst_util_set_object_arg(G_OBJECT(encoder), "bitrate", "256000");
    gst_util_set_object_arg(G_OBJECT(encoder), "rate-control", "VBR encoding");
    gst_util_set_object_arg(G_OBJECT(encoder), "midside", "false");
    int rateControl = -1;
    g_object_get(encoder, "bitrate", &bitrate, "rate-control", &rateControl, "midside", &midside, nullptr);
    EXPECT_EQ(bitrate, 256000);
    // "VBR encoding" is registered with the value 0 and "ABR encoding" with 1.
    EXPECT_EQ(rateControl, 0);
    EXPECT_FALSE(midside);
    gst_util_set_object_arg(G_OBJECT(encoder), "rate-control", "ABR encoding");
    g_object_get(encoder, "rate-control", &rateControl, nullptr);
    EXPECT_EQ(rateControl, 1);
    gst_object_unref(encoder);
}

// What one pipeline run gave. An empty error means that neither parsing nor streaming reported
// one; caps and codecData describe the first sample.
struct Encoded {
    std::string error;
    std::string caps;
    int buffers = 0;
    bool codecData = false;
};

// Runs head, encoder and an appsink as one pipeline, counts the samples until the stream ends,
// then looks on the bus for an error. The state goes to NULL before the last unref, as GStreamer
// requires of an element being disposed.
Encoded encode(const std::string& head, const std::string& encoder)
{
    Encoded result;
    std::string description = head + " ! " + encoder + " ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can set an error and still return a partly built pipeline, which then has
    // to be released too.
    if (error) {
        result.error = error->message;
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return result;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Null means end of stream or 20 seconds without a sample, so a stalled pipeline ends the loop
    // instead of hanging the test. The bus check below tells a reported error from a normal end.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
        if (result.caps.empty()) {
            GstCaps* caps = gst_sample_get_caps(sample);
            gchar* text = gst_caps_to_string(caps);
            result.caps = text;
            g_free(text);
            // The value belongs to the caps, which belong to the sample, so it is read before the
            // sample is released.
            const GValue* data = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
            result.codecData = data && G_VALUE_HOLDS(data, GST_TYPE_BUFFER);
        }
        ++result.buffers;
        gst_sample_unref(sample);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    // Does not wait: it takes an error already on the bus and drops the other messages queued
    // before it.
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* failure = nullptr;
        gst_message_parse_error(message, &failure, nullptr);
        result.error = failure->message;
        g_error_free(failure);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return result;
}

// What downstream elements rely on: MPEG-4 AAC-LC, raw frames, codec data,
// the input's rate and channel count; one output frame per 1024 samples.
TEST(FaacElement, EncodesRawAacWithCodecData)
{
    struct Row {
        const char* label;
        int rate;
        int channels;
    };
    const Row rows[] = {{"mono 48 kHz", 48000, 1}, {"stereo 48 kHz", 48000, 2}, {"six channels 44.1 kHz", 44100, 6}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each input buffer holds exactly one AAC frame of 1024 samples, so 20 buffers make 20480
        // samples per channel, or 20 frames. This is where the limits on the buffer count below
        // come from.
        std::string head = "audiotestsrc num-buffers=20 samplesperbuffer=1024 ! audio/x-raw,format=S16LE,rate="
            + std::to_string(row.rate) + ",channels=" + std::to_string(row.channels);
        // The inner quotes keep the two words of the nick together when gst-launch text is parsed.
        Encoded out = encode(head, "faac bitrate=256000 rate-control=\"VBR encoding\" midside=false");
        ASSERT_EQ(out.error, "");
        EXPECT_NE(out.caps.find("audio/mpeg"), std::string::npos) << out.caps;
        EXPECT_NE(out.caps.find("mpegversion=(int)4"), std::string::npos) << out.caps;
        EXPECT_NE(out.caps.find("stream-format=(string)raw"), std::string::npos) << out.caps;
        EXPECT_NE(out.caps.find("rate=(int)" + std::to_string(row.rate)), std::string::npos) << out.caps;
        EXPECT_NE(out.caps.find("channels=(int)" + std::to_string(row.channels)), std::string::npos) << out.caps;
        EXPECT_TRUE(out.codecData);
        // The encoder delays by one frame and flushes it at the end.
        EXPECT_GE(out.buffers, 20);
        EXPECT_LE(out.buffers, 21);
    }
}

// Mono channels split from interleaved capture reach the encoder as its
// users build them (deinterleave, volume, encoder).
TEST(FaacElement, EncodesADeinterleavedChannel)
{
    // deinterleave adds its source pads only once it knows the channel count, so the parser links
    // d.src_0 later, while the pipeline starts. That pad carries the first of the two channels,
    // hence the mono caps expected below.
    Encoded out = encode("audiotestsrc num-buffers=10 ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! "
                         "deinterleave name=d d.src_0 ! queue ! volume",
                         "faac bitrate=128000 midside=false");
    ASSERT_EQ(out.error, "");
    EXPECT_NE(out.caps.find("channels=(int)1"), std::string::npos) << out.caps;
    EXPECT_TRUE(out.codecData);
}

} // namespace
