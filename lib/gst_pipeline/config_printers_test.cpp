/*
 * Pins down, character for character, the text that the stream operators and name functions give
 * for enumerations, pipeline records and codec records. Enum values are cast from plain integers,
 * so that numbers without an enumerator are printed too and their fallback text is checked. Small
 * helpers turn a value, or a run of values, into strings. The record tests fill in a
 * configuration, print it and compare with one long literal or look for fragments, so a changed
 * space, line order or default shows up as a failure.
 */
#include "gst_pipeline/config_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "gst_pipeline/codec_names.h"
#include "gst_pipeline/codec_test_util.h"
#include "gst_pipeline/gst_message_type_name.h"

namespace {

// Goes through operator<<, so the tests cover the operator itself and not only a name function
// behind it.
template <typename T>
std::string print(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

// Prints each value 0, 1, 2 ... of an enumeration.
template <typename Enum>
std::vector<std::string> printAll(uint32_t count)
{
    std::vector<std::string> texts;
    // The callers pass a count that may run past the last named value. With a count of 4 for Mode,
    // the values 0 and 3 are cast and printed too, which shows the fallback on both sides of
    // Encode (1) and Decode (2).
    for (uint32_t value = 0; value < count; ++value)
        texts.push_back(print(static_cast<Enum>(value)));
    return texts;
}

using Strings = std::vector<std::string>;

} // namespace

TEST(EnumNames, PipelineEnumerations)
{
    EXPECT_EQ(printAll<PipelineConfig::Mode>(4), (Strings{"<unknown>", "Encode", "Decode", "<unknown>"}));
    // The position in the list is the numeric value: Capture is 1 and StreamRxSRT is 12, with 0
    // and 13 left unnamed. Inserting an enumerator in the middle shifts the later ones and fails
    // here.
    EXPECT_EQ(printAll<PipelineConfig::Type>(14),
              (Strings{"<unknown>", "Capture", "Playback", "StreamTxRTMP", "StreamTxZARP", "StreamTxZARPLocal",
                       "StreamTxRTSP", "StreamTxRTMPS", "StreamTxNDI", "StreamTxSRT", "StreamRxNDI", "StreamRxZARP",
                       "StreamRxSRT", "<unknown>"}));
    // Only 0 prints as 1088Lines. The other values tried, 2 and the largest 32-bit one included,
    // print as 2176Lines, so this enumeration has no "<unknown>" text.
    EXPECT_EQ(printAll<PlaneSeparation>(3), (Strings{"1088Lines", "2176Lines", "2176Lines"}));
    EXPECT_EQ(print(static_cast<PlaneSeparation>(0xFFFFFFFF)), "2176Lines");
    // The stride halves at each step, from 8192 for value 0 to 1024 for value 3, and value 4 has
    // no name.
    EXPECT_EQ(printAll<BufferStride>(5), (Strings{"8192", "4096", "2048", "1024", "<unknown>"}));
}

TEST(EnumNames, CodecEnumerations)
{
    EXPECT_EQ(printAll<CodecConfig::Codec>(4), (Strings{"<unknown>", "h.264", "h.265", "<unknown>"}));
    // Fallbacks differ between the codec enumerations. Codec and NalHeader give "<unknown>",
    // QualityPreset, Profile, AspectRatio, GopMode, GdrMode and LoopFilterMode give an empty text,
    // and NalAlign falls back to "au". Making them uniform would change the dumps.
    EXPECT_EQ(printAll<QualityPreset>(10),
              (Strings{"", "HQ", "MQ", "LQ", "XQ", "CLQ", "OVERRIDE", "JVC-IP", "JVC-IBBP", ""}));
    EXPECT_EQ(printAll<CodecConfig::NalHeader>(4), (Strings{"Annex-B", "four-byte-len", "byte-stream", "<unknown>"}));
    EXPECT_EQ(printAll<CodecConfig::NalAlign>(3), (Strings{"au", "nal", "au"}));
    EXPECT_EQ(printAll<CodecConfig::Profile>(4), (Strings{"baseline", "main", "high", ""}));
    EXPECT_EQ(printAll<CodecConfig::AspectRatio>(5), (Strings{"Unspecified", "4:3", "16:9", "None", ""}));
    EXPECT_EQ(printAll<CodecConfig::GopMode>(8),
              (Strings{"Basic", "Basic Bframe", "Pyramidal", "Pyramidal Bframe", "Adaptive Bframe", "Low delay IPPPPP",
                       "Low delay IBBBBB", ""}));
    EXPECT_EQ(printAll<CodecConfig::GdrMode>(4), (Strings{"disabled", "vertical", "horizontal", ""}));
    EXPECT_EQ(printAll<CodecConfig::LoopFilterMode>(4),
              (Strings{"Enabled", "Disabled", "Disabled Slice Boundary", ""}));
}

TEST(EnumNames, RateControl)
{
    // The values are sparse and signed, from -1 up to 0x7F000002, so they are listed by hand
    // instead of run through printAll(). The two text columns differ only for values without a
    // name: the operator prints "<unknown>" while rateControlName() returns an empty string.
    const struct {
        int32_t value;
        const char* printed;
        const char* name;
    } cases[] = {
        {-1, "Default", "Default"},
        {0, "Disabled", "Disabled"},
        {1, "Variable", "Variable"},
        {2, "Constant", "Constant"},
        {3, "VariableSkipFrames", "VariableSkipFrames"},
        {4, "ConstantSkipFrames", "ConstantSkipFrames"},
        {0x7F000001, "LowLatency", "LowLatency"},
        {0x7F000002, "CappedVariable", "CappedVariable"},
        {5, "<unknown>", ""},
        {7, "<unknown>", ""},
        {-2, "<unknown>", ""},
        {0x7F000003, "<unknown>", ""},
    };
    // The number is streamed into the assertion because the text alone would not tell which row
    // failed: four rows share "<unknown>".
    for (const auto& c : cases) {
        EXPECT_EQ(print(static_cast<RateControl>(c.value)), c.printed) << c.value;
        EXPECT_STREQ(rateControlName(static_cast<RateControl>(c.value)), c.name) << c.value;
    }
}

TEST(EnumNames, LevelTierAndAlignmentTexts)
{
    // The index is the level's code, so "1b" takes code 1 and moves the later ones up: "4" is code
    // 11 and "5.1" is code 15.
    const char* levels[] = {"1",   "1b", "1.1", "1.2", "1.3", "2",   "2.1", "2.2", "3",   "3.1",
                            "3.2", "4",  "4.1", "4.2", "5",   "5.1", "5.2", "6",   "6.1", "6.2"};
    for (uint32_t code = 0; code < 20; ++code)
        EXPECT_STREQ(levelName(static_cast<CodecConfig::Level>(code)), levels[code]) << code;
    // Code 15 is the real 5.1. Codes 20, 25 and 0xFFFFFFFF lie past the table and fall back to the
    // same text, so "5.1" in a dump does not prove that the level was set to it.
    for (uint32_t code : {15u, 20u, 25u, 0xFFFFFFFFu})
        EXPECT_STREQ(levelName(static_cast<CodecConfig::Level>(code)), "5.1") << code;

    // The member functions are checked against the same texts as the free functions, with
    // out-of-range values stored in the record.
    CodecConfig config;
    config.mLevel = static_cast<CodecConfig::Level>(25);
    EXPECT_STREQ(config.levelName(), "5.1");
    const char* tiers[] = {"main", "high", ""};
    for (uint32_t value = 0; value < 3; ++value) {
        config.mTier = static_cast<CodecConfig::Tier>(value);
        EXPECT_STREQ(config.tierName(), tiers[value]);
        EXPECT_STREQ(tierName(config.mTier), tiers[value]);
    }
    const char* aligns[] = {"au", "nal", "au"};
    for (uint32_t value = 0; value < 3; ++value) {
        config.mNalAlign = static_cast<CodecConfig::NalAlign>(value);
        EXPECT_STREQ(config.nalAlignName(), aligns[value]);
    }
}

TEST(EnumNames, GstMessageTypes)
{
    // Covers the ends of the value range and the entries that need care. EXTENDED is listed by
    // hand because the comparison with GStreamer's names cannot cover it. Two types joined with OR
    // are no type of their own and print "<unknown>", although ANY, which is also a mask, has a
    // name.
    const struct {
        GstMessageType type;
        const char* name;
    } cases[] = {
        {GST_MESSAGE_UNKNOWN, "UNKNOWN"},
        {GST_MESSAGE_EOS, "EOS"},
        {GST_MESSAGE_ERROR, "ERROR"},
        {GST_MESSAGE_WARNING, "WARNING"},
        {GST_MESSAGE_STATE_CHANGED, "STATE_CHANGED"},
        {GST_MESSAGE_NEW_CLOCK, "NEW_CLOCK"},
        {GST_MESSAGE_STREAM_START, "STREAM_START"},
        {GST_MESSAGE_HAVE_CONTEXT, "HAVE_CONTEXT"},
        {GST_MESSAGE_EXTENDED, "EXTENDED"},
        {GST_MESSAGE_DEVICE_ADDED, "DEVICE_ADDED"},
        {GST_MESSAGE_PROPERTY_NOTIFY, "PROPERTY_NOTIFY"},
        {GST_MESSAGE_INSTANT_RATE_REQUEST, "INSTANT_RATE_REQUEST"},
        {GST_MESSAGE_ANY, "ANY"},
        {static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), "<unknown>"},
        {static_cast<GstMessageType>(GST_MESSAGE_INSTANT_RATE_REQUEST + 1), "<unknown>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print(c.type), c.name) << static_cast<unsigned>(c.type);
}

TEST(EnumNames, GstMessageTypesAgreeWithGStreamersOwnNames)
{
    // GStreamer names each type in lower case with dashes ("state-changed");
    // ours are the same words in upper case with underscores. Every single-bit
    // type and every extended type is checked, so no entry can be misspelt or
    // missing. GStreamer gives EXTENDED itself no name; the table above has it.
    std::vector<GstMessageType> types;
    // Stops at bit 30, since bit 31 is EXTENDED. The extended types are that bit plus a small
    // number, so they are added by the next loop.
    for (unsigned bit = 0; bit < 31; ++bit)
        types.push_back(static_cast<GstMessageType>(1u << bit));
    // Tries more numbers than GStreamer has names for. Those it calls "unknown" must print as
    // "<unknown>" here, which also catches an entry of ours that GStreamer does not have.
    for (unsigned extended = 1; extended < 16; ++extended)
        types.push_back(static_cast<GstMessageType>(GST_MESSAGE_EXTENDED + extended));
    size_t named = 0;
    for (GstMessageType type : types) {
        std::string expected = gst_message_type_get_name(type);
        if (expected == "unknown") {
            expected = "<unknown>";
        } else {
            // Counted so that the comparison cannot pass with names missing on both sides. 31
            // single-bit types and 8 extended ones make the 39 expected below; a GStreamer that
            // names more types fails the count and asks for the table to be extended.
            ++named;
            std::transform(expected.begin(), expected.end(), expected.begin(),
                           [](char c) { return c == '-' ? '_' : static_cast<char>(std::toupper(c)); });
        }
        EXPECT_EQ(print(type), expected) << std::hex << static_cast<unsigned>(type);
    }
    // The 40 types between UNKNOWN and ANY, less EXTENDED.
    EXPECT_EQ(named, 39u);
}

TEST(PipelineConfigDump, NewRecord)
{
    // Only mode and type are set, so the rest of the text shows the defaults of a new record. The
    // parts for the NDI source, the frame limit, the codec, the stream URL and the change flags
    // are absent until they have something to show. The double spaces and the trailing space
    // belong to the expected text.
    PipelineConfig config;
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::Capture;
    EXPECT_EQ(print(config),
              "Encode Capture pipeline: 1920x1080p30 pxFmt=0x23 mode=YCbCr packing=4:2:2 depth=10BPP"
              " planeSep=2176Lines stride=8192 colorimetry=bt709 latency_insensitive=0 live-cloud-upload=0"
              " no-input=false  talkback-tx=false  no-ndi-preview=false  audio-count=0  audio-mask=0"
              "  audio-codec= 0 ");
}

TEST(PipelineConfigDump, EveryPart)
{
    // Starts from a packed format word and then moves the other fields away from their defaults,
    // so that a field the printer leaves out or mixes up is noticed.
    PipelineConfig config = wordConfig(0x521CF013, FrameRate::Fps59_94);
    config.mMode = PipelineConfig::Mode::Decode;
    // No type has the number 42, so the second word of the dump is "<unknown>".
    config.mType = static_cast<PipelineConfig::Type>(42);
    config.mPlaneSeparation = PlaneSeparation::Lines1088;
    config.mStride = BufferStride::Bytes1024;
    // With the range changed to 0-255, the colorimetry no longer matches the named bt709 set, so
    // it is printed as four numbers, 1:3:5:1, of which the first is the range.
    config.mColorimetry.range = GST_VIDEO_COLOR_RANGE_0_255;
    config.mLatencyInsensitive = true;
    config.mLiveCloudUpload = true;
    // Spaces and brackets in the name show why the printer puts it in quotes.
    config.mNdiSrcName = "CAM (Studio 1)";
    config.mNoInput = true;
    config.mTalkbackTx = true;
    config.mNoNdiPreview = true;
    config.mAudioCount = 4;
    config.mAudioMask = 15;
    config.mAudioCodec = AudioCodec::AC3;
    config.mMaxFrames = 100;
    config.mCodecConfig = std::make_unique<CodecConfig>();
    config.mStreamUrl = std::make_unique<StreamUrlParser>(
        StreamUrlParser::setDefaultTarget(static_cast<unsigned>(StreamingTarget::TxNDI), 0, nullptr).setIp("10.0.0.1"));
    config.mUrlChanged = true;
    config.mStreamKeyChanged = true;

    // Printed on its own and spliced into the expected text, so this test checks where the codec
    // part stands and leaves its layout to the CodecConfigDump tests.
    const std::string codecText = print(*config.mCodecConfig);
    EXPECT_EQ(print(config),
              "Decode <unknown> pipeline: 1920x1080i59.94 pxFmt=0x13 mode=YCbCr packing=4:2:0 depth=8BPP"
              " planeSep=1088Lines stride=1024 colorimetry=1:3:5:1 latency_insensitive=1 live-cloud-upload=1"
              " ndi_src=\"CAM (Studio 1)\" no-input=true  talkback-tx=true  no-ndi-preview=true  audio-count=4"
              "  audio-mask=15  audio-codec= 5  maxFrames=100 "
                  + codecText + " --ip-server=10.0.0.1 --stream-target=TxNDI URL-changed-flag StreamKey-changed-flag");
}

TEST(PipelineConfigDump, SpecialSizes)
{
    // The 35 characters are the 30 up to and including the space after "pipeline:" plus "500x1",
    // so the check ends within the height. Mode and type are unset and both print "<unknown>".
    EXPECT_EQ(print(wordConfig(PackedVideoFormat::kSize500x100)).substr(0, 35), "<unknown> <unknown> pipeline: 500x1");
    // The rate is printed with two decimals, so 23.976 becomes 23.98. The pixel format is
    // lower-case hexadecimal without padding, 0xa and not 0x0a.
    const std::string text = print(wordConfig(PackedVideoFormat::kHeight170, FrameRate::Fps23_976));
    EXPECT_NE(text.find(" pipeline: 1080x170p23.98 pxFmt=0xa mode=ARGB packing=4:4:4 depth=8BPP"), std::string::npos)
        << text;
}

TEST(CodecConfigDump, EveryLine)
{
    // Gives the fields values that can be told apart where their type allows it, so that two
    // swapped lines of the dump fail the comparison.
    CodecConfig config;
    config.mCodec = CodecConfig::Codec::H265;
    config.mQualityPreset = QualityPreset::CLQ;
    config.mRateControl = RateControl::LowLatency;
    config.mBitrate = 16666;
    config.mExtraStaticConfig = true;
    config.mMaxPictureSizes = {1, 2, 3};
    config.mProfile = CodecConfig::Profile::High;
    config.mGopLength = 120;
    config.mBFrames = 2;
    // The dump shows the opposite: CAVLC on prints as cabac=0, and the empty record below prints
    // cabac=1.
    config.mCavlc = true;
    config.mScalingList = 3;
    config.mLevel = CodecConfig::Level::L5_1;
    // Printed as a frame count less one, not as stored: 2 periods of the 120-frame GOP give 2 *
    // 120 - 1 = 239.
    config.mPeriodicityIdr = 2;
    config.mPrefetchBuffer = true;
    config.mLookAhead = 4;
    config.mAspectRatio = CodecConfig::AspectRatio::Ratio16x9;
    config.mGopMode = CodecConfig::GopMode::LowDelayP;
    config.mGdrMode = CodecConfig::GdrMode::Horizontal;
    config.mFillerData = true;
    config.mInitialDelay = 5;
    config.mMaxQualityTarget = 20;
    config.mIntervalIntraframes = 120;
    config.mLoopFilterMode = CodecConfig::LoopFilterMode::DisabledSliceBoundary;
    config.mCpbSize = 6;
    config.mTier = CodecConfig::Tier::High;
    config.mQuantIFrames = 30;
    // Must come out as -1, so the value has to stay signed on its way to the text.
    config.mMinQp = -1;
    config.mMaxQp = 51;
    config.mNumSlices = 8;
    config.mNalHeader = CodecConfig::NalHeader::ByteStream;
    config.mNalAlign = CodecConfig::NalAlign::Nal;
    // The lines follow the printer's order, not the order of the assignments above: tier comes
    // after num-slices. The last line has no newline after it.
    EXPECT_EQ(print(config),
              "Codec Configuration: video/x-h265\n"
              " quality-preset=CLQ\n"
              " extra-static-config=1\n"
              " rate-control=LowLatency\n"
              " bitrate=16666\n"
              " max-picture-sizes=<1,2,3>\n"
              " profile=high\n"
              " gop-length=120\n"
              " b-frames=2\n"
              " cabac=0\n"
              " scaling-list=3\n"
              " level=5.1\n"
              " periodicity-idr=239\n"
              " prefetch-buffer=1\n"
              " look-ahead=4\n"
              " aspect-ratio=2(16:9)\n"
              " gop-mode=5(Low delay IPPPPP)\n"
              " gdr-mode=2(horizontal)\n"
              " filler-data=1\n"
              " initial-delay=5\n"
              " max-quality-target=20\n"
              " interval-intraframes=120\n"
              " loop-filter-mode=2(Disabled Slice Boundary)\n"
              " cpb-size=6\n"
              " quant-i-frames=30\n"
              " min-qp=-1\n"
              " max-qp=51\n"
              " num-slices=8\n"
              " tier=high\n"
              " nalHeader=byte-stream\n"
              " nalAlign=nal");
}

TEST(CodecConfigDump, EmptyRecord)
{
    // Zeros are printed and not left out. The periodicity is 0 here, not the -1 or wrapped number
    // that 0 * 0 - 1 would give, and the unset quality preset leaves nothing after its equals
    // sign.
    EXPECT_EQ(print(CodecConfig()),
              "Codec Configuration: video/x-h265\n"
              " quality-preset=\n"
              " extra-static-config=0\n"
              " rate-control=Disabled\n"
              " bitrate=0\n"
              " max-picture-sizes=<0,0,0>\n"
              " profile=baseline\n"
              " gop-length=0\n"
              " b-frames=0\n"
              " cabac=1\n"
              " scaling-list=0\n"
              " level=1\n"
              " periodicity-idr=0\n"
              " prefetch-buffer=0\n"
              " look-ahead=0\n"
              " aspect-ratio=0(Unspecified)\n"
              " gop-mode=0(Basic)\n"
              " gdr-mode=0(disabled)\n"
              " filler-data=0\n"
              " initial-delay=0\n"
              " max-quality-target=0\n"
              " interval-intraframes=0\n"
              " loop-filter-mode=0(Enabled)\n"
              " cpb-size=0\n"
              " quant-i-frames=0\n"
              " min-qp=0\n"
              " max-qp=0\n"
              " num-slices=0\n"
              " tier=main\n"
              " nalHeader=Annex-B\n"
              " nalAlign=au");
    // The second record covers what the two full dumps do not: the H.264 name, a period of one GOP
    // (1 * 60 - 1 = 59) and an aspect ratio without a name, which keeps its number and prints
    // empty brackets.
    CodecConfig h264;
    h264.mCodec = CodecConfig::Codec::H264;
    h264.mPeriodicityIdr = 1;
    h264.mGopLength = 60;
    h264.mAspectRatio = static_cast<CodecConfig::AspectRatio>(9);
    const std::string text = print(h264);
    EXPECT_EQ(text.substr(0, 33), "Codec Configuration: video/x-h264");
    // The newlines on both sides make this match a whole line, so a value such as 590 would not
    // pass.
    EXPECT_NE(text.find("\n periodicity-idr=59\n"), std::string::npos);
    EXPECT_NE(text.find("\n aspect-ratio=9()\n"), std::string::npos);
}
