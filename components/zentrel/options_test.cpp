// zentrel's command line: values, refusals and their messages.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_types.h"
#include "util/testing/parse_words.h"

namespace {

using Parsed = Testing::ParsedWords;

// Fills the caller's options in place and returns the status together with the printed text, so
// that a test can check both from one call.
Parsed parse(Options& options, std::vector<std::string> words)
{
    return Testing::parseWordsPrinting(options, std::move(words), "zentrel");
}

// Nothing is parsed here, so these values come from construction alone. The pipeline options stay
// empty: defaults are not entered there, and a pipeline that finds no entry has to use its own
// fallback.
TEST(ZentrelOptions, InitialValuesComeFromTheTableAndFixedDefaults)
{
    Options options("zentrel");
    EXPECT_EQ(options.width, 1920u);
    EXPECT_EQ(options.height, 1080u);
    EXPECT_EQ(options.count, 0u);
    EXPECT_EQ(options.commsPath, "/dev/copro_comms_data");
    EXPECT_EQ(options.colorimetry, "bt709");
    EXPECT_EQ(options.ndiSrcName, "");
    EXPECT_EQ(options.frameRateNumerator, 30u);
    EXPECT_EQ(options.frameRateDenominator, 1u);
    EXPECT_TRUE(options.useH265);
    EXPECT_EQ(options.qualityPreset, 1u);
    EXPECT_EQ(options.rateControl, -1);
    EXPECT_EQ(options.planeSeparation, 1u);
    EXPECT_TRUE(options.pipelineOptions.empty());
}

TEST(ZentrelOptions, FrameRatesSelectTheNominalRate)
{
    struct Row {
        const char* argument;
        uint32_t numerator, denominator;
    };
    // The argument need not be an exact rate: 23.5 selects 24000/1001 (about 23.976), 47 selects
    // 48000/1001 (about 47.95) and 119 selects 120000/1001 (about 119.88). 300 lies above the
    // highest rate and gets that one, 240. Whole rates keep a denominator of 1000, so 30 becomes
    // 30000/1000 and not the initial 30/1.
    const Row rows[] = {
        {"29.97", 30000, 1001}, {"30", 30000, 1000}, {"23.5", 24000, 1001}, {"59.94", 60000, 1001},
        {"25", 25000, 1000},    {"47", 48000, 1001}, {"119", 120000, 1001}, {"300", 240000, 1000},
    };
    for (const Row& row : rows) {
        // A new object for each row keeps a rate set by one row from satisfying the next.
        Options options("zentrel");
        ASSERT_EQ(parse(options, {std::string("--framerate=") + row.argument}).status, STATUS_OK) << row.argument;
        EXPECT_EQ(options.frameRateNumerator, row.numerator) << row.argument;
        EXPECT_EQ(options.frameRateDenominator, row.denominator) << row.argument;
    }
}

// Rates beyond what a whole number can hold still select the highest rate.
TEST(ZentrelOptions, HugeFrameRatesSelectTheHighestRate)
{
    // Both values are finite even as a float, whose largest value is about 3.403e38, so they count
    // as very high rates. An infinite rate is refused instead.
    for (const char* argument : {"1e30", "3.4e38"}) {
        Options options("zentrel");
        ASSERT_EQ(parse(options, {std::string("--framerate=") + argument}).status, STATUS_OK) << argument;
        EXPECT_EQ(options.frameRateNumerator, 240000u) << argument;
        EXPECT_EQ(options.frameRateDenominator, 1000u) << argument;
    }
}

TEST(ZentrelOptions, IllegalValuesAreRefusedWithTheirMessage)
{
    struct Row {
        std::vector<std::string> words;
        std::string message;
    };
    // The usual number parsers accept nan and inf, so a rate needs a check beyond "is it a
    // number". 4294967296 is 2 to the power 32, one more than 32 bits can hold. Trailing
    // characters and an empty value are refused too. In the messages, 110 is the character code of
    // n, and 63 is that of the question mark getopt returns for an unknown option. Codec names are
    // case-sensitive: aac fails here while AAC is accepted further down. Two plain arguments are
    // refused without a message, though a single one is accepted.
    const std::vector<Row> rows = {
        {{"--framerate=abc"}, "Illegal value for framerate abc\n"},
        {{"--framerate=nan"}, "Illegal value for framerate nan\n"},
        {{"--framerate=inf"}, "Illegal value for framerate inf\n"},
        {{"--framerate=-30"}, "Illegal value for framerate -30\n"},
        {{"--width=1920x"}, "Illegal 32-bit value 1920x\n"},
        {{"--height=4294967296"}, "Illegal 32-bit value 4294967296\n"},
        {{"--count="}, "Illegal 32-bit value \n"},
        {{"-n"}, "Unexpected option 110 n\n"},
        {{"--bogus"}, "Unexpected option 63 ?\n"},
        {{"--audio-codec=aac"}, "Invalid option 1048\n"},
        {{"--quality=hq"}, "Invalid codec quality preset 'hq'\n"},
        {{"--stream-target=youtube"}, "Invalid streaming target 'youtube'\n"},
        {{"--rate-control=cbr"}, "Invalid rate control algorithm 'cbr'\n"},
        {{"--buffer-format=yuv"}, "Invalid buffer format 'yuv'\n"},
        {{"--plane-separation=8k"}, "Invalid buffer plane separation '8k'\n"},
        {{"--stride=512"}, "Invalid buffer stride '512'\n"},
        {{"one", "two"}, ""},
    };
    for (const Row& row : rows) {
        Options options("zentrel");
        const Parsed parsed = parse(options, row.words);
        // The first word labels a failure, so a row needs at least one word.
        EXPECT_EQ(parsed.status, STATUS_INVALID_PARAMETER) << row.words[0];
        EXPECT_EQ(parsed.out, row.message) << row.words[0];
    }
}

TEST(ZentrelOptions, AnUnknownTypeListsTheTypes)
{
    Options options("zentrel");
    const Parsed parsed = parse(options, {"--type=Loop"});
    EXPECT_EQ(parsed.status, STATUS_INVALID_PARAMETER);
    std::string expected = "Invalid pipeline type 'Loop'\nPipeline types are: ";
    // The expected list is built from the map in its own order, so a new type needs no edit here.
    // The separator also follows the last name, just as in the printed text.
    for (const auto& entry : pipelineTypeMap())
        expected += entry.first + ", ";
    EXPECT_EQ(parsed.out, expected + "\n");
    EXPECT_NE(parsed.out.find("capture, cp, cp_mov, cp_tpg"), std::string::npos);
}

TEST(ZentrelOptions, ValuesAndPipelineOptions)
{
    Options options("zentrel");
    // One command line mixes good values with ones that are tolerated: the status is still OK and
    // nothing is printed. 0x780 is hexadecimal for 1920, and the lone plain argument is accepted.
    const Parsed parsed = parse(options,
                                {"--width=0x780", "--max-rate=8000", "--target-rate=6000", "--gop-length=abc",
                                 "--b-frame-count=3", "--encode-qp=30,20", "--max-picture-sizes=100 200 300 400",
                                 "--inp-framerate=29.97", "--inp-framerate=50", "--model=first", "--model=second",
                                 "--type=stream_tx_rtsp", "--quality=LQ", "--buffer-format=nv12", "--audio-codec=AAC",
                                 "--h264", "--pattern=x", "stray"});
    ASSERT_EQ(parsed.status, STATUS_OK) << parsed.out;
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(options.width, 1920u);
    EXPECT_EQ(options.targetBitrate, 6000u);
    // The name stream_tx_rtsp selects this type as well.
    EXPECT_EQ(options.type, kTypeStreamTxRtmp);
    EXPECT_EQ(options.qualityPreset, 3u);
    EXPECT_EQ(options.bufferFormat, 19u);
    EXPECT_FALSE(options.useH265);
    const PipelineOptions& opts = options.pipelineOptions;
    // Text that is not a number has two outcomes: for the GOP length no entry is made, while
    // --pattern=x is stored as 0.
    EXPECT_EQ(getOptionValue<unsigned int>(opts, kOptGopLength), nullptr);
    EXPECT_EQ(*getOptionValue<unsigned int>(opts, kOptBFrameCount), 3u);
    EXPECT_EQ(*getOptionValue<unsigned int>(opts, kOptPattern), 0u);
    // Lists always fill three places: the two values given are padded with 0, and of the four
    // picture sizes below the last is dropped.
    EXPECT_EQ(*(getOptionValue<std::array<int, 3>>(opts, kOptEncodeQp)), (std::array<int, 3>{30, 20, 0}));
    EXPECT_EQ(*(getOptionValue<std::array<unsigned int, 3>>(opts, kOptMaxPictureSizes)),
              (std::array<unsigned int, 3>{100, 200, 300}));
    // 29.97 is no whole number and is ignored; 50 is taken.
    EXPECT_EQ(options.inputFrameRateNumerator, 50000u);
    EXPECT_EQ(options.inputFrameRateDenominator, 1000u);
    EXPECT_EQ(*getOptionValue<unsigned int>(opts, kOptInputFrameRateNumerator), 50000u);
    EXPECT_EQ(*getOptionValue<unsigned int>(opts, kOptInputFrameRateDenominator), 1000u);
    // The first occurrence wins in the vector.
    EXPECT_EQ(*getOptionValue<std::string>(opts, kOptModel), "first");
    // The codec name is stored as its number, so it must be looked up as an unsigned value and not
    // as text.
    EXPECT_EQ(*getOptionValue<unsigned int>(opts, kOptAudioCodec), 2u);
    EXPECT_EQ(getOptionValue<bool>(opts, kOptModel), nullptr) << "a look-up of another type finds nothing";
}

TEST(ZentrelOptions, HelpTextFrame)
{
    // The text is returned by value, so it outlives the temporary object that made it.
    const std::string help = Options("/usr/bin/zentrel").helpText();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(help.rfind("Usage: /usr/bin/zentrel [OPTIONS] [-t <pipelineType>]\n  -W, --width=arg", 0), 0u);
    EXPECT_NE(help.find("\n  -n                      Perform no actions.\n"), std::string::npos);
    EXPECT_NE(help.find("\n\nPipeline types are: capture, cp, "), std::string::npos);
    EXPECT_NE(help.find("srt_rx, srt_tx, stream_rx_ndi"), std::string::npos);
    EXPECT_NE(help.find("unknown, \n\nUsage Examples:\n* HDp29.97 Test Pattern Input --> H.264 Encode --> File "
                        "Output\n\n    zentrel --type=cp_tpg"),
              std::string::npos);
    // The expected ending is 26 characters and two newlines long, hence 28. The two numbers must
    // change together if the last example does.
    EXPECT_EQ(help.substr(help.size() - 28), "--colorimetry=bt709 --h264\n\n");
}

TEST(ZentrelPipelineTypes, NamesAndFactory)
{
    // The count is fixed on purpose to the whole map, so adding or removing a type name means
    // changing it here.
    EXPECT_EQ(pipelineTypeMap().size(), 28u);
    // This is the way back from number to name.
    EXPECT_STREQ(pipelineTypeName(11), "stream_tx_rtmp");
    EXPECT_STREQ(pipelineTypeName(3), "capture");
    EXPECT_STREQ(pipelineTypeName(12), "stream_tx_orvik");
    EXPECT_STREQ(pipelineTypeName(21), "unknown");
}

} // namespace
