// The encoder elements as pipelines see them: properties by name and nick,
// and streams that ffprobe reads with the settings they were asked for.

#include <algorithm>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "testing/media_testing.h"

namespace {

using namespace MediaTesting;

// Googletest runs SetUp once before the first test, so the tests can create elements without each
// calling gst_init.
struct GstEnvironment : ::testing::Environment {
    void SetUp() override { initGstreamer(); }
};
// The call runs during static initialisation, before RUN_ALL_TESTS, which is when environments
// have to be registered. Googletest takes ownership of the object, so nothing here deletes it; the
// variable only gives the call a place to happen.
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Owns one element that is used outside a pipeline. The element is null when the factory is not
// found, so tests assert on it before use. Each instance drops one reference at the end of its
// scope, so it must not be copied.
struct ElementRef {
    GstElement* element;
    explicit ElementRef(const char* factory)
        : element(gst_element_factory_make(factory, nullptr))
    {
        // A new element comes with a floating reference. Sinking it makes the reference ours, to
        // match the unref in the destructor.
        if (element)
            gst_object_ref_sink(element);
    }
    ~ElementRef()
    {
        if (element) {
            // GStreamer requires an element to be in the NULL state before its last reference
            // goes.
            gst_element_set_state(element, GST_STATE_NULL);
            gst_object_unref(element);
        }
    }
};

TEST(OmxElements, AreRegisteredWithRankNone)
{
    for (const char* name : {"omxh264enc", "omxh265enc", "omxh264dec", "omxh265dec"}) {
        SCOPED_TRACE(name);
        GstElementFactory* factory = gst_element_factory_find(name);
        // A failed ASSERT returns from the whole test, so the names after a missing one are not
        // tried.
        ASSERT_NE(factory, nullptr) << "is GST_PLUGIN_PATH set to the plugin's build directory?";
        // Rank NONE keeps autoplugging elements such as decodebin from picking these codecs, so a
        // pipeline has to name them.
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), GST_RANK_NONE);
        gst_object_unref(factory);
    }
}

// Every property the pipelines set, set from text as gst_util_set_object_arg
// does and read back as a number.
TEST(OmxEncoderProperties, TakeTheNicksAndNumbersThatPipelinesSet)
{
    struct Row {
        const char* factory;
        const char* property;
        const char* text;
        // 64 bits wide, so that 4294967295, the largest guint, and signed enum values compare
        // without wrapping.
        gint64 expected;
    };
    // For a nick the expected number is the enum value in omx_enums.h: "low-delay-p" gives 5 and
    // "low-latency" gives 0x7F000001. The bitrate rows use the largest 32-bit unsigned value,
    // which a signed property could not hold.
    const Row rows[] = {
        {"omxh264enc", "control-rate", "low-latency", 0x7F000001},
        {"omxh264enc", "control-rate", "capped-variable", 0x7F000002},
        {"omxh264enc", "control-rate", "variable", 1},
        {"omxh265enc", "control-rate", "constant", 2},
        {"omxh264enc", "target-bitrate", "4294967295", 4294967295LL},
        {"omxh265enc", "max-bitrate", "4294967295", 4294967295LL},
        {"omxh264enc", "max-quality-target", "20", 20},
        {"omxh264enc", "gop-length", "60", 60},
        {"omxh264enc", "gop-mode", "low-delay-p", 5},
        {"omxh265enc", "gop-mode", "basic", 0},
        {"omxh264enc", "b-frames", "2", 2},
        {"omxh265enc", "gdr-mode", "horizontal", 2},
        {"omxh265enc", "gdr-mode", "vertical", 1},
        {"omxh265enc", "gdr-mode", "disabled", 0},
        {"omxh264enc", "entropy-mode", "CAVLC", 0},
        {"omxh264enc", "entropy-mode", "CABAC", 1},
        {"omxh264enc", "scaling-list", "3", 3},
        {"omxh264enc", "nal-header-type", "annexb", 0},
        {"omxh265enc", "nal-header-type", "len4byte", 1},
        {"omxh264enc", "min-qp", "10", 10},
        {"omxh264enc", "max-qp", "51", 51},
        {"omxh265enc", "quant-i-frames", "20", 20},
        {"omxh264enc", "periodicity-idr", "59", 59},
        {"omxh264enc", "filler-data", "true", 1},
        {"omxh264enc", "cpb-size", "1000", 1000},
        {"omxh265enc", "initial-delay", "500", 500},
        {"omxh264enc", "interval-intraframes", "48", 48},
        {"omxh264enc", "aspect-ratio", "16-9", 2},
        {"omxh264enc", "look-ahead", "0", 0},
        {"omxh265enc", "prefetch-buffer", "true", 1},
        {"omxh264enc", "num-slices", "8", 8},
        {"omxh264dec", "internal-entropy-buffers", "6", 6},
        {"omxh265dec", "low-latency", "true", 1},
        {"omxh264dec", "split-input", "true", 1},
    };
    // Each row gets a new element, so a value set by one row cannot influence the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.factory) + " " + row.property + "=" + row.text);
        ElementRef element(row.factory);
        ASSERT_NE(element.element, nullptr);
        // The GParamSpec belongs to the class and is not released here.
        GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(element.element), row.property);
        ASSERT_NE(param, nullptr);
        ASSERT_TRUE(param->flags & G_PARAM_WRITABLE);
        // This function returns nothing, so reading the property back is how the test learns
        // whether the text was accepted.
        gst_util_set_object_arg(G_OBJECT(element.element), row.property, row.text);
        GValue value = G_VALUE_INIT;
        // Using the property's own type avoids a conversion on reading and lets the branches below
        // see whether it is an enum, an unsigned integer or a boolean.
        g_value_init(&value, param->value_type);
        g_object_get_property(G_OBJECT(element.element), row.property, &value);
        // Stays -1 for a property of some other type, such as a signed int. No row expects -1, so
        // such a property fails the comparison.
        gint64 got = -1;
        if (G_VALUE_HOLDS_ENUM(&value))
            got = g_value_get_enum(&value);
        else if (G_VALUE_HOLDS_UINT(&value))
            got = g_value_get_uint(&value);
        else if (G_VALUE_HOLDS_BOOLEAN(&value))
            got = g_value_get_boolean(&value);
        g_value_unset(&value);
        EXPECT_EQ(got, row.expected);
    }
}

TEST(OmxEncoderProperties, EnumsAndCountsTakePlainIntegers)
{
    ElementRef encoder("omxh265enc");
    ASSERT_NE(encoder.element, nullptr);
    // The variadic call does not check argument types: each value must have the width its property
    // collects, hence 0u for a count, and the list must end in nullptr. Enums are passed as plain
    // ints, which is what this test is about.
    g_object_set(encoder.element, "control-rate", 0x7F000002, "gop-mode", 5, "b-frames", 0u, "min-qp", 2, nullptr);
    // g_object_get writes through these pointers, so each variable must match its property's type:
    // gint for enums, guint for the QP.
    gint rate = 0, mode = 0;
    guint minQp = 0;
    g_object_get(encoder.element, "control-rate", &rate, "gop-mode", &mode, "min-qp", &minQp, nullptr);
    EXPECT_EQ(rate, 0x7F000002);
    EXPECT_EQ(mode, 5);
    EXPECT_EQ(minQp, 2u);
    EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.element), "entropy-mode"), nullptr)
        << "entropy coding is an H.264 setting";
}

TEST(OmxEncoderProperties, MaxPictureSizesIsAnArrayOfThreeInts)
{
    ElementRef encoder("omxh264enc");
    ASSERT_NE(encoder.element, nullptr);
    GValue array = G_VALUE_INIT;
    g_value_init(&array, GST_TYPE_ARRAY);
    // The values differ so that the comparison below also catches a changed order.
    for (int size : {3665, 1832, 0}) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_INT);
        g_value_set_int(&item, size);
        // The array takes over the item's contents, so the item is not unset afterwards.
        gst_value_array_append_and_take_value(&array, &item);
    }
    g_object_set_property(G_OBJECT(encoder.element), "max-picture-sizes", &array);
    // Setting a property leaves the caller's value with the caller. Unsetting it before the read
    // means the text below has to come from what the encoder kept.
    g_value_unset(&array);

    GValue back = G_VALUE_INIT;
    g_value_init(&back, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(encoder.element), "max-picture-sizes", &back);
    // The serialised text names each item's type, so one string comparison checks type, count and
    // order. The caller frees the string.
    gchar* text = gst_value_serialize(&back);
    EXPECT_STREQ(text, "< (int)3665, (int)1832, (int)0 >");
    g_free(text);
    g_value_unset(&back);
}

// One encode: raw frames of a format through the encoder and a caps filter
// like the encoder bin's, into a file.
struct EncodeCase {
    const char* label;
    const char* codec; // "264" or "265"
    const char* format;
    const char* profile;
    // Sets gop-length and is also the distance expected between key frames; 1 means that each
    // frame is a key frame.
    unsigned gop;
    unsigned bFrames;
    // Slices in each picture, not in the stream.
    unsigned slices;
    // The name ffprobe prints, which differs from the caps name: "baseline" is read back as
    // "Constrained Baseline" and "main-422" as "Rext".
    const char* probedProfile;
    // Null skips the pixel format check.
    const char* probedPixFmt;
};

std::string capsFilter(const EncodeCase& c)
{
    std::string caps = std::string("video/x-h") + c.codec + ",profile=(string)" + c.profile
        + ",colorimetry=(string)bt709,alignment=(string)au,level=(string)4.1";
    // Tiers exist in H.265 only. For "265" and "main" the result is video/x-h265 with profile
    // main, colorimetry bt709, alignment au, level 4.1 and tier high.
    if (std::string(c.codec) == "265")
        caps += ",tier=(string)high";
    return caps;
}

TEST(OmxEncoder, StreamsHaveTheProfileGopBFramesAndSlicesAskedFor)
{
    // clang-format off
    const EncodeCase cases[] = {
        {"H.264 main, GOP 8, 4 slices",         "264", "NV12",        "main",                8,  0, 4, "Main",                 "yuv420p"},
        {"H.264 high with two B-frames",        "264", "NV12",        "high",                12, 2, 1, "High",                 "yuv420p"},
        {"H.264 baseline",                      "264", "NV12",        "baseline",            8,  0, 2, "Constrained Baseline", "yuv420p"},
        {"H.264 high 4:2:2 from NV16",          "264", "NV16",        "high-4:2:2",          8,  0, 1, "High 4:2:2",           "yuv422p"},
        {"H.264 high 4:2:2 intra, 10-bit in",   "264", "NV16_10LE32", "high-4:2:2-intra",    1,  0, 1, "High 4:2:2 Intra",     "yuv422p10le"},
        {"H.264 high 10 intra",                 "264", "NV12_10LE32", "high-10-intra",       1,  0, 1, "High 10 Intra",        "yuv420p10le"},
        {"H.265 main, two B-frames, 2 slices",  "265", "NV12",        "main",                10, 2, 2, "Main",                 "yuv420p"},
        {"H.265 main-422 from NV16",            "265", "NV16",        "main-422",            8,  0, 1, "Rext",                 "yuv422p"},
        {"H.265 main-422-10 intra, 10-bit in",  "265", "NV16_10LE32", "main-422-10-intra",   1,  0, 1, "Rext",                 "yuv422p10le"},
        {"H.265 main-intra",                    "265", "NV12",        "main-intra",          1,  0, 1, "Rext",                 "yuv420p"},
    };
    // clang-format on
    const int kFrames = 24;
    // Cases with the same codec write to the same path, so each case has to probe its file before
    // the next one starts.
    ScratchDir scratch;
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = scratch.path("out.h" + std::string(c.codec));
        // The caps string contains commas and parentheses; the escaped quotes make
        // gst_parse_launch read it as one property value.
        const std::string description = "videotestsrc num-buffers=" + std::to_string(kFrames)
            + " ! video/x-raw,format=" + c.format + ",width=320,height=240,framerate=30/1 ! omxh" + c.codec
            + "enc name=enc gop-length=" + std::to_string(c.gop) + " b-frames=" + std::to_string(c.bFrames)
            + " num-slices=" + std::to_string(c.slices) + " target-bitrate=1000 ! capsfilter name=filter caps=\""
            + capsFilter(c) + "\" ! h" + c.codec + "parse ! filesink location=" + file;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
        // The streamed message is evaluated only when the assertion fails, so a null error is not
        // dereferenced.
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_EQ(runToEos(pipeline), "");

        // The caps leaving the encoder carry the caps filter's fields.
        GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), "filter");
        GstPad* pad = gst_element_get_static_pad(filter, "src");
        // The caps have to be read before the pipeline goes to NULL, since deactivating a pad
        // drops the caps it has stored. The returned reference is released below.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        ASSERT_NE(caps, nullptr);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        // The strings belong to the caps, so the comparisons come before gst_caps_unref.
        // EXPECT_STREQ reports a missing field, which is a null string, as a mismatch.
        EXPECT_STREQ(gst_structure_get_string(s, "profile"), c.profile);
        EXPECT_STREQ(gst_structure_get_string(s, "level"), "4.1");
        // capsFilter does not ask for a stream format, so this one comes from the encoder and the
        // negotiation with the parser.
        EXPECT_STREQ(gst_structure_get_string(s, "stream-format"), "byte-stream");
        EXPECT_STREQ(gst_structure_get_string(s, "alignment"), "au");
        EXPECT_STREQ(gst_structure_get_string(s, "colorimetry"), "bt709");
        if (std::string(c.codec) == "265") {
            EXPECT_STREQ(gst_structure_get_string(s, "tier"), "high");
        }
        gst_caps_unref(caps);
        gst_object_unref(pad);
        gst_object_unref(filter);
        // Going to NULL makes filesink close the file, so that the tools below read all of it.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);

        ProbedStream probed = probeVideo(file);
        ASSERT_EQ(probed.error, "");
        // ffprobe calls H.265 "hevc".
        EXPECT_EQ(probed.field("codec_name"), std::string(c.codec) == "264" ? "h264" : "hevc");
        EXPECT_EQ(probed.field("profile"), c.probedProfile);
        if (c.probedPixFmt) {
            EXPECT_EQ(probed.field("pix_fmt"), c.probedPixFmt);
        }
        EXPECT_EQ(probed.field("width"), "320");
        EXPECT_EQ(probed.field("height"), "240");
        EXPECT_EQ(probed.field("nb_read_frames"), std::to_string(kFrames));
        // Stops here on a wrong count, so the loop below judges a full set of frames.
        ASSERT_EQ(probed.frames.size(), static_cast<size_t>(kFrames));
        bool anyB = false;
        for (size_t i = 0; i < probed.frames.size(); ++i) {
            // With GOP 8 the key frames are 0, 8 and 16; with GOP 10 they are 0, 10 and 20. A key
            // frame anywhere else fails just as a missing one does.
            EXPECT_EQ(probed.frames[i].key, i % c.gop == 0) << "frame " << i;
            anyB |= probed.frames[i].pictType == "B";
        }
        // Checks both directions: B-frames must appear when asked for, and none may appear when
        // b-frames is 0.
        EXPECT_EQ(anyB, c.bFrames > 0);

        // The slices are counted in the bytes of the file. For the first case, 24 pictures of 4
        // slices give 96.
        SliceCount count = countSlices(readFile(file), std::string(c.codec) == "265");
        EXPECT_EQ(count.pictures, static_cast<size_t>(kFrames));
        EXPECT_EQ(count.slices, static_cast<size_t>(kFrames) * c.slices);
    }
}

// A 640x480 picture has 1200 macroblocks, while H.264 level 1 allows 99, so the level asked for
// cannot describe the stream. The encoder must still deliver its frames instead of failing
// negotiation.
TEST(OmxEncoder, ALevelTooSmallForThePictureStillEncodes)
{
    ScratchDir scratch;
    for (const char* codec : {"264", "265"}) {
        SCOPED_TRACE(codec);
        const std::string file = scratch.path(std::string("level.h") + codec);
        // Both codecs share this caps text, so the H.264 run carries a tier field too and has to
        // work with it.
        EXPECT_EQ(runPipeline(std::string("videotestsrc num-buffers=5 ! video/x-raw,format=NV12,width=640,height=480 ! "
                                          "omxh")
                              + codec + "enc ! capsfilter caps=\"video/x-h" + codec
                              + ",profile=(string)main,level=(string)1,tier=(string)main\" ! h" + codec
                              + "parse ! filesink location=" + file),
                  "");
        EXPECT_EQ(probeVideo(file).field("nb_read_frames"), "5");
    }
}

// Pulls every encoded buffer of a pipeline that ends in an appsink named
// "sink"; calls onBuffer after each with its index.
template <typename OnBuffer>
std::vector<GstBuffer*> pullAll(GstElement* pipeline, OnBuffer onBuffer)
{
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    std::vector<GstBuffer*> buffers;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The pull returns null at end of stream or after 30 seconds without a sample. A stalled or
    // failed pipeline therefore ends the loop and shows up as too few buffers instead of hanging
    // the test.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
        // The sample owns its buffer, so a reference of our own keeps the buffer past the unref
        // below. The caller gives these references back through release().
        buffers.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
        // Runs on the test's thread between two pulls, so a callback can change the running
        // pipeline at a known output buffer.
        onBuffer(buffers.size() - 1);
    }
    gst_object_unref(sink);
    return buffers;
}

GstElement* launch(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // ASSERT macros need a function returning void, so the failure is recorded with ADD_FAILURE
    // and the function goes on. gst_parse_launch can return a pipeline together with an error, so
    // a caller may get both a recorded failure and a non-null pointer.
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return pipeline;
}

// Ends what launch() and pullAll() began: drops the buffer references, stops the pipeline and
// drops it. The vector is cleared so that no released pointer stays in it.
void release(GstElement* pipeline, std::vector<GstBuffer*>& buffers)
{
    for (GstBuffer* buffer : buffers)
        gst_buffer_unref(buffer);
    buffers.clear();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

TEST(OmxEncoder, NalHeaderTypeChoosesStartCodesOrFourByteLengths)
{
    struct Row {
        const char* codec;
        const char* nalHeader;
        // True when each NAL unit follows a four-byte length, false when it follows a start code.
        bool lengths;
        // The stream-format names accepted. "avc" and "avc3", like "hvc1" and "hev1", differ in
        // where parameter sets may be carried, not in the length framing, so either will do.
        std::vector<std::string> formats;
    };
    const Row rows[] = {
        {"264", "annexb", false, {"byte-stream"}},
        {"264", "len4byte", true, {"avc", "avc3"}},
        {"265", "annexb", false, {"byte-stream"}},
        {"265", "len4byte", true, {"hvc1", "hev1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.codec) + " " + row.nalHeader);
        // With gop-length 2, five frames include both key frames and predicted ones, so the
        // framing check sees both kinds.
        GstElement* pipeline = launch(
            std::string("videotestsrc num-buffers=5 ! video/x-raw,format=NV12,width=320,height=240 ! omxh") + row.codec
            + "enc nal-header-type=" + row.nalHeader + " gop-length=2 ! appsink name=sink sync=false");
        ASSERT_NE(pipeline, nullptr);
        std::vector<GstBuffer*> buffers = pullAll(pipeline, [](size_t) {});
        // Describes each buffer for the failure message below, which would otherwise give only a
        // count.
        std::string shapes;
        for (GstBuffer* buffer : buffers)
            shapes += std::to_string(gst_buffer_get_size(buffer)) + "/" + std::to_string(GST_MINI_OBJECT_FLAGS(buffer))
                + "/" + std::to_string(GST_BUFFER_PTS(buffer) / GST_MSECOND) + " ";
        // One buffer a frame: parameter sets must not arrive in a buffer of their own.
        ASSERT_EQ(buffers.size(), 5u) << "size/flags/pts: " << shapes;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        GstCaps* caps = gst_pad_get_current_caps(pad);
        ASSERT_NE(caps, nullptr);
        std::string format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format");
        EXPECT_NE(std::find(row.formats.begin(), row.formats.end(), format), row.formats.end()) << format;
        gst_caps_unref(caps);
        gst_object_unref(pad);
        gst_object_unref(sink);

        // Every unit of every buffer is framed the same way, up to its end.
        for (GstBuffer* buffer : buffers) {
            GstMapInfo map;
            ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
            if (row.lengths) {
                size_t offset = 0;
                // Goes on while there is room for a length and at least one byte of the unit. A
                // length of 00 00 00 05 at offset 0 moves the offset to 9.
                while (offset + 4 < map.size) {
                    uint32_t length = (uint32_t(map.data[offset]) << 24) | (map.data[offset + 1] << 16)
                        | (map.data[offset + 2] << 8) | map.data[offset + 3];
                    // An empty unit would have no header byte to check.
                    ASSERT_GT(length, 0u);
                    EXPECT_EQ(map.data[offset + 4] & 0x80, 0) << "forbidden bit of a NAL header";
                    offset += 4 + length;
                }
                // A length that runs past the end, or stray bytes after the last unit, leaves the
                // offset different from the size.
                EXPECT_EQ(offset, map.size);
            } else {
                ASSERT_GE(map.size, 4u);
                // Accepts both start codes, 00 00 01 and 00 00 00 01. Only the beginning of each
                // buffer is looked at in this branch.
                EXPECT_EQ(map.data[0] | map.data[1], 0);
                EXPECT_TRUE(map.data[2] == 1 || (map.data[2] == 0 && map.data[3] == 1));
            }
            gst_buffer_unmap(buffer, &map);
        }
        release(pipeline, buffers);
    }
}

TEST(OmxEncoder, AGopLengthChangeWhilePlayingForcesAKeyFrame)
{
    for (const char* codec : {"264", "265"}) {
        SCOPED_TRACE(codec);
        // The appsink holds one buffer, so the source runs at most a few
        // frames ahead of the change.
        GstElement* pipeline = launch(std::string("videotestsrc num-buffers=40 ! "
                                                  "video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! "
                                                  "omxh")
                                      + codec
                                      + "enc name=enc gop-length=30 ! "
                                        "appsink name=sink sync=false max-buffers=1");
        ASSERT_NE(pipeline, nullptr);
        GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
        std::vector<GstBuffer*> buffers = pullAll(pipeline, [&](size_t index) {
            // Lengths 30 and 29 would place the next regular key frame near the end of the 40
            // frames, so one that comes soon after buffer 10 must be due to the change itself.
            if (index == 10)
                g_object_set(encoder, "gop-length", 29u, nullptr);
        });
        gst_object_unref(encoder);
        ASSERT_EQ(buffers.size(), 40u);
        std::vector<size_t> keys;
        // A buffer without the DELTA_UNIT flag can be decoded on its own, which marks a key frame.
        for (size_t i = 0; i < buffers.size(); ++i)
            if (!GST_BUFFER_FLAG_IS_SET(buffers[i], GST_BUFFER_FLAG_DELTA_UNIT))
                keys.push_back(i);
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[0], 0u);
        // Buffer 10 was already encoded when the property changed, so the forced key frame comes
        // later. The upper limit of 20 leaves room for frames already on their way through the
        // pipeline.
        EXPECT_GT(keys[1], 10u);
        EXPECT_LT(keys[1], 20u) << "the key frame came with the regular GOP, not with the change";
        release(pipeline, buffers);
    }
}

TEST(OmxEncoder, TargetBitrateSetsTheStreamSize)
{
    // Two seconds of noise, which no encoder can squeeze below its budget.
    for (const char* codec : {"264", "265"}) {
        SCOPED_TRACE(codec);
        // In kbit/s. Two rates are encoded so that the test sees the size follow the property, not
        // just land near one value.
        const unsigned bitrates[2] = {100, 1500};
        size_t sizes[2] = {};
        for (int i = 0; i < 2; ++i) {
            GstElement* pipeline = launch(
                std::string("videotestsrc num-buffers=60 pattern=snow ! "
                            "video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! omxh")
                + codec + "enc gop-length=30 target-bitrate=" + std::to_string(bitrates[i])
                + " ! appsink name=sink sync=false");
            ASSERT_NE(pipeline, nullptr);
            std::vector<GstBuffer*> buffers = pullAll(pipeline, [](size_t) {});
            for (GstBuffer* buffer : buffers)
                sizes[i] += gst_buffer_get_size(buffer);
            release(pipeline, buffers);
        }
        // 60 frames at 30 a second are 2 seconds, so 1500 kbit/s allow 375000 bytes. The limits
        // are 187500 and 600000, wide because the stream is short.
        const double budget = 2.0 * 1500 * 1000 / 8;
        EXPECT_GT(sizes[1], budget * 0.5);
        EXPECT_LT(sizes[1], budget * 1.6);
        // The rates are 15 to 1; a factor of 5 leaves slack while still failing an encoder that
        // ignores the setting.
        EXPECT_GT(sizes[1], sizes[0] * 5);
    }
}

TEST(OmxEncoder, BothEncodersHoldTheTargetBitrateOnBusyContent)
{
    // Five seconds of noise: without a rate buffer x265's average drifts a
    // third above the target.
    const int frames = 150, rate = 30;
    const unsigned target = 1000;
    // The variable row sets the maximum equal to the target, so both modes are held to the same
    // average.
    const struct {
        const char* what;
        const char* settings;
    } rows[] = {
        {"constant", "control-rate=constant"},
        {"variable, as zentrel sets it", "control-rate=variable max-bitrate=1000"},
    };
    for (const char* codec : {"264", "265"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(codec) + " " + row.what);
            GstElement* pipeline = launch("videotestsrc num-buffers=" + std::to_string(frames)
                                          + " pattern=snow ! video/x-raw,format=NV12,width=320,height=240,framerate="
                                          + std::to_string(rate) + "/1 ! omxh" + codec + "enc gop-length=30 "
                                          + row.settings + " target-bitrate=" + std::to_string(target)
                                          + " ! appsink name=sink sync=false");
            ASSERT_NE(pipeline, nullptr);
            std::vector<GstBuffer*> buffers = pullAll(pipeline, [](size_t) {});
            size_t bytes = 0;
            for (GstBuffer* buffer : buffers)
                bytes += gst_buffer_get_size(buffer);
            release(pipeline, buffers);
            // 150 frames at 30 a second are 5 seconds; at 1000 kbit/s that is 625000 bytes, so the
            // limits are 562500 and 687500. The cast keeps a length that is not a whole number of
            // seconds from being truncated.
            const double asked = double(frames) / rate * target * 1000 / 8;
            // The message turns bytes back into a rate: 625000 bytes would print as 1000 kbit/s.
            EXPECT_GT(bytes, asked * 0.9) << bytes * 8.0 * rate / frames / 1000 << " kbit/s";
            EXPECT_LT(bytes, asked * 1.1) << bytes * 8.0 * rate / frames / 1000 << " kbit/s";
        }
    }
}

// Alternate fields, as the DMA-buffer source delivers interlaced input:
// one field a buffer, laid out by video metadata with a padded stride.
GstBuffer* field(bool top, guint8 luma, GstClockTime pts)
{
    // Each 320-byte line is followed by 64 bytes of padding, so an encoder that assumed the width
    // as stride would read a skewed picture.
    const int width = 320, fieldLines = 120, stride = 384;
    const gsize lumaSize = gsize(stride) * fieldLines;
    // 384 x 120 gives 46080 bytes of luma, and NV12 chroma needs half as much again: 69120 bytes
    // in all.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, lumaSize + lumaSize / 2, nullptr);
    gst_buffer_memset(buffer, 0, luma, lumaSize);
    // 128 is neutral chroma, so the field is plain grey and only luma tells the two fields apart.
    gst_buffer_memset(buffer, lumaSize, 128, lumaSize / 2);
    GST_BUFFER_PTS(buffer) = pts;
    // Half the duration of a 30000/1001 frame. Multiplying first keeps the integer division from
    // losing precision.
    GST_BUFFER_DURATION(buffer) = GST_SECOND * 1001 / 60000;
    GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
    // Both flags mark a buffer holding a single field; the top one also carries the
    // top-field-first bit, which is how the parity is told.
    GST_BUFFER_FLAG_SET(buffer, top ? GST_VIDEO_BUFFER_FLAG_TOP_FIELD : GST_VIDEO_BUFFER_FLAG_BOTTOM_FIELD);
    // Interleaved chroma starts right after the padded luma and has the same stride in bytes.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, lumaSize};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride, stride};
    // The height given is that of the whole frame, 240, to match the caps, although the buffer
    // holds 120 lines.
    gst_buffer_add_video_meta_full(buffer, top ? GST_VIDEO_FRAME_FLAG_TOP_FIELD : GST_VIDEO_FRAME_FLAG_BOTTOM_FIELD,
                                   GST_VIDEO_FORMAT_NV12, width, 2 * fieldLines, 2, offsets, strides);
    return buffer;
}

TEST(OmxEncoder, WeavesAlternateFieldsIntoInterlacedFrames)
{
    ScratchDir scratch;
    const std::string file = scratch.path("fields.h264");
    // Alternate mode needs the format:Interlaced caps feature, and format=time makes appsrc treat
    // the buffer timestamps as running in time.
    GstElement* pipeline = launch(
        "appsrc name=src format=time caps=\"video/x-raw(format:Interlaced),format=NV12,width=320,"
        "height=240,interlace-mode=alternate,field-order=top-field-first,framerate=30000/1001\" ! "
        "omxh264enc gop-length=5 ! h264parse ! filesink location="
        + file);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const GstClockTime fieldTime = GST_SECOND * 1001 / 60000;
    // A bottom field without its top field is dropped.
    gst_app_src_push_buffer(GST_APP_SRC(src), field(false, 200, 0));
    // The pairs continue after the lone field at time 0: the first takes field times 1 and 2, the
    // last 19 and 20. In all 21 fields go in and 10 whole frames should come out.
    for (int i = 0; i < 10; ++i) {
        gst_app_src_push_buffer(GST_APP_SRC(src), field(true, 50, (2 * i + 1) * fieldTime));
        gst_app_src_push_buffer(GST_APP_SRC(src), field(false, 200, (2 * i + 2) * fieldTime));
    }
    // Without end of stream the pipeline would wait for more input and the bus wait below would
    // time out.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waiting for errors as well ends the test early on a failure; null means that neither message
    // came within 30 seconds.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    ProbedStream probed = probeVideo(file);
    ASSERT_EQ(probed.error, "");
    EXPECT_EQ(probed.field("width"), "320");
    EXPECT_EQ(probed.field("height"), "240");
    // "tt" means that the top field is both stored and shown first.
    EXPECT_EQ(probed.field("field_order"), "tt");
    EXPECT_EQ(probed.field("nb_read_frames"), "10");

    // Top-field lines are the even lines of each frame.
    const std::string raw = scratch.path("fields.yuv");
    // Decodes to bare planar frames without headers, so that a pixel's position can be computed.
    ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-y", "-i", file, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw}), 0);
    const std::vector<uint8_t> pixels = readFile(raw);
    // 320 x 240 luma bytes plus half as many for chroma are 115200 bytes a frame.
    const size_t frameSize = 320 * 240 * 3 / 2;
    ASSERT_EQ(pixels.size(), frameSize * 10);
    // The first and last frames show whether the lone field shifted the pairing at the start or
    // later on; the lines cover both edges and the middle.
    for (size_t frame : {size_t(0), size_t(9)}) {
        for (int line : {0, 1, 100, 101, 238, 239}) {
            SCOPED_TRACE(std::to_string(frame) + ":" + std::to_string(line));
            const uint8_t luma = pixels[frame * frameSize + size_t(line) * 320 + 160];
            // Even lines must keep the top field's 50 and odd lines the bottom field's 200. The
            // tolerance of 8 allows for coding loss but not for swapped or blended fields.
            EXPECT_NEAR(luma, line % 2 == 0 ? 50 : 200, 8);
        }
    }
}

// The element loads into the real gst-launch-1.0 through GST_PLUGIN_PATH.
TEST(OmxEncoder, RunsInGstLaunch)
{
    ScratchDir scratch;
    const std::string file = scratch.path("launch.h265");
    std::string errors;
    // The tool's error output is collected and shown only if the exit status is not 0.
    ASSERT_EQ(runTool({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=15", "!",
                       "video/x-raw,format=NV12,width=320,height=240,framerate=25/1", "!", "omxh265enc", "gop-length=5",
                       "!", "h265parse", "!", "filesink", "location=" + file},
                      &errors),
              0)
        << errors;
    ProbedStream probed = probeVideo(file);
    EXPECT_EQ(probed.field("codec_name"), "hevc");
    EXPECT_EQ(probed.field("nb_read_frames"), "15");
}

} // namespace
