#include "gst_pipeline/capture_time_probe.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_ptr.h"

namespace {

// appsrc (the stamped source) into an appsink on the system clock, its base
// time set here so that a buffer can be due long before it is pushed.
class CaptureTimeProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("stamped"))));
        source = gst_element_factory_make("appsrc", "source");
        sink = gst_element_factory_make("appsink", "sink");
        ASSERT_TRUE(source && sink);
        // Live, as the sources it stamps are: it plays without a first buffer.
        g_object_set(source, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
        ASSERT_TRUE(gst_element_link(source, sink));
        ASSERT_TRUE(addCaptureTimeProbe(source, "src"));
        clock.reset(gst_system_clock_obtain());
        gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
        // Running time 0 was a minute ago.
        gst_element_set_start_time(pipeline.get(), GST_CLOCK_TIME_NONE);
        gst_element_set_base_time(pipeline.get(), gst_clock_get_time(clock.get()) - 60 * GST_SECOND);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        GstState state = GST_STATE_NULL;
        gst_element_get_state(source, &state, nullptr, 600 * GST_SECOND);
        ASSERT_EQ(state, GST_STATE_PLAYING);
    }
    void TearDown() override { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

    // Running time on the pipeline's clock now.
    GstClockTime runningNow() const
    {
        return gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline.get());
    }
    // The capture time stamped on a buffer with this timestamp.
    uint64_t stamp(GstClockTime pts)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
        GST_BUFFER_PTS(buffer) = pts;
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), buffer), GST_FLOW_OK);
        GstPtr<GstSample> sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 600 * GST_SECOND));
        EXPECT_TRUE(sample);
        if (!sample)
            return 0;
        GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(gst_sample_get_buffer(sample.get()));
        EXPECT_NE(meta, nullptr);
        return meta ? meta->timestamp : 0;
    }

    GstObjectPtr<GstElement> pipeline;
    GstObjectPtr<GstClock> clock;
    GstElement* source = nullptr;
    GstElement* sink = nullptr;
};

TEST_F(CaptureTimeProbe, ABufferOnTimeOrWithoutTimestampIsStampedWithTheTimeItPasses)
{
    struct Case {
        const char* what;
        bool timed;
        GstClockTime aheadOfNow;
    } const cases[] = {
        {"due later than now", true, 10 * GST_SECOND},
        {"no timestamp", false, 0},
    };
    for (const Case& c : cases) {
        const uint64_t before = monotonicRawNs();
        const uint64_t stamped = stamp(c.timed ? runningNow() + c.aheadOfNow : GST_CLOCK_TIME_NONE);
        const uint64_t after = monotonicRawNs();
        EXPECT_GE(stamped, before) << c.what;
        EXPECT_LE(stamped, after) << c.what;
    }
}

TEST_F(CaptureTimeProbe, LateBuffersKeepTheTimesTheyWereDue)
{
    // A starved live source sends the frames it owes back to back: each is
    // stamped with its own due time, not with the moment it passes.
    const GstClockTime first = runningNow() - 30 * GST_SECOND;
    // The raw clock less the pipeline's, read in the order that gives its
    // least value.
    const uint64_t raw = monotonicRawNs();
    const int64_t leastOffset = int64_t(raw) - int64_t(gst_clock_get_time(clock.get()));
    const int64_t baseTime = int64_t(gst_element_get_base_time(pipeline.get()));
    for (int i = 0; i < 5; ++i) {
        const GstClockTime pts = first + i * 40 * GST_MSECOND;
        const uint64_t before = monotonicRawNs();
        const uint64_t stamped = stamp(pts);
        EXPECT_GE(int64_t(stamped), baseTime + int64_t(pts) + leastOffset) << i;
        EXPECT_LT(stamped + 15 * GST_SECOND, before) << i;
    }
}

} // namespace
