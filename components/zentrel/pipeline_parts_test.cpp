// The raw caps of the test pattern and the encoder self-test.
#include <gtest/gtest.h>

#include <string>

#include "pipeline_parts.h"

namespace {

// Turns the caps into text for comparison and releases both the text and the caps. Null caps
// become "(none)", so refused formats fit in the same table.
std::string capsText(const PipelineConfig& config)
{
    GstCaps* caps = makeRawSourceCaps(config);
    if (!caps)
        return "(none)";
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    gst_caps_unref(caps);
    return result;
}

TEST(RawSourceCaps, FollowTheVideoFormatWord)
{
    struct Row {
        const char* label;
        uint32_t word;
        FrameRate rate;
        const char* caps;
    };
    // The first three rows cover progressive and interlaced video and a fractional rate: 59.94
    // comes out as 60000/1001. The last two reach the early return, where no raw format is found
    // and no caps are built.
    const Row rows[] = {
        {"NV12 1080p", 0x021CF013, FrameRate::Fps30,
         "video/x-raw, width=(int)1920, height=(int)1080, format=(string)NV12, interlace-mode=(string)progressive, "
         "framerate=(fraction)30/1"},
        {"NV16 720p 59.94", 0x0168A003, FrameRate::Fps59_94,
         "video/x-raw, width=(int)1280, height=(int)720, format=(string)NV16, interlace-mode=(string)progressive, "
         "framerate=(fraction)60000/1001"},
        {"NV16_10LE32 interlaced: alternate fields need their caps feature", 0x421CF023, FrameRate::Fps25,
         "video/x-raw(format:Interlaced), width=(int)1920, height=(int)1080, format=(string)NV16_10LE32, "
         "interlace-mode=(string)alternate, framerate=(fraction)25/1"},
        {"special size word: no raw format, no caps", PackedVideoFormat::kSize500x100, FrameRate::Fps30, "(none)"},
        {"unknown buffer format", 0x021CF001, FrameRate::Fps30, "(none)"},
    };
    for (const Row& row : rows) {
        PipelineConfig config;
        config.mVideoFormat = PackedVideoFormat(row.word);
        config.mFrameRate = row.rate;
        // The whole text is compared, so this also fixes the order of the fields: width, height,
        // format, interlace mode, frame rate.
        EXPECT_EQ(capsText(config), row.caps) << row.label;
    }
}

} // namespace
