// The audio capture bin: its wiring, its settings and the AAC stream it
// gives a muxer.

#include "gst_pipeline/audio_obj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "gst_pipeline/gst_ptr.h"
#include "support/sandbox_run.h"

namespace {

gint numBuffers(AudioObj& audio)
{
    gint value = 0;
    g_object_get(audio.sourceElement().element(), "num-buffers", &value, nullptr);
    return value;
}

TEST(AudioObj, FrameLimitGivesTheBufferCountOfTheSameDuration)
{
    struct Row {
        const char* label;
        FrameRate rate;
        uint32_t maxFrames;
        gint expected;
    };
    // At 30 fps 300 frames last 480000 samples, and 480000 / 1024 = 468.75 is cut to 468; at
    // 30000/1001 they last 480480, which gives 469. A limit of 0 leaves the property untouched, so
    // the element's own -1 stays.
    const Row rows[] = {
        {"30 fps, 300 frames", FrameRate::Fps30, 300, 468},
        {"29.97 fps, 300 frames", FrameRate::Fps29_97, 300, 469},
        {"25 fps, 250 frames: 10 s", FrameRate::Fps25, 250, 468},
        {"no limit keeps the endless default", FrameRate::Fps30, 0, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh object for each row: configure() does not put num-buffers back when mMaxFrames
        // is 0, so the last row would otherwise see the limit of the one before.
        AudioObj audio(true, false);
        PipelineConfig config;
        config.mFrameRate = row.rate;
        config.mMaxFrames = row.maxFrames;
        EXPECT_EQ(audio.configure(config), STATUS_OK);
        EXPECT_EQ(numBuffers(audio), row.expected);
    }
    // The same rate as 30/1, but 300 * 1000 * 48000 is 14400000000, which needs the 64-bit
    // product.
    EXPECT_EQ(AudioObj::bufferCountForFrames(300, 30000, 1000), 468u);
}

TEST(AudioObj, ConfiguresTheTestSourceAndEncoderOrRefusesAnUnknownRate)
{
    AudioObj audio(true, false);
    PipelineConfig config;
    // 16 is the first code above the accepted range, which ends at 15. The refusal comes before
    // any property is set, so the limit of 300 frames leaves no trace.
    config.mFrameRate = static_cast<FrameRate>(16);
    config.mMaxFrames = 300;
    EXPECT_EQ(audio.configure(config), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(numBuffers(audio), -1);

    config.mFrameRate = FrameRate::Fps30;
    ASSERT_EQ(audio.configure(config), STATUS_OK);
    GstElement* source = audio.sourceElement().element();
    // Each start value differs from the expected one, so a property that was not read cannot pass.
    gint samples = 0;
    gdouble volume = 1;
    gboolean live = FALSE;
    gboolean timestamps = FALSE;
    gint wave = -1;
    g_object_get(source, "samplesperbuffer", &samples, "volume", &volume, "is-live", &live, "do-timestamp", &timestamps,
                 "wave", &wave, nullptr);
    EXPECT_EQ(samples, 1024);
    EXPECT_EQ(volume, 0.0);
    EXPECT_TRUE(live);
    EXPECT_TRUE(timestamps);
    EXPECT_EQ(wave, 4); // silence
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(audio.bin()), "audioCodec");
    EXPECT_EQ(encoder, nullptr) << "nothing is in the bin before addToPipeline";
}

TEST(AudioObj, GhostPadTargetsTheLastElement)
{
    for (bool probe : {false, true}) {
        SCOPED_TRACE(probe ? "with probe" : "without probe");
        AudioObj audio(true, probe);
        ASSERT_EQ(audio.addToPipeline(), STATUS_OK);
        // The pad, its target and the parent element each come with a reference of their own,
        // hence the three unrefs below.
        GstPad* ghost = gst_element_get_static_pad(audio.bin(), "src");
        ASSERT_NE(ghost, nullptr);
        GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost));
        ASSERT_NE(target, nullptr);
        GstElement* parent = gst_pad_get_parent_element(target);
        GlibStringPtr name(gst_element_get_name(parent));
        EXPECT_STREQ(name.get(), probe ? "encProbeIdentity" : "audioCodec");
        gst_object_unref(parent);
        gst_object_unref(target);
        gst_object_unref(ghost);
    }
}

// Weak notification, called while the object is being disposed of; it sets the flag and leaves the
// object alone.
void markGone(gpointer flag, GObject*)
{
    *static_cast<bool*>(flag) = true;
}

// addTo() clears the owned pointer, so the destructor then leaves the bin alone and dropping the
// pipeline is what frees it. Without that hand-over the destructor sinks and drops the bin itself.
TEST(AudioObj, ReleasesItsBinOnlyUntilAPipelineTakesIt)
{
    bool gone = false;
    {
        AudioObj audio(true, true);
        audio.addToPipeline();
        g_object_weak_ref(G_OBJECT(audio.bin()), markGone, &gone);
    }
    EXPECT_TRUE(gone);

    gone = false;
    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    {
        AudioObj audio(true, false);
        audio.addToPipeline();
        g_object_weak_ref(G_OBJECT(audio.bin()), markGone, &gone);
        EXPECT_EQ(audio.addTo(pipeline), STATUS_OK);
    }
    EXPECT_FALSE(gone);
    gst_object_unref(pipeline);
    EXPECT_TRUE(gone);
}

// Runs on a streaming thread while the test waits on the bus, hence the atomic; GST_PAD_PROBE_OK
// lets the buffer go on.
GstPadProbeReturn countBuffer(GstPad*, GstPadProbeInfo*, gpointer count)
{
    ++*static_cast<std::atomic<int>*>(count);
    return GST_PAD_PROBE_OK;
}

// The bin as the streaming pipelines use it: test source, into an FLV muxer
// and a file that ffprobe reads as AAC at 48 kHz.
TEST(AudioObj, TestSourceIntoFlvProbesAsAac48k)
{
    TestSupport::Sandbox scratch("audio_obj");
    const std::string file = scratch.path("audio.flv");
    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    GstElement* mux = gst_element_factory_make("flvmux", "mux");
    GstElement* sink = gst_element_factory_make("filesink", "sink");
    g_object_set(sink, "location", file.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), mux, sink, nullptr);
    ASSERT_TRUE(gst_element_link(mux, sink));

    AudioObj audio(true, true);
    // Linking needs the ghost pad that addToPipeline() makes, and the bin and the muxer must share
    // a parent, so both calls come before gst_element_link().
    ASSERT_EQ(audio.addToPipeline(), STATUS_OK);
    ASSERT_EQ(audio.addTo(pipeline), STATUS_OK);
    ASSERT_TRUE(gst_element_link(audio.bin(), mux));
    PipelineConfig config;
    config.mFrameRate = FrameRate::Fps30;
    config.mMaxFrames = 30; // one second: 46 buffers of 1024 samples
    ASSERT_EQ(audio.configure(config), STATUS_OK);

    std::atomic<int> buffers{0};
    GstPad* pad = gst_element_get_static_pad(audio.sourceElement().element(), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countBuffer, &buffers, nullptr);
    gst_object_unref(pad);

    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The num-buffers limit makes the source end by itself, and the EOS comes to the bus once the
    // sink has it. An error ends the wait early instead of using up the 30 seconds.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads and makes filesink close its file, so both the
    // count and the file are final before they are checked.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    EXPECT_EQ(buffers.load(), 46);

    TestSupport::RunResult probe = TestSupport::runCommand({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                                            "stream=codec_name,sample_rate,channels,nb_read_packets",
                                                            "-of", "default=nw=1", file});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("sample_rate=48000"), std::string::npos) << probe.out;
    size_t at = probe.out.find("nb_read_packets=");
    ASSERT_NE(at, std::string::npos) << probe.out;
    int packets = std::stoi(probe.out.substr(at + 16));
    // An AAC packet carries 1024 samples, so there is one per buffer; the upper bound allows for
    // one more when the encoder is drained at the end.
    EXPECT_GE(packets, 46);
    EXPECT_LE(packets, 47);
}

} // namespace
