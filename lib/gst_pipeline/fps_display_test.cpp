/*
 * Checks the printed form of the record and runs a small live pipeline through the display
 * element. The pipeline's fake sink counts what reaches it, which shows that measuring loses no
 * frames. The measurement interval decides which source of the average a test sees: a long one
 * leaves only the counted frames, the default one lets the signal report.
 */
#include "gst_pipeline/fps_display.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gst_pipeline/pipeline.h"

namespace {

std::string printed(const FpsDisplayElement::Stats& stats)
{
    std::ostringstream text;
    text << stats;
    return text.str();
}

TEST(FpsDisplayElement, RecordWithoutMeasurementsPrintsZeros)
{
    FpsDisplayElement display("FPS-OUT");
    EXPECT_EQ(printed(display.stats()), "FPS-OUT FPS Average=0 Last=0, Drop Rate=0");
    // The element goes before its wrapper here, so the destructor finds its weak pointer null and
    // skips the probe.
    gst_object_unref(gst_object_ref_sink(display.element()));
}

TEST(FpsDisplayElement, EmptyNamePrintsNoLabel)
{
    FpsDisplayElement::Stats stats;
    // A nonzero average is printed as it is; the frame count, still 0 here, is not consulted.
    stats.averageFps = 29.97;
    stats.lastFps = 30.0;
    stats.dropRate = 0.5;
    EXPECT_EQ(printed(stats), "FPS Average=29.97 Last=30, Drop Rate=0.5");
}

// fpsdisplaysink passes every frame on to the sink given to it and reports
// the measured rate.
class MeasuredPipeline : public PipelineBase {
public:
    StatusT buildPipeline() override
    {
        // A local wrapper is enough, as it releases nothing and the element passes to the pipeline
        // below.
        Element source;
        source.make("videotestsrc", "source");
        // Live at 100 frames per second, so the run lasts long enough for
        // several measurement intervals however fast the machine.
        g_object_set(source.element(), "num-buffers", 30, "is-live", TRUE, nullptr);
        Element rate;
        rate.make("capsfilter", "rate");
        GstCaps* caps = gst_caps_from_string("video/x-raw,width=64,height=48,framerate=100/1");
        g_object_set(rate.element(), "caps", caps, nullptr);
        // The filter holds its own reference to the caps by now.
        gst_caps_unref(caps);
        mSink.make("fakesink", "counted");
        g_object_set(mSink.element(), "sync", FALSE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(
            mSink.element(), "handoff",
            G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer data) { ++*static_cast<int*>(data); }), &frames);
        // Without sync the sink does not wait on the clock, and the live source alone sets the
        // pace. Thirty frames at 100 per second last about 300 ms, room for several intervals of
        // 50 ms. The interval is read here, so a test changes it before building.
        g_object_set(display.element(), "sync", FALSE, "fps-update-interval", interval, nullptr);
        display.setVideoSink(mSink);
        display.enableMeasurements();
        // The counting sink is not added or linked here: the display element took it as its child
        // through setVideoSink().
        gst_bin_add_many(GST_BIN(mPipeline.get()), source.element(), rate.element(), display.element(), nullptr);
        return gst_element_link_many(source.element(), rate.element(), display.element(), nullptr) ? STATUS_OK
                                                                                                   : STATUS_FAILED;
    }

    FpsDisplayElement display{"FPS-IN"};
    int frames = 0;
    // Milliseconds between measurements.
    gint interval = 50;

private:
    Element mSink;
};

TEST(FpsDisplayElement, RunShorterThanAMeasurementStillReportsTheRateOfItsFrames)
{
    MeasuredPipeline pipeline;
    // No measurement comes within the run: the counted frames give the rate.
    pipeline.interval = 100000;
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    EXPECT_EQ(pipeline.run(), STATUS_OK);
    EXPECT_EQ(pipeline.frames, 30);
    // The stored average is still zero, so the rate in the printed text can come only from the
    // frame count.
    EXPECT_EQ(pipeline.display.stats().averageFps.load(), 0.0);
    EXPECT_EQ(pipeline.display.stats().frames.load(), 30u);
    const std::string text = printed(pipeline.display.stats());
    // The blank after the zero matters: without it an average such as 0.5 would match too.
    EXPECT_EQ(text.find("FPS Average=0 "), std::string::npos) << text;
    // The first equals sign belongs to the average, and stod stops at the blank after the number.
    const double average = std::stod(text.substr(text.find('=') + 1));
    // The nominal rate is 100; the wide limits allow for uneven timing on a busy machine.
    EXPECT_GT(average, 20.0) << text;
    EXPECT_LT(average, 200.0) << text;
}

TEST(FpsDisplayElement, PassesFramesToItsSinkAndRecordsTheRate)
{
    MeasuredPipeline pipeline;
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    EXPECT_EQ(pipeline.run(), STATUS_OK);
    EXPECT_EQ(pipeline.frames, 30);
    EXPECT_GT(pipeline.display.stats().averageFps.load(), 0.0);
    EXPECT_GT(pipeline.display.stats().lastFps.load(), 0.0);
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(printed(pipeline.display.stats()).rfind("FPS-IN FPS Average=", 0), 0u);
}

} // namespace
