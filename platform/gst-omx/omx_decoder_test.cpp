// The decoder elements on ffmpeg-made streams: the frames come out in the
// format the caps filter asks for, the same pictures ffmpeg decodes.

#include <cstdlib>
#include <cstring>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <string>

#include "testing/media_testing.h"

namespace {

using namespace MediaTesting;

struct GstEnvironment : ::testing::Environment {
    void SetUp() override { initGstreamer(); }
};
// Registered before main runs, so GStreamer is up before the first test; googletest deletes the
// object.
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

constexpr int kFrames = 12;

// An ffmpeg-made elementary stream of kFrames 320x240 frames.
std::string makeStream(const ScratchDir& scratch, const char* encoder, const char* pixFmt, const std::string& name)
{
    const std::string file = scratch.path(name);
    std::string errors;
    // "-bf 2" allows B-frames, so pictures may be stored in another order than they are shown and
    // the decoder has to put them back in order.
    int status = runTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                          "-frames:v", std::to_string(kFrames), "-pix_fmt", pixFmt, "-c:v", encoder, "-bf", "2",
                          "-x265-params", "log-level=error", file},
                         &errors);
    if (status != 0) {
        // -x265-params is only known to libx265.
        status = runTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                          "-frames:v", std::to_string(kFrames), "-pix_fmt", pixFmt, "-c:v", encoder, "-bf", "2", file},
                         &errors);
    }
    // An EXPECT, because googletest's ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(status, 0) << errors;
    return file;
}

// 8-bit semi-planar frames (NV12, NV16) as planar ones (I420, Y42B), the
// forms ffmpeg writes.
std::vector<uint8_t> toPlanar(const std::vector<uint8_t>& frames, const GstVideoInfo& info)
{
    // Copies the luma of each frame as it is, then splits the chroma pairs. For 320x240 NV12 the
    // frame has 115200 bytes and the luma 76800, which leaves 19200 pairs; for NV16 it is 153600
    // bytes and 38400 pairs. This relies on rows without padding, which holds for the width of 320
    // used here.
    const size_t frameSize = GST_VIDEO_INFO_SIZE(&info);
    const size_t lumaSize = GST_VIDEO_INFO_PLANE_OFFSET(&info, 1);
    const size_t pairs = (frameSize - lumaSize) / 2;
    std::vector<uint8_t> planar;
    // A cut-off frame at the end is left out, so the result is then shorter than the reference and
    // the comparison fails.
    for (size_t frame = 0; frame + frameSize <= frames.size(); frame += frameSize) {
        const uint8_t* f = frames.data() + frame;
        planar.insert(planar.end(), f, f + lumaSize);
        // The first pass takes the even chroma bytes (U) and the second the odd ones (V), giving
        // the plane order of I420 and Y42B.
        for (int component = 0; component < 2; ++component)
            for (size_t i = 0; i < pairs; ++i)
                planar.push_back(f[lumaSize + 2 * i + component]);
    }
    return planar;
}

TEST(OmxDecoder, OutputsTheFormatTheCapsFilterAsksFor)
{
    struct Row {
        const char* label;
        const char* codec;
        const char* ffmpegEncoder;
        const char* pixFmt;
        const char* format;
        const char* ffmpegReference; // planar pixel format of ffmpeg's own decode, or null
    };
    // clang-format off
    const Row rows[] = {
        {"H.264 4:2:0 8-bit as NV12",        "264", "libx264", "yuv420p",     "NV12",        "yuv420p"},
        {"H.264 4:2:2 8-bit as NV16",        "264", "libx264", "yuv422p",     "NV16",        "yuv422p"},
        {"H.264 4:2:2 10-bit as NV16_10LE32", "264", "libx264", "yuv422p10le", "NV16_10LE32", nullptr},
        {"H.265 4:2:0 8-bit as NV12",        "265", "libx265", "yuv420p",     "NV12",        "yuv420p"},
        {"H.265 4:2:2 10-bit as NV16_10LE32", "265", "libx265", "yuv422p10le", "NV16_10LE32", nullptr},
    };
    // clang-format on
    ScratchDir scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The codec number completes the file suffix here and the element names below: "264" gives
        // in.h264, h264parse and omxh264dec. Rows share the scratch files, each run writing them
        // anew.
        const std::string input = makeStream(scratch, row.ffmpegEncoder, row.pixFmt, std::string("in.h") + row.codec);
        const std::string output = scratch.path("out.raw");
        ASSERT_EQ(runPipeline(std::string("filesrc location=") + input + " ! h" + row.codec + "parse ! omxh" + row.codec
                              + "dec ! video/x-raw,format=" + row.format + " ! filesink location=" + output),
                  "");
        std::vector<uint8_t> frames = readFile(output);
        GstVideoInfo info;
        gst_video_info_set_format(&info, gst_video_format_from_string(row.format), 320, 240);
        // The size comes from GStreamer's own layout of the format. NV12 gives 115200 bytes a
        // frame, so 1382400 for 12 frames. NV16_10LE32 packs three samples into four bytes, so a
        // row of 320 takes 107 words, or 428 bytes.
        EXPECT_EQ(frames.size(), GST_VIDEO_INFO_SIZE(&info) * kFrames);
        // The 10-bit rows have no planar reference, so they are checked by size only.
        if (!row.ffmpegReference)
            continue;
        const std::string reference = scratch.path("reference.raw");
        ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-y", "-i", input, "-f", "rawvideo", "-pix_fmt",
                           row.ffmpegReference, reference}),
                  0);
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the
        // bytes of both files.
        EXPECT_TRUE(toPlanar(frames, info) == readFile(reference)) << "not the pictures ffmpeg decodes";
    }
}

// Interlaced pictures leave as alternate fields when the caps filter asks
// for them, as the hardware decoder gives them: the top field (even lines)
// first, the bottom field (odd lines) half a frame later.
TEST(OmxDecoder, SplitsInterlacedFramesIntoAlternateFields)
{
    ScratchDir scratch;
    const std::string input = scratch.path("interlaced.h264");
    std::string errors;
    // The flags ask for interlaced coding, and tff=1 marks the top field as first. The test source
    // makes whole pictures, so both fields of a frame come from the same one.
    ASSERT_EQ(
        runTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "6",
                 "-pix_fmt", "yuv420p", "-c:v", "libx264", "-flags", "+ildct+ilme", "-x264-params", "tff=1", input},
                &errors),
        0)
        << errors;
    const std::string reference = scratch.path("reference.nv12");
    ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-y", "-i", input, "-f", "rawvideo", "-pix_fmt", "nv12", reference}),
              0);
    const std::vector<uint8_t> frames = readFile(reference);
    // NV12 has 320x240 luma bytes and half as many chroma bytes: 115200 in all.
    const size_t frameSize = 320 * 240 * 3 / 2;
    ASSERT_EQ(frames.size(), frameSize * 6);

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=" + input
         + " ! h264parse ! omxh264dec ! capsfilter caps=\"video/x-raw(format:Interlaced),format=NV12,width=320,"
           "height=240,interlace-mode=alternate\" ! appsink name=sink sync=false")
            .c_str(),
        &error);
    ASSERT_EQ(error, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<GstSample*> fields;
    // Ends at end of stream, or after 30 seconds without a sample. The samples are kept because
    // each field's time is compared with that of the field before it.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND))
        fields.push_back(sample);
    // Six frames of two fields each.
    ASSERT_EQ(fields.size(), 12u);
    for (size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(i);
        GstBuffer* buffer = gst_sample_get_buffer(fields[i]);
        const bool top = i % 2 == 0;
        EXPECT_TRUE(top ? GST_VIDEO_BUFFER_IS_TOP_FIELD(buffer) : GST_VIDEO_BUFFER_IS_BOTTOM_FIELD(buffer));
        if (i > 0) {
            // At 25 frames a second a frame lasts 40 ms, so its second field follows 20 ms after
            // the first, and the next frame's first field 20 ms after that.
            EXPECT_EQ(GST_BUFFER_PTS(buffer) - GST_BUFFER_PTS(gst_sample_get_buffer(fields[i - 1])), GST_SECOND / 50);
        }
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        // A field has 120 luma rows and 60 chroma rows of 320 bytes: 38400 + 19200 = 57600, half a
        // frame.
        ASSERT_EQ(map.size, frameSize / 2);
        // Luma rows, then the interleaved chroma rows, of every second line.
        const uint8_t* frame = frames.data() + (i / 2) * frameSize;
        bool same = true;
        for (size_t row = 0; row < 120; ++row)
            same &= memcmp(map.data + row * 320, frame + (2 * row + (top ? 0 : 1)) * 320, 320) == 0;
        // Chroma starts after 120 luma rows in the field but after 240 in the whole picture; the
        // same even and odd choice of lines applies to its 120 rows.
        for (size_t row = 0; row < 60; ++row)
            same &= memcmp(map.data + 320 * 120 + row * 320, frame + 320 * 240 + (2 * row + (top ? 0 : 1)) * 320, 320)
                == 0;
        EXPECT_TRUE(same) << "not the lines of ffmpeg's picture";
        gst_buffer_unmap(buffer, &map);
    }
    for (GstSample* sample : fields)
        gst_sample_unref(sample);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// Owns one decoder for the length of a scope. The destructor also runs when an ASSERT leaves the
// test early, and brings the element to NULL before the last unref, as GStreamer requires.
struct DecoderRef {
    GstElement* element = gst_element_factory_make("omxh264dec", nullptr);
    DecoderRef() { gst_object_ref_sink(element); }
    ~DecoderRef()
    {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
    }
};

TEST(OmxDecoder, ReadsExtraInputBuffersFromTheEnvironmentWhenItStarts)
{
    struct Row {
        const char* value; // null: unset
        guint expected;
    };
    // Only text that is a whole non-negative number counts: "7x" and "-3" give 0, as do an empty
    // and an unset variable.
    const Row rows[] = {{"4", 4}, {"12", 12}, {nullptr, 0}, {"", 0}, {"many", 0}, {"-3", 0}, {"7x", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value)
            setenv("DEC_EXTRA_IP_BUFFERS", row.value, 1);
        else
            unsetenv("DEC_EXTRA_IP_BUFFERS");
        DecoderRef decoder;
        // The variable is already set when the decoder goes to READY, and each row uses a new
        // decoder so that no earlier value carries over.
        ASSERT_EQ(gst_element_set_state(decoder.element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        // 99 is not expected by any row, so a property read that wrote nothing would be noticed.
        guint extra = 99;
        g_object_get(decoder.element, "extra-input-buffers", &extra, nullptr);
        EXPECT_EQ(extra, row.expected);
    }
    // The environment belongs to the whole process, so it is cleared for the tests that run after
    // this one.
    unsetenv("DEC_EXTRA_IP_BUFFERS");
}

TEST(OmxDecoder, LowLatencyDecodesWithSliceThreadsOnly)
{
    for (bool lowLatency : {true, false}) {
        SCOPED_TRACE(lowLatency);
        DecoderRef decoder;
        // Set while the element is still in NULL; the inner decoder is looked at only after the
        // change to READY.
        g_object_set(decoder.element, "low-latency", lowLatency, nullptr);
        ASSERT_EQ(gst_element_set_state(decoder.element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        GstElement* inner = gst_bin_get_by_name(GST_BIN(decoder.element), "decoder");
        ASSERT_NE(inner, nullptr);
        // The flags type is defined inside the plugin of the inner decoder, so the test finds it
        // at run time through the property and looks "slice" up by its nick instead of fixing a
        // number.
        GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(inner), "thread-type");
        ASSERT_NE(param, nullptr);
        GValue threads = G_VALUE_INIT;
        g_value_init(&threads, param->value_type);
        g_object_get_property(G_OBJECT(inner), "thread-type", &threads);
        // This reference keeps the class, and with it the entry that slice points to, valid until
        // the comparison is done.
        GFlagsClass* flags = G_FLAGS_CLASS(g_type_class_ref(param->value_type));
        const GFlagsValue* slice = g_flags_get_value_by_nick(flags, "slice");
        ASSERT_NE(slice, nullptr);
        // Low latency must give the slice flag alone, so frame threading is off as well; otherwise
        // no flag is set.
        EXPECT_EQ(g_value_get_flags(&threads), lowLatency ? slice->value : 0u);
        g_type_class_unref(flags);
        g_value_unset(&threads);
        gst_object_unref(inner);
    }
}

} // namespace
