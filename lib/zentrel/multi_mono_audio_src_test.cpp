// The multi-mono audio branch in a real pipeline with the test source: one
// AAC branch per output channel, the talkback variant leaving capture
// channel 1 out, muting, and the capture time on every frame.
#include "zentrel/multi_mono_audio_src.h"

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "gst_pipeline/frame_metadata.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;

// Counts each channel's AAC samples and those that carry a capture time.
class Counter : public MultiMonoAudioSrc::MonoAudio::Observer {
public:
    // Runs on the branches' streaming threads while runFor polls from the test thread, hence the
    // atomic counters. The caps and the buffer belong to the sample, so it is released last.
    void onMonoAudio(GstElement* sink, uint8_t channel) override
    {
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (!sample)
            return;
        GstCaps* caps = gst_sample_get_caps(sample);
        if (caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/mpeg"))
            ++samples[channel];
        if (gst_buffer_get_veltra_frame_meta(gst_sample_get_buffer(sample)))
            ++stamped[channel];
        gst_sample_unref(sample);
    }
    // One slot per channel number, so a channel must stay below 8.
    std::array<std::atomic<int>, 8> samples{};
    std::array<std::atomic<int>, 8> stamped{};
};

// A plain copy of the counters, taken once streaming has ended. captureCaps is a reference the
// test must release, or null when the filter was not found.
struct Outcome {
    std::array<int, 8> samples{};
    std::array<int, 8> stamped{};
    size_t branches = 0;
    GstCaps* captureCaps = nullptr;
};

Outcome runFor(MultiMonoAudioSrc& source, uint8_t channels)
{
    Outcome run;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    Counter counter;
    EXPECT_EQ(source.build(pipeline, true, channels), STATUS_OK);
    EXPECT_EQ(source.build(pipeline, true, channels), STATUS_INVALID_OPERATION) << "built once";
    // Comes after build, which creates the branches that take the observer.
    source.setObserver(&counter);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A loaded machine may take long to start the encoders: the limit only
    // bounds a hang.
    const auto end = std::chrono::steady_clock::now() + 600s;
    // Waits for five samples on the last branch: channel 1 for two branches, channel 2 for the
    // talkback variant's three.
    while (std::chrono::steady_clock::now() < end && counter.samples[source.branchCount() - 1] < 5)
        std::this_thread::sleep_for(10ms);
    if (GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), "mmac_capsfilter")) {
        g_object_get(filter, "caps", &run.captureCaps, nullptr);
        gst_object_unref(filter);
    }
    // Stopping the pipeline ends the streaming threads, so the counters no longer move while they
    // are copied. The observer is cleared before return because counter is a local.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    source.setObserver(nullptr);
    for (size_t i = 0; i < run.samples.size(); ++i) {
        run.samples[i] = counter.samples[i];
        run.stamped[i] = counter.stamped[i];
    }
    run.branches = source.branchCount();
    gst_object_unref(pipeline);
    return run;
}

TEST(MultiMonoAudioSrc, OneAacBranchPerChannel)
{
    MultiMonoAudioSrc source("faac");
    const Outcome run = runFor(source, 2);
    EXPECT_EQ(run.branches, 2u);
    EXPECT_GT(run.samples[0], 0);
    EXPECT_GT(run.samples[1], 0);
    // Equality holds only if no encoded frame of the channel lost its capture time on the way
    // through the encoder.
    EXPECT_EQ(run.stamped[0], run.samples[0]) << "every frame carries its capture time";
    ASSERT_NE(run.captureCaps, nullptr);
    const GstStructure* caps = gst_caps_get_structure(run.captureCaps, 0);
    int channels = 0, rate = 0;
    EXPECT_TRUE(gst_structure_get_int(caps, "channels", &channels) && channels == 2);
    EXPECT_TRUE(gst_structure_get_int(caps, "rate", &rate) && rate == 48000);
    gst_caps_unref(run.captureCaps);
    // The pipeline is already gone here; the branch still works because it holds its own reference
    // to its bin. Channel 5 has no branch.
    EXPECT_EQ(source.mute(0, true), STATUS_OK);
    EXPECT_EQ(source.mute(5, true), STATUS_FAILED);
}

// Of capture channels 0 to 3, three reach branches 0 to 2, so slot 3 must stay empty.
TEST(MultiMonoAudioSrc, TalkbackVariantLeavesCaptureChannelOneOut)
{
    OrvikStreamTalkbackHardMixerSrc source("faac");
    const Outcome run = runFor(source, 4);
    EXPECT_EQ(run.branches, 3u);
    EXPECT_GT(run.samples[0], 0);
    EXPECT_GT(run.samples[1], 0);
    EXPECT_GT(run.samples[2], 0);
    EXPECT_EQ(run.samples[3], 0);
    if (run.captureCaps)
        gst_caps_unref(run.captureCaps);
}

// The channel check comes before anything is added to the pipeline, which can simply be released.
TEST(MultiMonoAudioSrc, ZeroChannelsAreRefused)
{
    MultiMonoAudioSrc source("faac");
    GstElement* pipeline = gst_pipeline_new(nullptr);
    EXPECT_EQ(source.build(pipeline, true, 0), STATUS_FAILED);
    gst_object_unref(pipeline);
}

} // namespace
