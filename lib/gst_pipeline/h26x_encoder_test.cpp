// The encoder bin in a real pipeline with the hardware-codec elements:
// the properties a configuration sets, the caps it fixes, codec switches,
// and streams that ffprobe reads as the configuration describes.

#include "gst_pipeline/h26x_encoder.h"

#include <functional>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <string>

#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/codec_test_util.h"
#include "gst_pipeline/stream_url_parser.h"
#include "testing/media_testing.h"
#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {

using Codec = CodecConfig::Codec;
using namespace MediaTesting;

// A configuration of a type with its codec settings from the factory.
PipelineConfig configOf(PipelineConfig::Type type, Codec codec, uint8_t format, uint32_t width, uint32_t height,
                        FrameRate rate, QualityPreset preset = QualityPreset::HQ,
                        StreamProtocol destination = StreamProtocol::None)
{
    // Type and stream target must be in place before the factory call, because makeCodecConfig is
    // handed this configuration and its settings follow it: an HQ capture gets GOP length 2, an
    // RTMP stream 60.
    PipelineConfig config = formatConfig(format, width, height, rate);
    config.mType = type;
    // With StreamProtocol::None the stream URL stays as formatConfig left it.
    if (destination != StreamProtocol::None) {
        config.mStreamUrl = std::make_unique<StreamUrlParser>(
            StreamUrlParser::setDefaultTarget(0, static_cast<int>(destination), nullptr));
    }
    config.mCodecConfig = makeCodecConfig(config, codec, preset, 0);
    return config;
}

// Always 1080p30. The default format byte 19 is the one encodeToFile feeds with NV12 frames, and
// the expected numbers of the property cases below hold for these defaults.
PipelineConfig recording(Codec codec, uint8_t format = 19, QualityPreset preset = QualityPreset::HQ)
{
    return configOf(PipelineConfig::Type::Capture, codec, format, 1920, 1080, FrameRate::Fps30, preset);
}

// A pipeline holding the encoder's elements, torn down before the encoder.
struct Harness {
    // The destructor body runs before the members are destroyed, so the pipeline is stopped and
    // released while the encoder object still exists.
    GstElement* pipeline = gst_pipeline_new("zentrel");
    H26xEncoder encoder;
    // An empty name gives the elements no prefix, which is why tests look them up as plain
    // "encCapsFilter" or "parserH264".
    explicit Harness(const char* name = "")
        : encoder(name)
    { }
    // A failing ASSERT returns only from this function, so the calling test goes on after a failed
    // add().
    void add() { ASSERT_EQ(encoder.addToBin(pipeline), STATUS_OK); }
    ~Harness()
    {
        // GStreamer wants elements in the NULL state before their last reference goes. Doing it
        // here also covers tests that an ASSERT leaves early.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};

guint uintProperty(GstElement* element, const char* name)
{
    // g_object_get writes through an untyped pointer, so the variable must have the width of the
    // property. Use this only for guint properties.
    guint value = 0;
    g_object_get(element, name, &value, nullptr);
    return value;
}

gint enumProperty(GstElement* element, const char* name)
{
    // Enum properties are read as their integer value, so the tests compare plain numbers and need
    // no element headers.
    gint value = 0;
    g_object_get(element, name, &value, nullptr);
    return value;
}

// Reads the array property as text, for example "< (int)7, (int)8, (int)9 >", so that one string
// comparison covers the three sizes and their order. The third is the B picture size.
std::string pictureSizes(GstElement* encoder)
{
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(encoder), "max-picture-sizes", &value);
    gchar* text = gst_value_serialize(&value);
    // Copied before g_free, since the serialized text belongs to the caller and goes away there.
    std::string result = text;
    g_free(text);
    g_value_unset(&value);
    return result;
}

void setPictureSizes(GstElement* encoder, const char* text)
{
    // Parses the value from text as gst-launch does, which saves building a GstValueArray by hand.
    gst_util_set_object_arg(G_OBJECT(encoder), "max-picture-sizes", text);
}

// Finds the element linked to a pad, or nullptr when the pad is unlinked. The pointer returned is
// borrowed: it stays valid only while the bin holds the element. The pad name must be that of an
// existing static pad.
GstElement* peerElement(GstElement* element, const char* padName)
{
    GstPad* pad = gst_element_get_static_pad(element, padName);
    GstPad* peer = gst_pad_get_peer(pad);
    gst_object_unref(pad);
    if (!peer)
        return nullptr;
    // Both getters hand out a new reference, so the peer pad is released as soon as its parent is
    // known.
    GstElement* parent = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    if (parent)
        gst_object_unref(parent); // the bin keeps it alive
    return parent;
}

// The prefix is joined on without a separator: "previewEnc" and "encInQueue" give
// "previewEncencInQueue". Elements of both codecs must be in the bin, whichever one is linked.
TEST(H26xEncoder, MakesItsElementsWithTheNamePrefix)
{
    Harness h("previewEnc");
    h.add();
    for (const char* name :
         {"previewEncencInQueue", "previewEncencCapsFilter", "previewEncencoderH264", "previewEncparserH264",
          "previewEncencoderH265", "previewEncparserH265", "previewEncencOutQueue"}) {
        // Returns a new reference, which has to be dropped again when the element was found.
        GstElement* element = gst_bin_get_by_name(GST_BIN(h.pipeline), name);
        EXPECT_NE(element, nullptr) << name;
        if (element)
            gst_object_unref(element);
    }
    EXPECT_EQ(h.encoder.addToBin(nullptr), STATUS_INVALID_PARAMETER);
}

// One row of the property table: `change` edits a fresh 1080p30 H.264 recording configuration
// before configure(), and `check` gets the H.264 encoder element and the log text of that call.
struct PropertyCase {
    const char* label;
    std::function<void(PipelineConfig&)> change;
    std::function<void(GstElement* encoder, const std::string& log)> check;
};

// Each case plants known values in the encoder, applies one changed configuration and reads the
// properties back. A planted value that survives proves that configure() did not write the
// property; an overwritten one proves that it did.
TEST(H26xEncoder, SetsTheEncoderPropertiesOfTheConfiguration)
{
    // clang-format off
    const PropertyCase cases[] = {
        {"recording HQ, 1080p30 H.264",
         [](PipelineConfig&) {},
         [](GstElement* e, const std::string& log) {
             // The unchanged configuration is the baseline: control-rate 1 is variable rate, with
             // target and maximum set to the same bitrate.
             EXPECT_EQ(enumProperty(e, "control-rate"), 1);
             EXPECT_EQ(uintProperty(e, "target-bitrate"), 50000u);
             EXPECT_EQ(uintProperty(e, "max-bitrate"), 50000u);
             EXPECT_EQ(uintProperty(e, "gop-length"), 2u);
             // The IDR period sent is the GOP length minus one: 2 gives 1 here, and 60 gives 59 in
             // a case below.
             EXPECT_EQ(uintProperty(e, "periodicity-idr"), 1u);
             // The second size is half the first, rounded down: 3665 / 2 = 1832. The third, for B
             // pictures, is 0.
             EXPECT_EQ(pictureSizes(e), "< (int)3665, (int)1832, (int)0 >");
             EXPECT_EQ(uintProperty(e, "num-slices"), 8u);
             EXPECT_EQ(enumProperty(e, "entropy-mode"), 1);
             EXPECT_EQ(uintProperty(e, "scaling-list"), 1u);
             EXPECT_EQ(uintProperty(e, "min-qp"), 2u);
             EXPECT_EQ(uintProperty(e, "quant-i-frames"), 30u);
             EXPECT_EQ(uintProperty(e, "interval-intraframes"), 2u);
             EXPECT_EQ(enumProperty(e, "gdr-mode"), 0);
             // Padding and prefetch are checked through the log text, not through element
             // properties.
             EXPECT_NE(log.find("padding setting 0\n"), std::string::npos);
             EXPECT_NE(log.find("prefetch-buffer setting 0\n"), std::string::npos);
             // The newline in the search text pins the whole number, so that "num-slices 80" would
             // not match.
             EXPECT_NE(log.find("num-slices 8\n"), std::string::npos);
             EXPECT_NE(log.find("Codec Configuration: video/x-h264"), std::string::npos);
         }},
        {"bitrate 0 with variable rate: no limit",
         [](PipelineConfig& c) { c.mCodecConfig->mBitrate = 0; },
         [](GstElement* e, const std::string&) {
             // 4294967295 is the largest 32-bit unsigned value; it replaces the planted 777 in
             // max-bitrate.
             EXPECT_EQ(uintProperty(e, "target-bitrate"), 4294967295u);
             EXPECT_EQ(uintProperty(e, "max-bitrate"), 4294967295u);
         }},
        {"bitrate 0 with constant rate: target 0, maximum untouched",
         [](PipelineConfig& c) { c.mCodecConfig->mBitrate = 0; c.mCodecConfig->mRateControl = RateControl::Constant; },
         [](GstElement* e, const std::string&) {
             EXPECT_EQ(enumProperty(e, "control-rate"), 2);
             EXPECT_EQ(uintProperty(e, "target-bitrate"), 0u);
             // 777 is the value planted before configure(), so constant rate does not write the
             // maximum at all.
             EXPECT_EQ(uintProperty(e, "max-bitrate"), 777u);
         }},
        {"two B-frames with low latency become variable",
         [](PipelineConfig& c) { c.mCodecConfig->mBFrames = 2; c.mCodecConfig->mRateControl = RateControl::LowLatency;
                                 // All three sizes are non-zero, so the B size can be seen to pass
                                 // through once B-frames are on.
                                 c.mCodecConfig->mMaxPictureSizes = {100, 50, 25}; },
         [](GstElement* e, const std::string& log) {
             // The result is the same as if variable rate had been requested: control-rate 1, and
             // a maximum of 50000 in place of the planted 777.
             EXPECT_EQ(enumProperty(e, "control-rate"), 1);
             EXPECT_EQ(uintProperty(e, "max-bitrate"), 50000u);
             EXPECT_EQ(uintProperty(e, "b-frames"), 2u);
             EXPECT_EQ(pictureSizes(e), "< (int)100, (int)50, (int)25 >");
             EXPECT_NE(log.find("Requested rate control type LowLatency is invalid with B-frames enabled! "
                                "Changing rate control type.\n"), std::string::npos) << log;
         }},
        {"capped variable carries the quality target",
         [](PipelineConfig& c) { c.mCodecConfig->mRateControl = RateControl::CappedVariable; },
         [](GstElement* e, const std::string&) {
             EXPECT_EQ(enumProperty(e, "control-rate"), 0x7F000002);
             EXPECT_EQ(uintProperty(e, "max-quality-target"), 20u);
             // The quality target comes in addition to the bitrate, which is still sent.
             EXPECT_EQ(uintProperty(e, "target-bitrate"), 50000u);
         }},
        {"B-frames without a B picture size are warned about",
         [](PipelineConfig& c) { c.mCodecConfig->mBFrames = 1; },
         [](GstElement* e, const std::string& log) {
             // Only a warning: the sizes go out as configured, with 0 for B, and configure() still
             // succeeds.
             EXPECT_EQ(pictureSizes(e), "< (int)3665, (int)1832, (int)0 >");
             EXPECT_NE(log.find("B-frames enabled but no max-picture-size specified. Probably a bad config.\n"),
                       std::string::npos);
         }},
        {"B-frames with only a B picture size",
         [](PipelineConfig& c) { c.mCodecConfig->mBFrames = 1; c.mCodecConfig->mMaxPictureSizes = {0, 0, 40}; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(pictureSizes(e), "< (int)0, (int)0, (int)40 >"); }},
        {"no B-frames: the B size is sent as 0",
         [](PipelineConfig& c) { c.mCodecConfig->mMaxPictureSizes = {10, 20, 30}; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(pictureSizes(e), "< (int)10, (int)20, (int)0 >"); }},
        {"picture sizes 0, 0, 0 leave the encoder's",
         [](PipelineConfig& c) { c.mCodecConfig->mMaxPictureSizes = {0, 0, 0}; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(pictureSizes(e), "< (int)7, (int)8, (int)9 >"); }},
        {"GOP 60 with IDR every GOP",
         [](PipelineConfig& c) { c.mCodecConfig->mGopLength = 60; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(uintProperty(e, "periodicity-idr"), 59u); }},
        {"no IDR period",
         [](PipelineConfig& c) { c.mCodecConfig->mGopLength = 60; c.mCodecConfig->mPeriodicityIdr = 0; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(uintProperty(e, "periodicity-idr"), 0u); }},
        {"GOP 0 with an IDR period does not wrap",
         [](PipelineConfig& c) { c.mCodecConfig->mGopLength = 0; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(uintProperty(e, "periodicity-idr"), 0u); }},
        {"horizontal GDR needs the low-delay GOP",
         [](PipelineConfig& c) { c.mCodecConfig->mGdrMode = CodecConfig::GdrMode::Horizontal; },
         [](GstElement* e, const std::string&) { EXPECT_EQ(enumProperty(e, "gdr-mode"), 0); }},
        {"low-delay GOP with vertical GDR and B-frames",
         [](PipelineConfig& c) { c.mCodecConfig->mGdrMode = CodecConfig::GdrMode::Vertical;
                                 c.mCodecConfig->mGopMode = CodecConfig::GopMode::LowDelayP;
                                 // The B size is non-zero here, so the case exercises the GOP mode
                                 // warning and not the one about a missing picture size.
                                 c.mCodecConfig->mBFrames = 1; c.mCodecConfig->mMaxPictureSizes = {1, 1, 1}; },
         [](GstElement* e, const std::string& log) {
             // With the low-delay GOP the refresh mode does reach the encoder, unlike in the case
             // before, where it stays 0. The B-frames cause a warning but change neither mode.
             EXPECT_EQ(enumProperty(e, "gdr-mode"), 1);
             EXPECT_EQ(enumProperty(e, "gop-mode"), 5);
             EXPECT_NE(log.find("Warning: GOP mode LowDelayP doesn't make sense with B-frames enabled!\n"),
                       std::string::npos);
         }},
        {"min-qp -1 leaves the encoder's",
         [](PipelineConfig& c) { c.mCodecConfig->mMinQp = -1; c.mCodecConfig->mMaxQp = 51;
                                 // -1 stands for "not set" in these fields, while 51 is a real
                                 // value that must be written.
                                 c.mCodecConfig->mQuantIFrames = -1; },
         [](GstElement* e, const std::string&) {
             // 33 and 44 are the planted values, so neither property was touched.
             EXPECT_EQ(uintProperty(e, "min-qp"), 33u);
             EXPECT_EQ(uintProperty(e, "max-qp"), 51u);
             EXPECT_EQ(uintProperty(e, "quant-i-frames"), 44u);
         }},
        {"CAVLC, CPB size, initial delay, filler and prefetch",
         [](PipelineConfig& c) { c.mCodecConfig->mCavlc = true; c.mCodecConfig->mCpbSize = 1500;
                                 c.mCodecConfig->mInitialDelay = 700; c.mCodecConfig->mFillerData = true;
                                 c.mCodecConfig->mPrefetchBuffer = true; c.mCodecConfig->mNumSlices = 0;
                                 c.mCodecConfig->mAspectRatio = CodecConfig::AspectRatio::Ratio16x9; },
         [](GstElement* e, const std::string& log) {
             // The baseline case reads 1 here, so mCavlc is what turns the entropy mode to 0.
             EXPECT_EQ(enumProperty(e, "entropy-mode"), 0);
             EXPECT_EQ(uintProperty(e, "cpb-size"), 1500u);
             EXPECT_EQ(uintProperty(e, "initial-delay"), 700u);
             EXPECT_EQ(enumProperty(e, "aspect-ratio"), 2);
             // 5 is the planted value.
             EXPECT_EQ(uintProperty(e, "num-slices"), 5u) << "0 slices leave the encoder's";
             EXPECT_NE(log.find("CPB size 1500\n"), std::string::npos);
             EXPECT_NE(log.find("padding setting 1\n"), std::string::npos);
             EXPECT_NE(log.find("prefetch-buffer setting 1\n"), std::string::npos);
             // The log names the slice count only when it is set, so no such line may appear for 0
             // slices.
             EXPECT_EQ(log.find("num-slices "), std::string::npos);
         }},
    };
    // clang-format on
    for (const PropertyCase& c : cases) {
        // Names the row in each failure message, since all rows share the same check code.
        SCOPED_TRACE(c.label);
        // A new encoder for each case, so that no property set by one case is seen by the next.
        Harness h;
        h.add();
        GstElement* encoder = h.encoder.encoderH264().element();
        // Values that only an untouched property keeps.
        g_object_set(encoder, "max-bitrate", 777u, "min-qp", 33u, "quant-i-frames", 44u, "num-slices", 5u, nullptr);
        // The planted sizes differ from what the cases expect to be written, so <7,8,9> can only
        // be read back when configure() left them alone.
        setPictureSizes(encoder, "<7,8,9>");
        PipelineConfig config = recording(Codec::H264);
        c.change(config);
        // The status leaves the lambda through the captured reference, because captureLog returns
        // the log text. Starting from STATUS_FAILED keeps the check below from passing if the
        // lambda never ran.
        StatusT status = STATUS_FAILED;
        std::string log = Testing::captureLog([&] { status = h.encoder.configure(config); });
        // Holds for the cases with warnings too: an odd combination is corrected or reported, not
        // refused.
        EXPECT_EQ(status, STATUS_OK);
        c.check(encoder, log);
    }
}

// Compares the complete caps text, so the order of the fields and the type names count as well as
// the values. H.265 has one field more than H.264, the tier.
TEST(H26xEncoder, FixesTheStreamFieldsInTheCapsFilter)
{
    struct Row {
        const char* label;
        PipelineConfig config;
        const char* caps;
    };
    // The rows are not const, because configure() may write to the configuration it is given, as
    // the NAL header test below shows.
    Row rows[] = {
        {"H.264 recording", recording(Codec::H264),
         "video/x-h264, profile=(string)main, colorimetry=(string)bt709, alignment=(string)au, level=(string)4.1"},
        {"H.265 recording of 8-bit 4:2:2", recording(Codec::H265, 3, QualityPreset::MQ),
         "video/x-h265, profile=(string)main-422, colorimetry=(string)bt709, alignment=(string)au, "
         "level=(string)4, tier=(string)high"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h;
        h.add();
        ASSERT_EQ(h.encoder.configure(row.config), STATUS_OK);
        GstElement* filter = gst_bin_get_by_name(GST_BIN(h.pipeline), "encCapsFilter");
        GstCaps* caps = nullptr;
        // Reading a caps property gives the caller a reference of its own, which gst_caps_unref
        // returns below.
        g_object_get(filter, "caps", &caps, nullptr);
        gchar* text = gst_caps_to_string(caps);
        EXPECT_STREQ(text, row.caps);
        g_free(text);
        gst_caps_unref(caps);
        gst_object_unref(filter);
    }
}

TEST(H26xEncoder, WithTheParserFourByteLengthsBecomeStartCodes)
{
    // The same configuration runs once with and once without the parser, so the difference in the
    // NAL header can only come from mUseParser.
    for (bool useParser : {true, false}) {
        SCOPED_TRACE(useParser);
        Harness h;
        // Set before add(), so that the choice already holds when the elements are put into the
        // bin.
        h.encoder.mUseParser = useParser;
        h.add();
        PipelineConfig config = recording(Codec::H265);
        // Checks the starting point: if the factory gave AnnexB to begin with, the parser run
        // would pass without any conversion.
        ASSERT_EQ(config.mCodecConfig->mNalHeader, CodecConfig::NalHeader::FourByteLen);
        ASSERT_EQ(h.encoder.configure(config), STATUS_OK);
        // On the element, 0 selects start codes and 1 four-byte lengths.
        EXPECT_EQ(enumProperty(h.encoder.encoderH265().element(), "nal-header-type"), useParser ? 0 : 1);
        // configure() writes the header type really used back into the configuration, so a caller
        // that reads it afterwards sees AnnexB with the parser.
        EXPECT_EQ(config.mCodecConfig->mNalHeader,
                  useParser ? CodecConfig::NalHeader::AnnexB : CodecConfig::NalHeader::FourByteLen);
    }
}

// Both codec chains live in the bin all the time, but only one is linked between the caps filter,
// the input queue and the output queue. The test goes from the initial H.265 to H.264 and back,
// and looks at both ends of each chain.
TEST(H26xEncoder, ASwitchOfCodecRelinksTheOtherChain)
{
    Harness h;
    h.add();
    GstElement* filter = gst_bin_get_by_name(GST_BIN(h.pipeline), "encCapsFilter");
    // The reference can go at once: the bin keeps the filter alive, and the pointer is only
    // compared.
    gst_object_unref(filter);
    GstElement* h264 = h.encoder.encoderH264().element();
    GstElement* h265 = h.encoder.encoderH265().element();
    EXPECT_EQ(peerElement(h265, "src"), filter) << "H.265 is linked after construction";
    EXPECT_EQ(peerElement(h264, "src"), nullptr);

    PipelineConfig config = recording(Codec::H264);
    ASSERT_EQ(h.encoder.configure(config), STATUS_OK);
    EXPECT_EQ(peerElement(h264, "src"), filter);
    EXPECT_EQ(peerElement(h264, "sink"), h.encoder.inQueue().element());
    // The old chain must be unlinked at both ends, since a pad can have only one peer and the
    // queue and filter are shared.
    EXPECT_EQ(peerElement(h265, "src"), nullptr);
    EXPECT_EQ(peerElement(h265, "sink"), nullptr);
    // The settings must reach the encoder that was just linked in, not only the links.
    EXPECT_EQ(uintProperty(h264, "gop-length"), 2u);
    EXPECT_EQ(enumProperty(h264, "entropy-mode"), 1);
    GstElement* parser264 = gst_bin_get_by_name(GST_BIN(h.pipeline), "parserH264");
    EXPECT_EQ(peerElement(parser264, "src"), h.encoder.outQueue().element());
    gst_object_unref(parser264);

    // Switching back shows that unlinking did not leave the H.265 chain unusable.
    PipelineConfig back = recording(Codec::H265);
    ASSERT_EQ(h.encoder.configure(back), STATUS_OK);
    EXPECT_EQ(peerElement(h265, "src"), filter);
    EXPECT_EQ(peerElement(h264, "src"), nullptr);
}

TEST(H26xEncoder, RefusesAConfigurationWithoutCodecSettings)
{
    Harness h;
    h.add();
    // formatConfig alone sets no codec settings; in configOf that is the job of makeCodecConfig.
    PipelineConfig config = formatConfig(19, 640, 360);
    EXPECT_EQ(h.encoder.configure(config), STATUS_INVALID_PARAMETER);
    // A refused configuration does not count as one: the encoder still reports that it is not
    // ready.
    EXPECT_EQ(h.encoder.setGopLength(10), STATUS_NOT_READY);
}

// The set length goes to the element of the configured codec, while getGopLength keeps reporting
// the length from the configuration. A caller can therefore lower the length and later restore it
// without remembering it.
TEST(H26xEncoder, SetGopLengthChangesTheActiveEncoderOnly)
{
    Harness h;
    h.add();
    // The value reported before any configuration. Setting a length is refused in that state.
    EXPECT_EQ(h.encoder.getGopLength(), 48u);
    EXPECT_EQ(h.encoder.setGopLength(7), STATUS_NOT_READY);
    PipelineConfig config = configOf(PipelineConfig::Type::StreamTxRTMP, Codec::H265, 19, 1920, 1080, FrameRate::Fps30);
    ASSERT_EQ(h.encoder.configure(config), STATUS_OK);
    EXPECT_EQ(h.encoder.getGopLength(), 60u);
    EXPECT_EQ(h.encoder.setGopLength(59), STATUS_OK);
    EXPECT_EQ(uintProperty(h.encoder.encoderH265().element(), "gop-length"), 59u);
    // Still 60 although the element now runs with 59.
    EXPECT_EQ(h.encoder.getGopLength(), 60u);
    // The H.264 element was never configured here and keeps its own 30.
    EXPECT_EQ(uintProperty(h.encoder.encoderH264().element(), "gop-length"), 30u);
}

// Encodes raw frames through the bin into a file.
std::string encodeToFile(Harness& h, PipelineConfig& config, const std::string& file, int frames)
{
    // Keeps the raw format for building the source description before configure() gets the
    // configuration.
    const PackedVideoFormat format = config.mVideoFormat;
    // Format byte 3 is 8-bit 4:2:2, 35 is 10-bit 4:2:2, and anything else, such as 19, is fed as
    // 8-bit 4:2:0.
    const char* raw = format.bufferFormat() == 3 ? "NV16" : format.bufferFormat() == 35 ? "NV16_10LE32" : "NV12";
    // TRUE makes the bin expose its unlinked pad as a ghost pad, so the source can be linked like
    // a single element.
    GstElement* source = gst_parse_bin_from_description(
        ("videotestsrc num-buffers=" + std::to_string(frames) + " ! capsfilter caps=video/x-raw,format=" + raw
         + ",width=" + std::to_string(format.width()) + ",height=" + std::to_string(format.height())
         + ",framerate=30/1")
            .c_str(),
        TRUE, nullptr);
    // The returned text is an error description; the caller takes an empty string as success.
    if (!source)
        return "no source";
    GstElement* sink = gst_element_factory_make("filesink", nullptr);
    g_object_set(sink, "location", file.c_str(), nullptr);
    // The pipeline takes ownership of both elements. They must be in it before linking, because
    // linked elements need a common parent.
    gst_bin_add_many(GST_BIN(h.pipeline), source, sink, nullptr);
    h.add();
    // Configured before the outer links are made, so the right codec chain is in place when data
    // starts to flow.
    if (h.encoder.configure(config) != STATUS_OK)
        return "configure failed";
    if (!gst_element_link(source, h.encoder.inQueue().element())
        || !gst_element_link(h.encoder.outQueue().element(), sink))
        return "link failed";
    // Runs until the end of the stream, so the file is complete when the caller probes it.
    return runToEos(h.pipeline);
}

TEST(H26xEncoder, EncodesStreamsThatFfprobeReadsAsConfigured)
{
    // Besides the names ffprobe should report, a row holds the key frame distance and the slices
    // per picture that the encoded file must show.
    struct Row {
        const char* label;
        PipelineConfig config;
        bool showFps;
        const char* codecName;
        const char* profile;
        unsigned gop;
        unsigned slices;
    };
    // clang-format off
    Row rows[] = {
        {"recording HQ, H.264 4:2:0",  configOf(PipelineConfig::Type::Capture, Codec::H264, 19, 640, 360, FrameRate::Fps30),
         false, "h264", "Main", 2, 8},
        {"recording MQ, H.265 4:2:2",  configOf(PipelineConfig::Type::Capture, Codec::H265, 3, 640, 360, FrameRate::Fps25, QualityPreset::MQ),
         false, "hevc", "Rext", 8, 8},
        {"recording XQ with the frame-rate display", configOf(PipelineConfig::Type::Capture, Codec::H264, 19, 640, 360, FrameRate::Fps30, QualityPreset::XQ),
         true, "h264", "Main", 1, 8},
        {"RTMP, H.264 10-bit 4:2:2",   configOf(PipelineConfig::Type::StreamTxRTMP, Codec::H264, 35, 640, 360, FrameRate::Fps30, QualityPreset::HQ, StreamProtocol::RTMP),
         false, "h264", "High 4:2:2", 60, 8},
        {"ZARP local, H.265 4:2:0",    configOf(PipelineConfig::Type::StreamTxZARPLocal, Codec::H265, 19, 640, 360, FrameRate::Fps30, QualityPreset::HQ, StreamProtocol::ZarpLocal),
         false, "hevc", "Main", 60, 1},
    };
    // clang-format on
    const int kFrames = 16;
    // Lives across all rows; each row writes the same file name again.
    ScratchDir scratch;
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h;
        // Like mUseParser, set before the elements are added, which happens inside encodeToFile.
        h.encoder.mShowFps = row.showFps;
        const std::string file = scratch.path("stream.bin");
        ASSERT_EQ(encodeToFile(h, row.config, file, kFrames), "");
        if (row.showFps) {
            // The display element must really be present, otherwise the row would prove nothing
            // about streams that pass through it.
            ASSERT_NE(h.encoder.fpsDisplay(), nullptr);
        }
        ProbedStream probed = probeVideo(file);
        ASSERT_EQ(probed.error, "");
        EXPECT_EQ(probed.field("codec_name"), row.codecName);
        EXPECT_EQ(probed.field("profile"), row.profile);
        EXPECT_EQ(probed.field("width"), "640");
        EXPECT_EQ(probed.field("height"), "360");
        EXPECT_EQ(probed.field("nb_read_frames"), std::to_string(kFrames));
        // Fatal, because the key frame and slice checks below make sense only with the full 16
        // frames.
        ASSERT_EQ(probed.frames.size(), size_t(kFrames));
        // With GOP 8, frames 0 and 8 of the 16 must be key frames; with GOP 1 every frame; with
        // GOP 60 only frame 0.
        for (size_t i = 0; i < probed.frames.size(); ++i)
            EXPECT_EQ(probed.frames[i].key, i % row.gop == 0) << "frame " << i;
        // Counts slices in the bitstream itself. With 8 slices a picture the file must hold 16 * 8
        // = 128, with one slice 16.
        SliceCount count = countSlices(readFile(file), std::string(row.codecName) == "hevc");
        EXPECT_EQ(count.slices, size_t(kFrames) * row.slices);
    }
}

// The send pipelines force a key frame by setting the GOP length one lower
// and back while frames flow.
TEST(H26xEncoder, AGopLengthDownAndBackWhilePlayingGivesAKeyFrame)
{
    for (Codec codec : {Codec::H264, Codec::H265}) {
        SCOPED_TRACE(codec == Codec::H264 ? "H.264" : "H.265");
        Harness h;
        GstElement* source = gst_parse_bin_from_description(
            // A live source: the encoder cannot run ahead of the frames pulled.
            "videotestsrc is-live=true num-buffers=30 ! capsfilter caps=video/x-raw,format=NV12,width=640,"
            "height=360,framerate=30/1",
            TRUE, nullptr);
        ASSERT_NE(source, nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // Without sync the sink hands frames over without waiting for the clock. Room for one
        // buffer makes it block upstream until the test pulls, which limits how far the encoder
        // gets ahead.
        g_object_set(sink, "sync", FALSE, "max-buffers", 1u, nullptr);
        gst_bin_add_many(GST_BIN(h.pipeline), source, sink, nullptr);
        h.add();
        PipelineConfig config = configOf(PipelineConfig::Type::StreamTxRTMP, codec, 19, 640, 360, FrameRate::Fps30,
                                         QualityPreset::HQ, StreamProtocol::RTMP);
        ASSERT_EQ(h.encoder.configure(config), STATUS_OK);
        ASSERT_TRUE(gst_element_link(source, h.encoder.inQueue().element()));
        ASSERT_TRUE(gst_element_link(h.encoder.outQueue().element(), sink));
        gst_element_set_state(h.pipeline, GST_STATE_PLAYING);

        std::vector<size_t> keys;
        size_t index = 0;
        // A null sample ends the loop, either at the end of the stream or after 30 seconds without
        // a frame. The frame count below tells the two apart.
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
            // GStreamer marks a frame that depends on others as a delta unit, so a missing flag
            // means a key frame.
            if (!GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DELTA_UNIT))
                keys.push_back(index);
            gst_sample_unref(sample);
            // True once, after frames 0 to 4 have been pulled.
            if (++index == 5) {
                // The configured 60 is read once; the element then gets 59 and 60 again, so the
                // GOP length is unchanged afterwards and only the key frame remains as an effect.
                const uint32_t length = h.encoder.getGopLength();
                EXPECT_EQ(h.encoder.setGopLength(length - 1), STATUS_OK);
                EXPECT_EQ(h.encoder.setGopLength(length), STATUS_OK);
            }
        }
        EXPECT_EQ(index, 30u);
        // Fatal, because keys[1] is read below.
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[0], 0u);
        // Frames that passed the encoder while the test thread waited are
        // already coded; the regular GOP would give the next key frame at 60.
        EXPECT_GE(keys[1], 5u);
        EXPECT_LT(keys[1], 30u);
    }
}

} // namespace
