// The audio programs' configuration record and PCM source: printing and
// comparing configurations, and blocks of the co-processor's PCM timed by
// their running sample count, with the sizes each message names checked.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gst_pipeline/audio_pipeline_config.h"
#include "gst_pipeline/dma_aud_src.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/testing/source_pipeline.h"
#include "message_router/testing/recording_router.h"

namespace {

std::string printed(const AudioPipelineConfig& config)
{
    std::ostringstream text;
    text << config;
    return text.str();
}

// set() stores its values before judging them, so the refused rows are read back and printed too:
// the third keeps 32000 but leaves it out of the text.
TEST(AudioPipelineConfig, PrintsOnlyTheSupportedParts)
{
    struct Row {
        const char* label;
        uint8_t channels;
        uint16_t rate;
        uint8_t width;
        StatusT status;
        const char* text;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"talkback defaults", 2, 48000, 16, STATUS_OK,
         " channel-count=2  sample-rate=48000  sample-num-per-block=1024  format=S16LE  layout=interleaved  aud-codec-type=0  aud-enc-br=128000 "},
        {"24 bits at 44100", 2, 44100, 24, STATUS_OK,
         " channel-count=2  sample-rate=44100  sample-num-per-block=1024  format=S24LE  layout=interleaved  aud-codec-type=0  aud-enc-br=128000 "},
        {"rate 32000 stored, not printed", 2, 32000, 16, STATUS_INVALID_PARAMETER,
         " channel-count=2  sample-num-per-block=1024  format=S16LE  layout=interleaved  aud-codec-type=0  aud-enc-br=128000 "},
        {"width 20 refused", 1, 48000, 20, STATUS_INVALID_PARAMETER,
         " channel-count=1  sample-rate=48000  sample-num-per-block=1024  layout=interleaved  aud-codec-type=0  aud-enc-br=128000 "},
    };
    // clang-format on
    for (const Row& row : rows) {
        AudioPipelineConfig config;
        EXPECT_EQ(config.set(row.channels, row.rate, 1024, row.width, true), row.status) << row.label;
        EXPECT_EQ(config.sampleRate(), row.rate) << row.label;
        EXPECT_EQ(printed(config), row.text) << row.label;
    }
    EXPECT_EQ(printed(AudioPipelineConfig()),
              " channel-count=0  sample-num-per-block=0  layout=non-interleaved  aud-codec-type=0  aud-enc-br=128000 ");
}

TEST(AudioPipelineConfig, ComparesTheAudioFieldsAndSurvivesACopyAsItsBase)
{
    AudioPipelineConfig a;
    AudioPipelineConfig b;
    b.mAudioCount = 0;
    b.mFrameRate = FrameRate::Fps60;
    EXPECT_TRUE(a == b) << "an unset channel count is 0; video fields do not count";
    b.setBitRate(96000);
    EXPECT_FALSE(a == b);
    // Back at the default, a and b are equal again, so the next comparison turns on the codec type
    // alone.
    b.setBitRate(128000);
    b.setCodecType(5);
    EXPECT_FALSE(a == b);

    // Code that keeps configurations as their base type copies them whole.
    a.set(2, 44100, 1024, 24, true);
    a.setBitRate(192000);
    // clone() is virtual and copies the derived object, so the audio getters still answer through
    // the base pointer; copying into a plain PipelineConfig would cut the audio fields off.
    std::unique_ptr<PipelineConfig> copy = a.clone();
    EXPECT_EQ(copy->sampleRateIndex(), 1u);
    EXPECT_EQ(copy->bitRate(), 192000u);
    EXPECT_STREQ(copy->formatName(), "S24LE");
}

// The source's appsrc into an appsink, playing.
class PcmSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("pcm"))));
        sink = gst_element_factory_make("appsink", "sink");
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), source.element(), sink, nullptr);
        ASSERT_TRUE(gst_element_link(source.element(), sink));
        // Left at its defaults, with rate and width 0; the tests below nevertheless count 6-byte
        // sample frames at 48000 Hz.
        AudioPipelineConfig config;
        ASSERT_EQ(source.configure(config), STATUS_OK);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    }
    // Elements must be in the NULL state before their last reference goes, and the members are
    // destroyed right after this.
    void TearDown() override { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

    // Message 9 for a fresh buffer of `real` bytes.
    StatusT deliver(uint64_t real, std::vector<uint32_t> words)
    {
        // The descriptor's true size is set apart from the sizes in the words, so a test can make
        // them disagree. Word 0 is the address, word 1 the buffer size, word 4 the bytes written
        // and word 5 the block's index.
        Fd fd = Testing::makeMemfd(real);
        return source.onInputBuffer(fd, words.data(), words.size());
    }
    GstPtr<GstSample> pull()
    {
        return GstPtr<GstSample>(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND));
    }

    Testing::RecordingRouter router;
    DmaAudSrcElement source{router};
    GstObjectPtr<GstElement> pipeline;
    GstElement* sink = nullptr;
};

TEST_F(PcmSource, BlocksOfAnyLengthFollowEachOtherWithoutGaps)
{
    // A short block in the middle: the next one starts where it ended.
    const std::vector<uint32_t> lengths = {6144, 6144, 3072, 6144};
    for (uint32_t i = 0; i < lengths.size(); ++i)
        ASSERT_EQ(deliver(lengths[i], {0, lengths[i], 0, 0, lengths[i], i, 0}), STATUS_OK);
    uint64_t samples = 0;
    for (uint32_t i = 0; i < lengths.size(); ++i) {
        GstPtr<GstSample> sample = pull();
        ASSERT_TRUE(sample) << i;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        EXPECT_EQ(gst_buffer_get_size(buffer), lengths[i]);
        // The blocks hold 1024, 1024, 512 and 1024 samples, so the fourth starts at sample 2560,
        // which is 53333333 ns.
        EXPECT_EQ(GST_BUFFER_PTS(buffer), gst_util_uint64_scale(samples, GST_SECOND, 48000)) << i;
        samples += lengths[i] / 6;
        // The end is rounded from the sample count too, so a duration is the difference of two
        // rounded times: the third block lasts 53333333 - 42666666 = 10666667 ns, one more than
        // 512 samples scaled alone.
        EXPECT_EQ(GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer),
                  gst_util_uint64_scale(samples, GST_SECOND, 48000))
            << i;
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), i);
    }
    EXPECT_EQ(source.stats().emit.load(), 4u);
}

TEST_F(PcmSource, SizesTheMessageCannotBackAreRefused)
{
    // Each row breaks one rule: 12288 bytes from a 6144-byte buffer; 6144 written where word 1
    // allows 6138; 6143, which leaves 5 over after 1023 frames of 6 bytes; and 16 + 6144 = 6160,
    // past the end at 6144.
    struct Row {
        const char* label;
        uint64_t real;
        std::vector<uint32_t> words;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"bytes written beyond the buffer's real size", 6144, {0, 12288, 0, 0, 12288, 1, 0}},
        {"bytes written beyond word 1", 6144, {0, 6138, 0, 0, 6144, 2, 0}},
        {"part of a sample frame", 6144, {0, 6144, 0, 0, 6143, 3, 0}},
        {"page offset pushes the data past the end", 6144, {0x10, 6144, 0, 0, 6144, 4, 0}},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(deliver(row.real, row.words), STATUS_INVALID_PARAMETER) << row.label;
    // Word 4 still names 6144 bytes, more than word 1's 0, yet this is no error: a size of 0 is
    // not judged by the second row's rule.
    EXPECT_EQ(deliver(6144, {0, 0, 0, 0, 6144, 5, 0}), STATUS_OK) << "size 0: dropped quietly";
    EXPECT_EQ(source.stats().drop.load(), rows.size() + 1);
    EXPECT_EQ(source.stats().queued.load(), 0u);

    // The data starts at the address's offset within its page.
    ASSERT_EQ(deliver(0x1000 + 6144, {0x20000010, 6144, 0, 0, 6144, 6, 0}), STATUS_OK);
    GstPtr<GstSample> sample = pull();
    ASSERT_TRUE(sample);
    EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample.get())), 6144u);
    EXPECT_EQ(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get())), 0u) << "refused blocks take no time";
}

TEST(PcmSourceUnconfigured, DropsEveryBlock)
{
    Testing::RecordingRouter router;
    DmaAudSrcElement source(router);
    Fd fd = Testing::makeMemfd(6144);
    const uint32_t words[7] = {0, 6144, 0, 0, 6144, 0, 0};
    // The message itself is well formed. Without configure() the source still answers STATUS_OK,
    // so only the counters tell that the block was dropped.
    EXPECT_EQ(source.onInputBuffer(fd, words, 7), STATUS_OK);
    EXPECT_EQ(source.stats().rx.load(), 1u);
    EXPECT_EQ(source.stats().drop.load(), 1u);
    // No bin adopts the element here, so the test sinks a reference that may still be floating and
    // drops it.
    gst_object_unref(gst_object_ref_sink(source.element()));
}

} // namespace
