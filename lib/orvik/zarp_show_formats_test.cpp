// The ZARP part's format checks without a library session: the candidate
// made from the co-processor's codes, the rate pairs a show takes, the
// show's list of input formats, what a refusal names, and the texts of the
// library's codes.
#include "orvik/zarp_show_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/zarp_format_texts.h"

namespace {

using OrvikCloud::ZarpShowFormat;

// The co-processor's buffer-format word of 1920x1080 4:2:0 8 bit.
constexpr uint32_t k1080Word = (138480u << 8) | (2u << 3);

// An entry with 48 kHz AAC stereo audio.
ZarpShowFormat entry(ZARP_video_format video, uint32_t outputFrameRate)
{
    // The trailing values are sample rate, encoding and channel count; the audio rows further down
    // depend on them.
    return ZarpShowFormat{video, outputFrameRate, 0, 0, 2};
}

// Flattens a format so that one comparison covers the six fields and a failure prints them.
// Expected lists must follow this order.
std::vector<uint32_t> valuesOf(const ZARP_video_format& f)
{
    return {f.codec, f.colourSpace, f.bitDepth, f.frameRate, f.frameSize, f.scan};
}

// Puts the two rates side by side at the front, unlike the struct's own initialiser, where the
// show's rate comes last. Expected lists follow this order, not the struct's.
std::vector<uint32_t> fieldsOf(const StreamVideoFormat& f)
{
    return {f.frameRate, f.showFrameRate, f.resolution, f.codec, f.pixelDepth, f.interlace, f.pixelPacking};
}

// Besides the six pairs, the rows try reversed pairs, a mismatched one (25 with 60), the unset
// value on either side, and equal rates, which ratePairs itself must refuse because showTakesInput
// handles them.
TEST(ZarpShowFormats, RatePairsAreInputThenOutput)
{
    const struct {
        uint32_t input, output;
        bool paired;
    } rows[] = {
        {2, 5, true},  {3, 6, true},  {7, 6, true},  {4, 7, true},  {0, 8, true},    {1, 9, true},    {5, 2, false},
        {6, 3, false}, {5, 5, false}, {2, 7, false}, {9, 1, false}, {255, 5, false}, {2, 255, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OrvikCloud::ratePairs(row.input, row.output), row.paired) << row.input << " to " << row.output;
}

TEST(ZarpShowFormats, FramesPerSecondOfEachLibraryRate)
{
    // 200 and 255 stand for rates outside the table and must both give the fallback of 60.
    const struct {
        uint32_t rate;
        double fps;
    } rows[] = {{0, 24000.0 / 1001},
                {1, 24},
                {2, 25},
                {3, 30000.0 / 1001},
                {4, 30},
                {5, 50},
                {6, 60000.0 / 1001},
                {7, 60},
                {8, 48000.0 / 1001},
                {9, 48},
                {200, 60},
                {255, 60}};
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(OrvikCloud::framesPerSecond(row.rate), row.fps) << row.rate;
}

// Checks the bit positions by building words from shifted parts and comparing the six translated
// values.
TEST(ZarpShowFormats, CandidateFromTheBufferFormatWord)
{
    // In the interlaced row, bit 5 gives depth 1, bit 30 gives scan 2, and the empty packing bits
    // give colour space 1. The mode 6 row keeps packing 2 in the word, so 255 proves that the mode
    // wins. In the last row the resolution, codec 3 and rate code 7 have no library value and each
    // becomes 255, while depth, scan and packing still translate.
    const struct {
        const char* label;
        uint32_t word, codec, rate;
        std::vector<uint32_t> values; // codec, colour space, bit depth, frame rate, frame size, scan
    } rows[] = {
        {"1080p50 h264 4:2:0 8 bit", k1080Word, 1, 4, {0, 0, 0, 5, 2, 0}},
        {"2160p59.94 hevc", (276960u << 8) | (2u << 3), 2, 13, {1, 0, 0, 6, 3, 0}},
        {"720 10 bit 4:2:2 interlaced", (92320u << 8) | (1u << 5) | (1u << 30), 1, 1, {0, 1, 1, 2, 1, 2}},
        {"4:4:4 packing", (68728u << 8) | (1u << 3), 1, 10, {0, 2, 0, 0, 0, 0}},
        {"mode 6 has no library colour space", k1080Word | 6, 1, 4, {0, 255, 0, 5, 2, 0}},
        {"unknown codes", 12345u << 8, 3, 7, {255, 1, 0, 255, 255, 0}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(valuesOf(OrvikCloud::candidateVideoFormat(row.word, row.codec, row.rate)), row.values) << row.label;
    }
}

TEST(ZarpShowFormats, MismatchMaskNamesEachDifference)
{
    // The show: 1080p25 (for 50) H.264 8 bit progressive 4:2:0, in
    // co-processor codes.
    const StreamVideoFormat show{1, 138480, 1, 0, 0, 2, 4};
    // The single-difference rows change one field each, so a bit tied to the wrong field shows up
    // at once. The six bits together make 0x3f (1 + 2 + 4 + 8 + 16 + 32). The unset candidate
    // reaches the same mask because 255 equals none of this show's translated values.
    const struct {
        const char* label;
        ZARP_video_format candidate;
        unsigned mask;
    } rows[] = {
        {"the show's own format", {0, 0, 0, 2, 2, 0}, 0x00},
        // A refusal names the input rate to switch to: a paired rate is
        // still a difference.
        {"the show's output rate", {0, 0, 0, 5, 2, 0}, 0x01},
        {"720", {0, 0, 0, 2, 1, 0}, 0x02},
        {"hevc", {1, 0, 0, 2, 2, 0}, 0x04},
        {"10 bit", {0, 0, 1, 2, 2, 0}, 0x08},
        {"interlaced", {0, 0, 0, 2, 2, 2}, 0x10},
        {"4:2:2", {0, 1, 0, 2, 2, 0}, 0x20},
        {"everything", {1, 1, 1, 7, 3, 2}, 0x3f},
        {"unset", OrvikCloud::unsetZarpVideoFormat(), 0x3f},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OrvikCloud::formatMismatch(row.candidate, show), row.mask) << row.label;
}

// Unsets one field at a time, so a field forgotten in either isComplete or sameVideoFormat fails
// under its own index.
TEST(ZarpShowFormats, CompleteAndSameFormats)
{
    const ZARP_video_format full{0, 0, 0, 5, 2, 0};
    EXPECT_TRUE(OrvikCloud::isComplete(full));
    EXPECT_FALSE(OrvikCloud::isComplete(OrvikCloud::unsetZarpVideoFormat()));
    for (int field = 0; field < 6; ++field) {
        // A new copy on each pass, so that exactly one field is unset; the pointers below refer to
        // this copy.
        ZARP_video_format changed = full;
        uint32_t* values[] = {&changed.codec,     &changed.colourSpace, &changed.bitDepth,
                              &changed.frameRate, &changed.frameSize,   &changed.scan};
        *values[field] = OrvikCloud::kZarpUnset;
        EXPECT_FALSE(OrvikCloud::isComplete(changed)) << field;
        EXPECT_FALSE(OrvikCloud::sameVideoFormat(changed, full)) << field;
    }
    EXPECT_TRUE(OrvikCloud::sameVideoFormat(full, ZARP_video_format{0, 0, 0, 5, 2, 0}));
}

TEST(ZarpShowFormats, InputsTheShowTakesForItsOutput)
{
    const ZarpCloud::ShowVideoFormat output{0, 0, 0, 5, 2, 0}; // 1080p50
    // Each refused row differs from the output in one field. The H.265 row differs only in codec
    // and is still taken, as showTakesInput does not look at it. 30 is refused because its pair is
    // 60, not 50.
    const struct {
        const char* label;
        ZarpCloud::ShowVideoFormat input;
        bool taken;
    } rows[] = {
        {"the output itself", {0, 0, 0, 5, 2, 0}, true},   {"hevc at the output", {1, 0, 0, 5, 2, 0}, true},
        {"25 pairs with 50", {0, 0, 0, 2, 2, 0}, true},    {"30 does not", {0, 0, 0, 4, 2, 0}, false},
        {"other size", {0, 0, 0, 5, 1, 0}, false},         {"other depth", {0, 0, 1, 5, 2, 0}, false},
        {"other colour space", {0, 1, 0, 5, 2, 0}, false}, {"other scan", {0, 0, 0, 5, 2, 2}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OrvikCloud::showTakesInput(row.input, output), row.taken) << row.label;

    // The audio values 1, 0 and 8 differ from one another, so mixed-up fields would be caught. The
    // input rate 2 stays a library value, while the output's 5 turns into co-processor code 4.
    const ZarpShowFormat taken = OrvikCloud::showFormatOf({1, 0, 0, 2, 2, 0}, {1, 0, 8}, output);
    EXPECT_EQ(valuesOf(taken.video), (std::vector<uint32_t>{1, 0, 0, 2, 2, 0}));
    EXPECT_EQ(taken.outputFrameRate, 4u); // 50 as a co-processor code
    EXPECT_EQ(taken.sampleRate, 1u);
    EXPECT_EQ(taken.encodingFormat, 0u);
    EXPECT_EQ(taken.channelCount, 8u);
}

TEST(ZarpShowFormats, VideoAndAudioTheListTakes)
{
    // One H.264 entry at 25 and one H.265 entry at 50, both for an output of 50. The different
    // codecs let the rows show that an entry's codec does not matter.
    const std::vector<ZarpShowFormat> list = {entry({0, 0, 0, 2, 2, 0}, 4), entry({1, 0, 0, 5, 2, 0}, 4)};
    // An H.264 candidate at 50 can match only the H.265 entry, and an H.265 candidate at 25 only
    // the H.264 one. The H.265 candidate is taken or refused by the flag alone, since the rest of
    // its row is the same.
    const struct {
        const char* label;
        std::vector<ZarpShowFormat> formats;
        bool hevcAllowed;
        ZARP_video_format candidate;
        bool taken;
    } rows[] = {
        {"h264 at an entry's rate", list, false, {0, 0, 0, 2, 2, 0}, true},
        {"h264 matches an hevc entry", list, false, {0, 0, 0, 5, 2, 0}, true},
        {"hevc without the show's support", list, false, {1, 0, 0, 2, 2, 0}, false},
        {"hevc with it", list, true, {1, 0, 0, 2, 2, 0}, true},
        {"unknown codec", list, true, {255, 0, 0, 2, 2, 0}, false},
        {"no entry at the rate", list, false, {0, 0, 0, 7, 2, 0}, false},
        {"no entry at the size", list, false, {0, 0, 0, 2, 3, 0}, false},
        {"empty list", {}, true, {0, 0, 0, 2, 2, 0}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OrvikCloud::showTakesVideo(row.formats, row.hevcAllowed, row.candidate), row.taken) << row.label;

    // The entries carry stereo, so one or two channels fit and three do not; rate and encoding
    // must be equal.
    const struct {
        const char* label;
        uint32_t rate, format;
        unsigned channels;
        bool taken;
    } audio[] = {
        {"48 kHz AAC stereo", 0, 0, 2, true},  {"mono fits in stereo", 0, 0, 1, true},
        {"too many channels", 0, 0, 3, false}, {"44.1 kHz", 1, 0, 2, false},
        {"other encoding", 0, 255, 2, false},
    };
    for (const auto& row : audio)
        EXPECT_EQ(OrvikCloud::showTakesAudio(list, row.rate, row.format, row.channels), row.taken) << row.label;
    EXPECT_FALSE(OrvikCloud::showTakesAudio({}, 0, 0, 1));
}

TEST(ZarpShowFormats, TheShowsVideoFormatComesFromTheLastEntry)
{
    // frame rate, show frame rate, resolution, codec, depth, interlace, packing
    using Fields = std::vector<uint32_t>;
    // The first row tells input from output: the entry takes 25, yet both rates read 4, the code
    // for 50. In the two-entry row, the expected values come from the second entry alone: size 3
    // becomes 276960, scan 2 becomes interlace 1, and colour space 1 becomes packing 0.
    const struct {
        const char* label;
        std::vector<ZarpShowFormat> formats;
        bool hevcAllowed, monitorShow;
        Fields fields;
    } rows[] = {
        {"1080p25 for 50", {entry({0, 0, 0, 2, 2, 0}, 4)}, false, false, {4, 4, 138480, 1, 0, 0, 2}},
        {"hevc allowed", {entry({0, 0, 0, 2, 2, 0}, 4)}, true, false, {4, 4, 138480, 2, 0, 0, 2}},
        {"last entry counts",
         {entry({0, 0, 0, 2, 2, 0}, 4), entry({0, 1, 1, 6, 3, 2}, 13)},
         false,
         false,
         {13, 13, 276960, 1, 1, 1, 0}},
        {"monitor at 59.94 halves the rate only",
         {entry({0, 0, 0, 6, 2, 0}, 13)},
         false,
         true,
         {11, 13, 138480, 1, 0, 0, 2}},
        {"monitor at 29.97 keeps it", {entry({0, 0, 0, 3, 2, 0}, 11)}, false, true, {11, 11, 138480, 1, 0, 0, 2}},
    };
    for (const auto& row : rows) {
        StreamVideoFormat out;
        // Asserted rather than expected, because the fields mean nothing if the call did not fill
        // them.
        ASSERT_TRUE(OrvikCloud::showVideoFormatOf(row.formats, row.hevcAllowed, row.monitorShow, out)) << row.label;
        EXPECT_EQ(fieldsOf(out), row.fields) << row.label;
    }
    // An empty list must return false and leave the output as it was, even with H.265 allowed.
    StreamVideoFormat untouched;
    EXPECT_FALSE(OrvikCloud::showVideoFormatOf({}, true, false, untouched));
    EXPECT_EQ(fieldsOf(untouched), fieldsOf(StreamVideoFormat{}));

    EXPECT_EQ(fieldsOf(OrvikCloud::directReceiveVideoFormat()), (Fields{4, 4, 138480, 1, 0, 0, 2}));
}

// The last five rows are codes that pass through unchanged. 9 giving 7, and 7 giving 5, fixes that
// a call halves a single time.
TEST(ZarpShowFormats, MonitorHalvingOfEachRateCode)
{
    // code -> halved: 48, 47.95, 50, 60, 59.94, 100, 120, 119.88, 200, 240,
    // 239.76 halve; 24, 25, 30, 23.976, 29.97 stay.
    const uint32_t rows[][2] = {{3, 0}, {12, 10}, {4, 1},   {5, 2}, {13, 11}, {6, 4}, {7, 5},   {14, 13},
                                {8, 6}, {9, 7},   {15, 14}, {0, 0}, {1, 1},   {2, 2}, {10, 10}, {11, 11}};
    for (const auto& row : rows)
        EXPECT_EQ(OrvikCloud::halvedFrameRate(row[0]), row[1]) << row[0];
}

TEST(ZarpShowFormats, RefusalNamesAnInputRateTheListTakes)
{
    // Input rates 25, 50 and 47.95. The last has a code (12) unlike the others, so a fallback to
    // the wrong entry would show.
    const std::vector<ZarpShowFormat> list = {entry({0, 0, 0, 2, 2, 0}, 4), entry({0, 0, 0, 5, 2, 0}, 4),
                                              entry({0, 0, 0, 8, 2, 0}, 4)};
    // Library rate 5 is in the list and comes back as code 4; 7 is not, so the last entry's 8
    // comes back as 12. Rate 200 has no co-processor code, which leaves the frame rate alone.
    const struct {
        const char* label;
        std::vector<ZarpShowFormat> formats;
        uint32_t candidateRate;
        uint32_t named;
    } rows[] = {
        {"the candidate's own rate", list, 5, 4},
        {"else the last entry's", list, 7, 12},
        {"a rate without a code keeps the show's", {entry({0, 0, 0, 200, 2, 0}, 4)}, 7, 9},
        {"an empty list keeps the show's", {}, 2, 9},
    };
    for (const auto& row : rows) {
        StreamVideoFormat show;
        // A starting value that no list entry here translates to, so reading 9 afterwards proves
        // that nothing was written.
        show.frameRate = 9;
        OrvikCloud::nameTakenInputRate(row.formats, ZARP_video_format{0, 0, 0, row.candidateRate, 2, 0}, show);
        EXPECT_EQ(show.frameRate, row.named) << row.label;
    }
}

// Pins the exact texts, including the order of the fields and the spaces between them.
TEST(ZarpFormatTexts, EnumeratorNames)
{
    // 255 has a text of its own in each field, whereas a value without a name, as in the last row,
    // reads NULL. The two must stay apart, so that an unset field can be told from an unexpected
    // number.
    const struct {
        ZARP_video_format format;
        const char* text;
    } video[] = {
        {{0, 0, 0, 5, 2, 0},
         "VidCodec=Vid_Codec::v_h264 ChromaSubs=Vid_ColourSpace::cs_420 BitDepth=Vid_BitDepth::bd_8bit "
         "FrameRate=Vid_FrameRate::v_fps50 FrameSize=Vid_FrameSize::v_size_1080 VideoScan=Vid_Scan::v_progressive"},
        {{1, 3, 1, 8, 3, 2},
         "VidCodec=Vid_Codec::v_hevc ChromaSubs=Vid_ColourSpace::cs_4444 BitDepth=Vid_BitDepth::bd_10bit "
         "FrameRate=Vid_FrameRate::v_fps47_95 FrameSize=Vid_FrameSize::v_size_2160 "
         "VideoScan=Vid_Scan::v_interlaced_topFieldFirst_serialSuccessive"},
        {OrvikCloud::unsetZarpVideoFormat(),
         "VidCodec=Vid_Codec::v_unknown_vid_codec ChromaSubs=Vid_ColourSpace::cs_unknown "
         "BitDepth=Vid_BitDepth::bd_unknown FrameRate=Vid_FrameRate::v_fps_other "
         "FrameSize=Vid_FrameSize::v_size_unknown VideoScan=Vid_Scan::v_scan_unknown"},
        {{2, 4, 2, 10, 4, 3},
         "VidCodec=NULL ChromaSubs=NULL BitDepth=NULL FrameRate=NULL FrameSize=NULL VideoScan=NULL"},
    };
    for (const auto& row : video)
        EXPECT_EQ(OrvikCloud::videoFormatText(row.format), row.text);

    // Channels are printed as a plain number, 0 included. A field without a name reads NULL
    // without affecting its neighbours, as sample rate 2 and encoding 1 show.
    const struct {
        uint32_t rate, encoding, channels;
        const char* text;
    } audio[] = {
        {0, 0, 2, "sampleRate=Au_SampleRate::a_hz48000 encodingFormat=Au_EncodingFormat::a_aac audioChannelCount=2"},
        {1, 255, 0,
         "sampleRate=Au_SampleRate::a_hz44100 encodingFormat=Au_EncodingFormat::a_other_au_format "
         "audioChannelCount=0"},
        {255, 1, 8, "sampleRate=Au_SampleRate::a_other_au_sample_rate encodingFormat=NULL audioChannelCount=8"},
        {2, 0, 1, "sampleRate=NULL encodingFormat=Au_EncodingFormat::a_aac audioChannelCount=1"},
    };
    for (const auto& row : audio)
        EXPECT_EQ(OrvikCloud::audioFormatText(row.rate, row.encoding, row.channels), row.text);
}

} // namespace
