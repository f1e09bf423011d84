/*
 * Checks the caps that makeVideoCaps builds from a configuration, field by field. Most tests build
 * a configuration, let withCodec attach a codec description and let read copy the resulting caps
 * into a plain struct that can be compared after the caps are gone. Tables of cases then vary one
 * part at a time: codec and framing, pixel format, size and rate. Tests that need the field order,
 * the raw profile text or a null result call makeVideoCaps themselves and release what they get.
 */
#include "gst_pipeline/video_caps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/codec_test_util.h"

namespace {

using Codec = CodecConfig::Codec;
using NalHeader = CodecConfig::NalHeader;
using NalAlign = CodecConfig::NalAlign;

class VideoCaps : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite; GStreamer must be initialised before caps are
    // created or read.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Replaces whatever codec description the configuration held. The configuration comes in by value
// and goes out again, so a table entry passed in stays as it was. The profile may be null, which
// the last test uses.
PipelineConfig withCodec(PipelineConfig config, Codec codec, NalHeader header, NalAlign align,
                         const char* profile = "main")
{
    config.mCodecConfig = std::make_unique<CodecConfig>();
    config.mCodecConfig->mCodec = codec;
    config.mCodecConfig->mNalHeader = header;
    config.mCodecConfig->mNalAlign = align;
    config.mCodecConfig->mProfileName = profile;
    return config;
}

// The numeric defaults are values that no test expects. The GStreamer getters leave their output
// alone when a field is absent or has another type, so such a field shows up as -1 or 0 in the
// comparison.
struct Caps {
    std::string mediaType;
    int width = -1;
    int height = -1;
    std::string interlaceMode;
    int framerateNumerator = -1;
    int framerateDenominator = -1;
    std::string profile;
    std::string colorimetry;
    std::string alignment;
    std::string chromaFormat;
    unsigned bitDepthLuma = 0;
    unsigned bitDepthChroma = 0;
    std::string streamFormat;
};

// Releases the reference that makeVideoCaps hands over. Null caps are recorded as a failure and
// give the defaults, so the caller's comparisons fail too instead of crashing.
Caps read(const PipelineConfig& config)
{
    GstCaps* caps = makeVideoCaps(config);
    EXPECT_NE(caps, nullptr);
    Caps out;
    if (!caps)
        return out;
    // The structure and the strings read from it belong to the caps, so everything is copied into
    // the result before the unref.
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    out.mediaType = gst_structure_get_name(s);
    gst_structure_get_int(s, "width", &out.width);
    gst_structure_get_int(s, "height", &out.height);
    out.interlaceMode = gst_structure_get_string(s, "interlace-mode");
    gst_structure_get_fraction(s, "framerate", &out.framerateNumerator, &out.framerateDenominator);
    // A null profile becomes a visible marker, so that it cannot be mistaken for the empty text
    // that some tests expect.
    const char* profile = gst_structure_get_string(s, "profile");
    out.profile = profile ? profile : "(null)";
    out.colorimetry = gst_structure_get_string(s, "colorimetry");
    out.alignment = gst_structure_get_string(s, "alignment");
    out.chromaFormat = gst_structure_get_string(s, "chroma-format");
    // The getters do not convert between types: the bit depths are stored as unsigned, and
    // gst_structure_get_int would not read them.
    gst_structure_get_uint(s, "bit-depth-luma", &out.bitDepthLuma);
    gst_structure_get_uint(s, "bit-depth-chroma", &out.bitDepthChroma);
    out.streamFormat = gst_structure_get_string(s, "stream-format");
    gst_caps_unref(caps);
    return out;
}

} // namespace

TEST_F(VideoCaps, FieldsInOrder)
{
    GstCaps* caps = makeVideoCaps(
        withCodec(formatConfig(19, 1920, 1080), Codec::H264, NalHeader::FourByteLen, NalAlign::Au));
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    // One comparison of the whole list catches a missing, an added and a moved field alike; read
    // would lose the order.
    std::vector<std::string> names;
    for (int i = 0; i < gst_structure_n_fields(s); ++i)
        names.push_back(gst_structure_nth_field_name(s, i));
    EXPECT_EQ(names,
              (std::vector<std::string>{"width", "height", "interlace-mode", "framerate", "profile", "colorimetry",
                                        "alignment", "chroma-format", "bit-depth-luma", "bit-depth-chroma",
                                        "stream-format"}));
    EXPECT_EQ(gst_structure_get_field_type(s, "bit-depth-luma"), G_TYPE_UINT);
    gst_caps_unref(caps);
}

// The baseline case. The test sets neither a rate nor a profile: 30/1 comes from formatConfig and
// "main" from the default argument of withCodec.
TEST_F(VideoCaps, H264NV12)
{
    const Caps caps = read(withCodec(formatConfig(19, 1920, 1080), Codec::H264, NalHeader::FourByteLen, NalAlign::Au));
    EXPECT_EQ(caps.mediaType, "video/x-h264");
    EXPECT_EQ(caps.width, 1920);
    EXPECT_EQ(caps.height, 1080);
    EXPECT_EQ(caps.interlaceMode, "progressive");
    EXPECT_EQ(caps.framerateNumerator, 30);
    EXPECT_EQ(caps.framerateDenominator, 1);
    EXPECT_EQ(caps.profile, "main");
    EXPECT_EQ(caps.colorimetry, "bt709");
    EXPECT_EQ(caps.alignment, "au");
    EXPECT_EQ(caps.chromaFormat, "4:2:0");
    EXPECT_EQ(caps.bitDepthLuma, 8u);
    EXPECT_EQ(caps.bitDepthChroma, 8u);
    EXPECT_EQ(caps.streamFormat, "avc3");
}

TEST_F(VideoCaps, StreamFormatAndAlignment)
{
    // AnnexB pairs with avc and hevc, FourByteLen with avc3 and hev1, ByteStream with byte-stream
    // for either codec. The last four rows hold values outside the named ones: codecs 0 and 3 take
    // the H.265 media type but get an empty stream format unless the header is ByteStream, header
    // 3 gives an empty stream format, and alignment 2 falls back to "au".
    const struct {
        Codec codec;
        NalHeader header;
        NalAlign align;
        const char* mediaType;
        const char* streamFormat;
        const char* alignment;
    } cases[] = {
        {Codec::H264, NalHeader::AnnexB, NalAlign::Au, "video/x-h264", "avc", "au"},
        {Codec::H264, NalHeader::FourByteLen, NalAlign::Nal, "video/x-h264", "avc3", "nal"},
        {Codec::H264, NalHeader::ByteStream, NalAlign::Au, "video/x-h264", "byte-stream", "au"},
        {Codec::H265, NalHeader::AnnexB, NalAlign::Nal, "video/x-h265", "hevc", "nal"},
        {Codec::H265, NalHeader::FourByteLen, NalAlign::Au, "video/x-h265", "hev1", "au"},
        {Codec::H265, NalHeader::ByteStream, NalAlign::Nal, "video/x-h265", "byte-stream", "nal"},
        {Codec::H264, static_cast<NalHeader>(3), static_cast<NalAlign>(2), "video/x-h264", "", "au"},
        {static_cast<Codec>(0), NalHeader::AnnexB, NalAlign::Au, "video/x-h265", "", "au"},
        {static_cast<Codec>(3), NalHeader::FourByteLen, NalAlign::Au, "video/x-h265", "", "au"},
        {static_cast<Codec>(3), NalHeader::ByteStream, NalAlign::Au, "video/x-h265", "byte-stream", "au"},
    };
    for (const auto& c : cases) {
        const Caps caps = read(withCodec(formatConfig(19, 1920, 1080), c.codec, c.header, c.align));
        EXPECT_EQ(caps.mediaType, c.mediaType);
        // The numbers identify the failing row, since several rows expect the same empty text.
        EXPECT_EQ(caps.streamFormat, c.streamFormat)
            << static_cast<int>(c.codec) << " header " << static_cast<int>(c.header);
        EXPECT_EQ(caps.alignment, c.alignment);
    }
}

TEST_F(VideoCaps, FormatByteGivesChromaAndDepth)
{
    // Formats 3 and 35 share 4:2:2, and 19 and 51 share 4:2:0, while the depth goes from 8 to 10
    // bits. An unknown chroma layout does not lose the depth: 0x1E still gives 8 and 0x26 gives
    // 10.
    const struct {
        uint8_t format;
        const char* chroma;
        unsigned depth;
    } cases[] = {
        {3, "4:2:2", 8},     {19, "4:2:0", 8},     {35, "4:2:2", 10},    {51, "4:2:0", 10},
        {0x4B, "4:4:4", 12}, {0x7B, "packed", 16}, {0x1E, "unknown", 8}, {0x26, "unknown", 10},
    };
    for (const auto& c : cases) {
        const Caps caps = read(
            withCodec(formatConfig(c.format, 1920, 1080), Codec::H265, NalHeader::ByteStream, NalAlign::Au));
        // The cast makes the message show a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(caps.chromaFormat, c.chroma) << int(c.format);
        EXPECT_EQ(caps.bitDepthLuma, c.depth) << int(c.format);
        EXPECT_EQ(caps.bitDepthChroma, c.depth) << int(c.format);
    }
}

TEST_F(VideoCaps, SizeScanAndRate)
{
    // Rows that name no rate expect 30/1. The alternate row keeps its full 60000/1001 rather than
    // a halved rate, and the rate value 16 gives 0/1 instead of making the caps fail.
    const struct {
        PipelineConfig config;
        int width;
        int height;
        const char* interlace;
        int numerator;
        int denominator;
    } cases[] = {
        {wordConfig(0x521CF013, FrameRate::Fps59_94), 1920, 1080, "alternate", 60000, 1001},
        {wordConfig(PackedVideoFormat::kSize500x100), 500, 100, "progressive", 30, 1},
        {wordConfig(PackedVideoFormat::kSize100x500, FrameRate::Fps23_976), 100, 500, "progressive", 24000, 1001},
        {wordConfig(PackedVideoFormat::kHeight170, FrameRate::Fps25), 1080, 170, "progressive", 25, 1},
        {wordConfig(0x121CF023, FrameRate::Fps239_76), 1920, 1080, "progressive", 240000, 1001},
        {wordConfig(0x121CF023, FrameRate::Fps200), 1920, 1080, "progressive", 200, 1},
        {wordConfig(0x121CF023, static_cast<FrameRate>(16)), 1920, 1080, "progressive", 0, 1},
    };
    for (const auto& c : cases) {
        // The table entry is const, so withCodec works on a copy of it.
        const Caps caps = read(withCodec(c.config, Codec::H264, NalHeader::AnnexB, NalAlign::Au));
        EXPECT_EQ(caps.width, c.width);
        EXPECT_EQ(caps.height, c.height);
        EXPECT_EQ(caps.interlaceMode, c.interlace);
        // GStreamer keeps fractions reduced: 24000/1000 reads back as 24/1, 0/1000 as 0/1.
        EXPECT_EQ(caps.framerateNumerator, c.numerator) << c.width << "x" << c.height;
        EXPECT_EQ(caps.framerateDenominator, c.denominator) << c.width << "x" << c.height;
    }
}

TEST_F(VideoCaps, ProfileAndColorimetryFromTheConfiguration)
{
    PipelineConfig config = withCodec(formatConfig(35, 3840, 2160), Codec::H265, NalHeader::AnnexB, NalAlign::Au,
                                      "main-422-10");
    // These four values together are what GStreamer names "bt2020-10", the text expected below;
    // they replace the colorimetry that formatConfig set.
    config.mColorimetry = {GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_MATRIX_BT2020, GST_VIDEO_TRANSFER_BT2020_10,
                           GST_VIDEO_COLOR_PRIMARIES_BT2020};
    const Caps caps = read(config);
    EXPECT_EQ(caps.profile, "main-422-10");
    EXPECT_EQ(caps.colorimetry, "bt2020-10");
}

TEST_F(VideoCaps, NoCodecConfigurationNoCaps)
{
    // Calls makeVideoCaps directly because read counts null caps as a failure.
    EXPECT_EQ(makeVideoCaps(formatConfig(19, 1920, 1080)), nullptr);
}

// Decoder records carry no profile name: the caps say profile "" (a null
// text would give caps that fit no parser's).
TEST_F(VideoCaps, DecoderRecordsGiveAnEmptyProfile)
{
    using Type = PipelineConfig::Type;
    for (Type type : {Type::Playback, Type::StreamRxNDI, Type::StreamRxZARP, Type::StreamRxSRT}) {
        for (Codec codec : {Codec::H264, Codec::H265}) {
            PipelineConfig config = formatConfig(19, 1920, 1080);
            config.mType = type;
            // The type is set before this call because makeCodecConfig receives the configuration
            // and can only see what is already in it.
            config.mCodecConfig = makeCodecConfig(config, codec, QualityPreset::None, 0);
            ASSERT_TRUE(config.mCodecConfig);
            GstCaps* caps = makeVideoCaps(config);
            ASSERT_NE(caps, nullptr);
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            const char* profile = gst_structure_get_string(s, "profile");
            // The getter returns null both for a missing field and for a null text, so this
            // separates either from the empty text checked next.
            ASSERT_NE(profile, nullptr) << static_cast<int>(type);
            EXPECT_STREQ(profile, "") << static_cast<int>(type);
            // The text form writes a null string as NULL, so the search covers all fields, not
            // just the profile. The text is a separate allocation, freed with g_free.
            gchar* text = gst_caps_to_string(caps);
            EXPECT_EQ(std::string(text).find("NULL"), std::string::npos) << text;
            g_free(text);
            gst_caps_unref(caps);
        }
    }
}

TEST_F(VideoCaps, NullProfileNameIsWrittenEmpty)
{
    const Caps caps = read(
        withCodec(formatConfig(19, 1920, 1080), Codec::H264, NalHeader::AnnexB, NalAlign::Au, nullptr));
    // A null text in the caps would read back as "(null)", so only a truly empty profile passes.
    EXPECT_EQ(caps.profile, "");
}
