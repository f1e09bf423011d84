/*
 * Pins down how the frame metadata is registered, added, copied and refused. The cases attach it
 * to small buffers through the three adding forms, then read it back from the buffer itself or
 * from a copy made by GStreamer, which runs the transform hook on the way. The failure cases pass
 * a null buffer or a scaling quark and check the log line as well as the result.
 */
#include "gst_pipeline/frame_metadata.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstring>

#include "gst_pipeline/gst_ptr.h"
#include "util/testing/log_capture.h"

namespace {

using Testing::captureLog;

GstPtr<GstBuffer> newBuffer()
{
    return GstPtr<GstBuffer>(gst_buffer_new_allocate(nullptr, 64, nullptr));
}

// valid is set to 1 here, so a value from this helper never packs to extra words of 0, which would
// read as no timecode.
FrameTimecode timecode(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t frames, uint8_t flag)
{
    FrameTimecode value;
    value.valid = 1;
    value.flag = flag;
    value.hours = hours;
    value.minutes = minutes;
    value.seconds = seconds;
    value.frames = frames;
    return value;
}

TEST(FrameMetadata, RegistersOneApiTypeAndOneInfo)
{
    EXPECT_STREQ(g_type_name(gst_veltra_frame_meta_api_get_type()), "GstVeltraFrameMetaAPI");
    const GstMetaInfo* info = gst_veltra_frame_meta_get_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info, gst_veltra_frame_meta_get_info());
    EXPECT_EQ(info->size, 40u);
    EXPECT_EQ(info->api, gst_veltra_frame_meta_api_get_type());
}

TEST(FrameMetadata, ThreeArgumentFormHasNoTimecode)
{
    GstPtr<GstBuffer> buffer = newBuffer();
    GstVeltraFrameMeta* meta = gst_buffer_add_veltra_frame_meta(buffer.get(), 17, 123456789ULL);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(gst_buffer_get_veltra_frame_meta(buffer.get()), meta);
    EXPECT_EQ(meta->frameId, 17u);
    EXPECT_EQ(meta->timestamp, 123456789ULL);
    EXPECT_EQ(meta->timecode.valid, 0);
    EXPECT_EQ(meta->extraWord0(), 0u);
    EXPECT_EQ(meta->extraWord1(), 0u);
}

TEST(FrameMetadata, CopyCarriesFrameIdTimestampAndTimecode)
{
    GstPtr<GstBuffer> buffer = newBuffer();
    ASSERT_NE(gst_buffer_add_veltra_frame_meta(buffer.get(), 0x12345678, 42, timecode(13, 59, 58, 24, 1)), nullptr);
    GstPtr<GstBuffer> copy(gst_buffer_copy(buffer.get()));
    const GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(copy.get());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->frameId, 0x12345678u);
    EXPECT_EQ(meta->timestamp, 42u);
    // In field order: valid 1, flag 1, hours 13 = 0x0D, minutes 59 = 0x3B, seconds 58 = 0x3A,
    // frames 24 = 0x18.
    EXPECT_EQ(memcmp(&meta->timecode, "\x01\x01\x0D\x3B\x3A\x18", 6), 0);

    // A partial copy carries it too.
    GstPtr<GstBuffer> region(gst_buffer_copy_region(buffer.get(), GST_BUFFER_COPY_ALL, 8, 8));
    ASSERT_NE(gst_buffer_get_veltra_frame_meta(region.get()), nullptr);
    EXPECT_EQ(gst_buffer_get_veltra_frame_meta(region.get())->frameId, 0x12345678u);
}

TEST(FrameMetadata, ScalingTransformIsRefusedAndLogged)
{
    GstPtr<GstBuffer> buffer = newBuffer();
    GstVeltraFrameMeta* meta = gst_buffer_add_veltra_frame_meta(buffer.get(), 5, 6);
    ASSERT_NE(meta, nullptr);
    GstPtr<GstBuffer> scaled = newBuffer();
    const GQuark scale = gst_video_meta_transform_scale_get_quark();
    // Starts as TRUE so that the check below fails unless the hook really returned FALSE.
    gboolean result = TRUE;
    const std::string log = captureLog(
        [&] { result = veltra_frame_meta_transform(scaled.get(), &meta->meta, buffer.get(), scale, nullptr); });
    EXPECT_FALSE(result);
    EXPECT_EQ(gst_buffer_get_veltra_frame_meta(scaled.get()), nullptr);
    EXPECT_NE(log.find("Unhandled type " + std::to_string(scale)), std::string::npos) << log;
}

// The streaming elements' two extra words are the timecode's byte image.
TEST(FrameMetadata, ExtraWordsAreTheTimecodeBytesLittleEndian)
{
    struct Row {
        const char* label;
        FrameTimecode timecode;
        uint32_t low;
        uint32_t high;
    };
    // For 10:20:30:12 the low word holds, from its lowest byte, valid 01, flag 00, hours 0A and
    // minutes 14, hence 0x140A0001; the high word holds seconds 1E and frames 0C, hence 0x0C1E.
    const Row rows[] = {
        {"none", FrameTimecode{}, 0, 0},
        {"10:20:30:12", timecode(10, 20, 30, 12, 0), 0x140A0001, 0x0C1E},
        {"flag set, 23:59:59:59", timecode(23, 59, 59, 59, 1), 0x3B170101, 0x3B3B},
    };
    for (const Row& row : rows) {
        const uint64_t words = frameTimecodeToWords(row.timecode);
        EXPECT_EQ(uint32_t(words), row.low) << row.label;
        EXPECT_EQ(uint32_t(words >> 32), row.high) << row.label;
        // Eight zeroed bytes, because the timecode fills just six and the top two must be 0 to
        // equal the packed value. The comparison relies on a little-endian machine, as the packing
        // puts the first byte lowest.
        uint8_t bytes[8] = {};
        memcpy(bytes, &row.timecode, 6);
        uint64_t image = 0;
        memcpy(&image, bytes, 8);
        EXPECT_EQ(image, words) << row.label << ": the same bytes";

        GstPtr<GstBuffer> buffer = newBuffer();
        // words is a uint64_t, which selects the overload that unpacks extra words rather than the
        // one taking a FrameTimecode.
        GstVeltraFrameMeta* meta = gst_buffer_add_veltra_frame_meta(buffer.get(), 1, 2, words);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(memcmp(&meta->timecode, &row.timecode, 6), 0) << row.label;
        EXPECT_EQ(meta->extraWord0(), row.low) << row.label;
        EXPECT_EQ(meta->extraWord1(), row.high) << row.label;
    }
}

TEST(FrameMetadata, AddingToNoBufferFailsWithItsLogLine)
{
    // A non-null start value, never dereferenced, so that the null check proves the call returned
    // null.
    GstVeltraFrameMeta* meta = reinterpret_cast<GstVeltraFrameMeta*>(1);
    const std::string log = captureLog([&] { meta = gst_buffer_add_veltra_frame_meta(nullptr, 1, 2); });
    EXPECT_EQ(meta, nullptr);
    EXPECT_NE(log.find("Failed to add meta"), std::string::npos) << log;
}

} // namespace
