// The decoder bin in a real pipeline with the hardware-codec elements, fed
// ffmpeg-made streams: the raw caps it fixes, the decoder settings, the
// environment variable, codec switches, and pictures equal to ffmpeg's.

#include "gst_pipeline/h26x_decoder.h"

#include <cstdlib>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <string>

#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/codec_test_util.h"
#include "gst_pipeline/raw_video_format.h"
#include "testing/media_testing.h"

namespace {

using Codec = CodecConfig::Codec;
using namespace MediaTesting;

// A decoding configuration of the type (playback unless said otherwise).
PipelineConfig decoding(Codec codec, uint8_t format, uint32_t width, uint32_t height, FrameRate rate = FrameRate::Fps25,
                        PipelineConfig::Type type = PipelineConfig::Type::Playback)
{
    // The type goes in before makeCodecConfig is called, because that call receives the whole
    // configuration and can depend on the type as well as on the format and size.
    PipelineConfig config = formatConfig(format, width, height, rate);
    config.mType = type;
    config.mCodecConfig = makeCodecConfig(config, codec, QualityPreset::None, 0);
    return config;
}

// One pipeline with a decoder under test. The destructor body runs before the members are
// destroyed, so the pipeline gives up its elements first and the H26xDecoder that refers to them
// goes last.
struct Harness {
    GstElement* pipeline = gst_pipeline_new("zentrel");
    H26xDecoder decoder;
    // A failed ASSERT in here returns from add() alone; the calling test carries on and has to
    // notice the failure itself.
    void add() { ASSERT_EQ(decoder.addToBin(pipeline), STATUS_OK); }
    ~Harness()
    {
        // GStreamer wants elements back in the NULL state before their last reference goes; this
        // also stops the streaming threads.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};

// Restores DEC_EXTRA_IP_BUFFERS as the test found it.
struct SavedEnvironment {
    // Meaningful only while set is true. The separate flag keeps a variable that was absent apart
    // from one that existed without text.
    std::string value;
    bool set;
    SavedEnvironment()
    {
        // The text is copied into value because a later setenv or unsetenv may invalidate the
        // pointer getenv returned.
        const char* current = getenv("DEC_EXTRA_IP_BUFFERS");
        set = current != nullptr;
        value = current ? current : "";
    }
    ~SavedEnvironment()
    {
        if (set)
            setenv("DEC_EXTRA_IP_BUFFERS", value.c_str(), 1);
        else
            unsetenv("DEC_EXTRA_IP_BUFFERS");
    }
};

// Returns the caps of the bin's "decCapsFilter" in GStreamer's text form. The decoder must be in
// the bin and configured, since neither the lookup nor the caps are checked for null.
std::string capsText(GstElement* pipeline)
{
    // The lookup and the caps read below each hand over a reference, so both are dropped again
    // before returning.
    GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), "decCapsFilter");
    GstCaps* caps = nullptr;
    g_object_get(filter, "caps", &caps, nullptr);
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    gst_caps_unref(caps);
    gst_object_unref(filter);
    return result;
}

// Compares whole caps strings, so a missing field, another field order or a missing caps feature
// fails a row just as a wrong value does. The rows expect format 19 as NV12, 3 as NV16, 35 as
// NV16_10LE32 and 51 as UNKNOWN, with configure still returning STATUS_OK for the unknown ones.
TEST(H26xDecoder, FixesTheRawCapsOfTheConfiguration)
{
    struct Row {
        const char* label;
        PipelineConfig config;
        const char* caps;
    };
    PipelineConfig interlaced = decoding(Codec::H264, 19, 1920, 1080, FrameRate::Fps59_94);
    // Bit 30 of the packed word marks the picture as interlaced; the other bits keep format and
    // size. The caps then change to alternate fields, yet their height stays that of the full
    // frame, 1080.
    interlaced.mVideoFormat = PackedVideoFormat(interlaced.mVideoFormat.word | (1u << 30));
    PipelineConfig special = decoding(Codec::H264, 19, 640, 360);
    // Replaces the whole word, so format 19 and 640x360 no longer count: the row expects 500x100
    // and an unknown format, with the 25/1 frame rate unchanged.
    special.mVideoFormat = PackedVideoFormat(PackedVideoFormat::kSize500x100);
    Row rows[] = {
        {"interlaced 8-bit 4:2:0 at 59.94", std::move(interlaced),
         "video/x-raw(format:Interlaced), width=(int)1920, height=(int)1080, format=(string)NV12, "
         "interlace-mode=(string)alternate, framerate=(fraction)60000/1001"},
        {"8-bit 4:2:2", decoding(Codec::H265, 3, 1280, 720),
         "video/x-raw, width=(int)1280, height=(int)720, format=(string)NV16, interlace-mode=(string)progressive, "
         "framerate=(fraction)25/1"},
        {"10-bit 4:2:2", decoding(Codec::H265, 35, 3840, 2160, FrameRate::Fps50),
         "video/x-raw, width=(int)3840, height=(int)2160, format=(string)NV16_10LE32, "
         "interlace-mode=(string)progressive, framerate=(fraction)50/1"},
        {"the 500x100 word", std::move(special),
         "video/x-raw, width=(int)500, height=(int)100, format=(string)UNKNOWN, "
         "interlace-mode=(string)progressive, framerate=(fraction)25/1"},
        {"10-bit 4:2:0 has no raw format here", decoding(Codec::H264, 51, 640, 360),
         "video/x-raw, width=(int)640, height=(int)360, format=(string)UNKNOWN, "
         "interlace-mode=(string)progressive, framerate=(fraction)25/1"},
    };
    // The rows are not const because configure takes its configuration by non-const reference.
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h;
        h.add();
        ASSERT_EQ(h.decoder.configure(row.config), STATUS_OK);
        EXPECT_EQ(capsText(h.pipeline), row.caps);
    }
}

TEST(H26xDecoder, SetsTheDecoderOfTheConfiguredCodec)
{
    struct Row {
        PipelineConfig::Type type;
        Codec codec;
        // The last two rows share the H.264 codec and differ only in pipeline type, which shows
        // that split-input follows the type and not the codec.
        bool splitInput;
    };
    const Row rows[] = {
        {PipelineConfig::Type::Playback, Codec::H265, true},
        {PipelineConfig::Type::StreamRxZARP, Codec::H264, true},
        {PipelineConfig::Type::StreamRxNDI, Codec::H264, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.type));
        Harness h;
        // Differs from the default of 6, so reading back 9 proves that the member reached the
        // decoder. It has to be set before configure.
        h.decoder.mEntropyBuffers = 9;
        h.add();
        PipelineConfig config = decoding(row.codec, 19, 640, 360, FrameRate::Fps25, row.type);
        ASSERT_EQ(h.decoder.configure(config), STATUS_OK);
        GstElement* decoder = (row.codec == Codec::H265 ? h.decoder.decoderH265() : h.decoder.decoderH264()).element();
        guint entropy = 0;
        // The starting values of entropy and lowLatency differ from the expected ones, so a read
        // that leaves them untouched fails the test.
        gboolean lowLatency = FALSE, splitInput = TRUE;
        g_object_get(decoder, "internal-entropy-buffers", &entropy, "low-latency", &lowLatency, "split-input",
                     &splitInput, nullptr);
        EXPECT_EQ(entropy, 9u);
        EXPECT_TRUE(lowLatency);
        EXPECT_EQ(bool(splitInput), row.splitInput);
    }
}

// Covers the three outcomes of configure: an unset variable gets the count (11 becomes "11"), a
// given value wins over the count ("7" stays with 4), and a count of 0 removes the variable even
// if it was given.
TEST(H26xDecoder, PublishesExtraInputBuffersWithoutReplacingAGivenValue)
{
    // Declared first and so destroyed last: the environment is restored after every Harness is
    // gone, also when an ASSERT leaves the test early.
    SavedEnvironment saved;
    struct Row {
        const char* before; // null: unset
        uint32_t extra;
        const char* after; // null: unset
    };
    const Row rows[] = {
        {nullptr, 4, "4"}, {nullptr, 11, "11"}, {"7", 4, "7"}, {"7", 0, nullptr}, {nullptr, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.before ? row.before : "unset") + " " + std::to_string(row.extra));
        // Each row fixes its own starting state, since configure in the row before may have left
        // the variable set.
        if (row.before)
            setenv("DEC_EXTRA_IP_BUFFERS", row.before, 1);
        else
            unsetenv("DEC_EXTRA_IP_BUFFERS");
        Harness h;
        h.decoder.mExtraIpBuffers = row.extra;
        h.add();
        PipelineConfig config = decoding(Codec::H264, 19, 640, 360);
        ASSERT_EQ(h.decoder.configure(config), STATUS_OK);
        // Read without starting the pipeline: configure itself must publish the variable, as the
        // decoder reads it on starting.
        const char* now = getenv("DEC_EXTRA_IP_BUFFERS");
        if (row.after)
            EXPECT_STREQ(now, row.after);
        else
            EXPECT_EQ(now, nullptr);
    }
    // Built without makeCodecConfig, unlike what decoding() returns, so configure finds no codec
    // configuration to work with.
    PipelineConfig empty = formatConfig(19, 640, 360);
    Harness h;
    h.add();
    EXPECT_EQ(h.decoder.configure(empty), STATUS_INVALID_PARAMETER);
}

// Decodes an ffmpeg-made stream through the bin into a file of raw frames.
std::string decodeToFile(Harness& h, PipelineConfig& config, const std::string& input, const std::string& output)
{
    // Returns an empty string on success and otherwise a message, which the caller's ASSERT_EQ
    // against "" then prints.
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    g_object_set(source, "location", input.c_str(), nullptr);
    GstElement* sink = gst_element_factory_make("filesink", nullptr);
    g_object_set(sink, "location", output.c_str(), nullptr);
    // Source and sink join the pipeline before any linking, because gst_element_link needs both
    // elements under the same parent.
    gst_bin_add_many(GST_BIN(h.pipeline), source, sink, nullptr);
    h.add();
    // Configured before the outer links are made and before anything runs. An H.264 configuration
    // relinks here, as addToBin starts with the H.265 chain.
    if (h.decoder.configure(config) != STATUS_OK)
        return "configure failed";
    if (!gst_element_link(source, h.decoder.inQueue().element())
        || !gst_element_link(h.decoder.outQueue().element(), sink))
        return "link failed";
    return runToEos(h.pipeline);
}

TEST(H26xDecoder, DecodesFfmpegStreamsToTheirPictures)
{
    struct Row {
        const char* label;
        Codec codec;
        const char* pixFmt;
        uint8_t format;
        bool showFps;
        // Null limits the row to the check of the output size; otherwise the pictures are compared
        // byte for byte as well.
        const char* reference; // ffmpeg's pixel format of the same frames, or null
        bool interlaced = false;
    };
    // clang-format off
    const Row rows[] = {
        {"H.264 4:2:0 as NV12",               Codec::H264, "yuv420p",     19, false, "nv12"},
        {"H.265 4:2:0 as NV12, with display", Codec::H265, "yuv420p",     19, true,  "nv12"},
        {"H.265 10-bit 4:2:2 as NV16_10LE32", Codec::H265, "yuv422p10le", 35, false, nullptr},
        {"H.264 8-bit 4:2:2 as NV16",         Codec::H264, "yuv422p",     3,  false, nullptr},
        {"H.264 interlaced as NV12 fields",   Codec::H264, "yuv420p",     19, false, nullptr, true},
    };
    // clang-format on
    const int kFrames = 10;
    // Shared by all rows, so files of one row are overwritten by the next; ffmpeg gets -y for that
    // reason.
    ScratchDir scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const bool h264 = row.codec == Codec::H264;
        const std::string input = scratch.path(h264 ? "in.h264" : "in.h265");
        std::string errors;
        // With up to two B-frames in a row, coded order can differ from display order, so the
        // comparison also covers the reordering of the decoded pictures.
        std::vector<std::string> command{"ffmpeg",    "-v",
                                         "error",     "-y",
                                         "-f",        "lavfi",
                                         "-i",        "testsrc=size=320x240:rate=25",
                                         "-frames:v", std::to_string(kFrames),
                                         "-pix_fmt",  row.pixFmt,
                                         "-c:v",      h264 ? "libx264" : "libx265",
                                         "-bf",       "2"};
        // Asks the encoder for interlaced coding, top field first. The configuration needs its own
        // interlaced bit, set further down, to match this stream.
        if (row.interlaced)
            command.insert(command.end(), {"-flags", "+ildct+ilme", "-x264-params", "tff=1"});
        command.push_back(input);
        ASSERT_EQ(runTool(command, &errors), 0) << errors;
        Harness h;
        // Must precede decodeToFile, whose call to addToBin decides whether a display is built.
        h.decoder.mShowFps = row.showFps;
        PipelineConfig config = decoding(row.codec, row.format, 320, 240);
        if (row.interlaced)
            config.mVideoFormat = PackedVideoFormat(config.mVideoFormat.word | (1u << 30));
        const std::string output = scratch.path("out.raw");
        ASSERT_EQ(decodeToFile(h, config, input, output), "");
        // The decoder read the count the bin published when it started.
        guint extra = 0;
        g_object_get((h264 ? h.decoder.decoderH264() : h.decoder.decoderH265()).element(), "extra-input-buffers",
                     &extra, nullptr);
        // Stops here on an unset variable, because atoi must not get a null pointer. The count is
        // compared with the variable and not with the default 4, since a value already in the
        // environment is kept.
        ASSERT_NE(getenv("DEC_EXTRA_IP_BUFFERS"), nullptr);
        EXPECT_EQ(extra, guint(atoi(getenv("DEC_EXTRA_IP_BUFFERS"))));
        // Gives the bytes of one full frame: NV12 at 320x240 takes 320 * 240 * 3 / 2 = 115200, so
        // ten frames make 1152000. Interlaced output arrives as fields of half the height, two to
        // a frame, which adds up to the same total.
        GstVideoInfo info;
        gst_video_info_set_format(&info, videoFormatOf(row.format), 320, 240);
        const std::vector<uint8_t> frames = readFile(output);
        EXPECT_EQ(frames.size(), GST_VIDEO_INFO_SIZE(&info) * kFrames);
        if (!row.reference)
            continue;
        // ffmpeg decodes the same coded stream, not the original test picture, so losses from
        // encoding appear on both sides and exact equality can be demanded.
        const std::string reference = scratch.path("reference.raw");
        ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-y", "-i", input, "-f", "rawvideo", "-pix_fmt", row.reference,
                           reference}),
                  0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing more than a million bytes.
        EXPECT_TRUE(frames == readFile(reference)) << "not the pictures ffmpeg decodes";
    }
}

} // namespace
