// The bitstream inspections on ffmpeg-made streams of every chroma format and
// depth the device meets, picture by picture, and on hand-made units for
// the edge cases.

#include "gst_pipeline/h26x_parsing.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "testing/media_testing.h"
#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {

using Codec = CodecConfig::Codec;
using MediaTesting::ScratchDir;

// Logs down to info, as the checks below read info lines.
struct Verbose {
    // Holds the verbosity found at construction, so the destructor can put it back however the
    // test ends, a failed ASSERT included, and later tests run at their usual level.
    int saved = Syslog::verbosity;
    Verbose() { setLogLevel(7); }
    ~Verbose() { setLogLevel(saved); }
};

// An ffmpeg-made stream with an access-unit delimiter before every picture.
std::vector<uint8_t> makeStream(const ScratchDir& scratch, Codec codec, const char* pixFmt, int frames = 6,
                                const std::string& size = "320x240")
{
    // The name carries pixel format, size and codec, so streams that differ in one of these can
    // share a scratch directory. The frame count is not in it: a second call that differs only
    // there overwrites the file, which -y allows.
    const bool h264 = codec == Codec::H264;
    const std::string file = scratch.path(std::string("stream_") + pixFmt + "_" + size + (h264 ? ".h264" : ".h265"));
    std::string errors;
    // The checks lean on these options. With -g 3 and scenecut=0 the key pictures fall on every
    // third picture and nowhere else, -bf 0 leaves out B-frames so the coded order is the display
    // order, and aud=1 writes the delimiters that accessUnits splits at. The file's extension
    // makes ffmpeg write a raw stream without a container. x265 prints through a log of its own,
    // hence its extra log-level.
    int status = MediaTesting::runTool({"ffmpeg",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc=size=" + size + ":rate=25",
                                        "-frames:v",
                                        std::to_string(frames),
                                        "-pix_fmt",
                                        pixFmt,
                                        "-c:v",
                                        h264 ? "libx264" : "libx265",
                                        "-g",
                                        "3",
                                        "-bf",
                                        "0",
                                        h264 ? "-x264-params" : "-x265-params",
                                        h264 ? "aud=1:scenecut=0" : "aud=1:scenecut=0:log-level=error",
                                        file},
                                       &errors);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. Callers that would index into the result check first that it isn't empty.
    EXPECT_EQ(status, 0) << errors;
    return MediaTesting::readFile(file);
}

// The access units of a stream, split at its delimiters, start codes kept.
std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& stream, Codec codec)
{
    // Offsets of the start codes in front of the delimiters, in stream order. Bytes before the
    // first delimiter belong to no unit, and a stream without delimiters gives an empty list.
    std::vector<size_t> starts;
    for (const MediaTesting::NalUnit& unit : MediaTesting::splitAnnexB(stream)) {
        // H.264 keeps the NAL type in the low five bits of the header byte, H.265 in the six bits
        // above the lowest: 0x09 gives 9 and 0x46 gives 35, the access-unit delimiters of the two
        // codecs.
        const int type = codec == Codec::H264 ? (unit.data[0] & 0x1F) : ((unit.data[0] >> 1) & 0x3F);
        // The unit's data begins at its header, so the start code lies in the four bytes before
        // it. Taking off a fixed 4 holds because Annex B puts the long start code, 00 00 00 01,
        // before the first unit of an access unit, which the delimiter is.
        if (type == (codec == Codec::H264 ? 9 : 35))
            starts.push_back(static_cast<size_t>(unit.data - stream.data()) - 4);
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < starts.size(); ++i) {
        // A unit ends where the next delimiter's start code begins; the last one runs to the end
        // of the stream.
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        units.emplace_back(stream.begin() + starts[i], stream.begin() + end);
    }
    return units;
}

// Encodes one real stream per row and checks both the format code and the logged SPS fields it
// comes from. Any 10-bit stream gives 35 whatever its chroma format, while 8-bit 4:4:4 gives 0 as
// a valid result, not as a status.
TEST(FindSpsBufferFormat, GivesTheFormatOfTheStreamsSequenceParameterSet)
{
    struct Row {
        Codec codec;
        const char* pixFmt;
        uint8_t format;
        const char* logLine;
    };
    // clang-format off
    const Row rows[] = {
        {Codec::H264, "yuv420p",     19, "SPS: format=1 luma_minus8=0 chroma_minus8=0"},
        {Codec::H264, "yuv422p",     3,  "SPS: format=2 luma_minus8=0 chroma_minus8=0"},
        {Codec::H264, "yuv422p10le", 35, "SPS: format=2 luma_minus8=2 chroma_minus8=2"},
        {Codec::H264, "yuv420p10le", 35, "SPS: format=1 luma_minus8=2 chroma_minus8=2"},
        {Codec::H264, "yuv444p",     0,  "SPS: format=3 luma_minus8=0 chroma_minus8=0"},
        {Codec::H265, "yuv420p",     19, "SPS: format=1 luma_minus8=0 chroma_minus8=0"},
        {Codec::H265, "yuv422p",     3,  "SPS: format=2 luma_minus8=0 chroma_minus8=0"},
        {Codec::H265, "yuv422p10le", 35, "SPS: format=2 luma_minus8=2 chroma_minus8=2"},
        {Codec::H265, "yuv444p",     0,  "SPS: format=3 luma_minus8=0 chroma_minus8=0"},
    };
    // clang-format on
    ScratchDir scratch;
    // The SPS line is an info line; without this the log comparison below would depend on the
    // level the test program runs at.
    Verbose verbose;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.codec == Codec::H264 ? "H.264 " : "H.265 ") + row.pixFmt);
        const std::vector<uint8_t> stream = makeStream(scratch, row.codec, row.pixFmt);
        ASSERT_FALSE(stream.empty());
        // Each row is a stream of its own, with its own limiters.
        H26xParseLogLimits limits;
        SpsFormatResult result;
        std::string log = Testing::captureLog(
            [&] { result = findSpsBufferFormat(stream.data(), stream.size(), row.codec, limits); });
        // The status is read only when the check fails, which is when the variant holds one;
        // std::get would throw otherwise.
        ASSERT_TRUE(std::holds_alternative<uint8_t>(result)) << std::get<StatusT>(result);
        EXPECT_EQ(std::get<uint8_t>(result), row.format);
        // Compares the whole log, not a part of it, so any further line written during the walk
        // fails the row too.
        EXPECT_EQ(log, std::string(row.logLine) + "\n");

        // A picture that carries no SPS gives no format.
        auto units = accessUnits(stream, row.codec);
        // Guards the index below. Picture 1 is the one after a key picture, so with a key picture
        // every three it is a predicted one without parameter sets.
        ASSERT_GE(units.size(), 2u);
        result = findSpsBufferFormat(units[1].data(), units[1].size(), row.codec, limits);
        ASSERT_TRUE(std::holds_alternative<StatusT>(result));
        EXPECT_EQ(std::get<StatusT>(result), STATUS_NOT_FOUND);
    }
}

// The size a decoder outputs: the cropped one where the coded size is
// rounded up to whole macroblocks or coding blocks (1080 lines in 1088).
TEST(FindSpsPictureSize, GivesTheDecodedSizeOfTheStreamsSequenceParameterSet)
{
    // The size string goes to ffmpeg, the two numbers are what must come back. In H.264, 240 lines
    // are 15 whole macroblocks and need no cropping, while 360 lines are 22.5 and are coded as 23,
    // that is 368 lines, so returning the coded height would fail that row.
    struct Row {
        Codec codec;
        const char* size;
        unsigned width;
        unsigned height;
    };
    // clang-format off
    const Row rows[] = {
        {Codec::H264, "320x240",   320,  240},
        {Codec::H264, "1920x1080", 1920, 1080},
        {Codec::H264, "640x360",   640,  360},
        {Codec::H265, "1920x1080", 1920, 1080},
        {Codec::H265, "640x360",   640,  360},
    };
    // clang-format on
    ScratchDir scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.codec == Codec::H264 ? "H.264 " : "H.265 ") + row.size);
        // Two pictures are enough: the first brings the SPS, the second is the picture without one
        // that the end of the loop needs.
        const std::vector<uint8_t> stream = makeStream(scratch, row.codec, "yuv420p", 2, row.size);
        ASSERT_FALSE(stream.empty());
        H26xParseLogLimits limits;
        const SpsSizeResult result = findSpsPictureSize(stream.data(), stream.size(), row.codec, limits);
        ASSERT_TRUE(std::holds_alternative<PictureSize>(result)) << std::get<StatusT>(result);
        EXPECT_EQ(std::get<PictureSize>(result).width, row.width);
        EXPECT_EQ(std::get<PictureSize>(result).height, row.height);

        // A picture that carries no SPS names no size.
        auto units = accessUnits(stream, row.codec);
        ASSERT_GE(units.size(), 2u);
        const SpsSizeResult none = findSpsPictureSize(units[1].data(), units[1].size(), row.codec, limits);
        ASSERT_TRUE(std::holds_alternative<StatusT>(none));
        EXPECT_EQ(std::get<StatusT>(none), STATUS_NOT_FOUND);
    }
}

// Checks a whole stream first, then each of its pictures alone, the way a receiver meets them one
// frame at a time.
TEST(CheckKeyFrame, FindsIdrPicturesAndParameterSetsButNotPredictedPictures)
{
    ScratchDir scratch;
    H26xParseLogLimits limits;
    for (Codec codec : {Codec::H264, Codec::H265}) {
        SCOPED_TRACE(codec == Codec::H264 ? "H.264" : "H.265");
        const std::vector<uint8_t> stream = makeStream(scratch, codec, "yuv420p", 7);
        EXPECT_EQ(checkKeyFrame(stream.data(), stream.size(), codec, limits), STATUS_OK);
        auto units = accessUnits(stream, codec);
        // The exact count matters: a missed or extra delimiter would shift the index, and i % 3
        // would no longer tell the key pictures from the others.
        ASSERT_EQ(units.size(), 7u);
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE(i);
            // Starts at a status that neither kind of picture should give, so a value left unset
            // can't pass for a result.
            StatusT status = STATUS_FAILED;
            std::string log = Testing::captureLog(
                [&] { status = checkKeyFrame(units[i].data(), units[i].size(), codec, limits); });
            // GOP 3: pictures 0, 3 and 6 are IDR pictures behind their parameter sets.
            EXPECT_EQ(status, i % 3 == 0 ? STATUS_OK : STATUS_NOT_FOUND);
            // A predicted picture is an ordinary answer, not an error, so it has to be refused
            // without a log line; a key picture is silent as well.
            EXPECT_EQ(log, "");
        }
    }
}

// Units made by hand: a start code, the NAL header, a few payload bytes.
std::vector<uint8_t> unit(std::initializer_list<uint8_t> header, std::initializer_list<uint8_t> payload = {0x80})
{
    // The header is one byte for H.264 and two for H.265. The payload goes in as given, with no
    // emulation prevention bytes added, so it must not contain 00 00 01, which would begin another
    // unit.
    std::vector<uint8_t> bytes{0, 0, 0, 1};
    bytes.insert(bytes.end(), header);
    bytes.insert(bytes.end(), payload);
    return bytes;
}

// The type sits above the header's lowest bit, so 19 becomes 0x26. That lowest bit and the upper
// bits of the second byte are the layer id, here 0; the final 1 is the temporal id plus one, which
// may not be 0.
std::vector<uint8_t> h265Unit(int type, std::initializer_list<uint8_t> payload = {0xAF, 0x80})
{
    return unit({static_cast<uint8_t>(type << 1), 0x01}, payload);
}

// Puts a single unit of each type in a buffer, so the answer depends on that type alone. 19 and 20
// are IDR pictures, 21 is CRA, and 32 to 34 are the VPS, SPS and PPS. Of the others, 1 is an
// ordinary trailing picture and 39 and 40 are SEI.
TEST(CheckKeyFrame, KnowsTheKeyTypesOfH265)
{
    struct Row {
        int type;
        StatusT expected;
    };
    const Row rows[] = {
        {19, STATUS_OK},        {20, STATUS_OK},        {21, STATUS_OK},        {32, STATUS_OK},
        {33, STATUS_OK},        {34, STATUS_OK},        {8, STATUS_NOT_FOUND}, // RASL
        {16, STATUS_NOT_FOUND}, // BLA
        {1, STATUS_NOT_FOUND},  {39, STATUS_NOT_FOUND}, {40, STATUS_NOT_FOUND},
    };
    H26xParseLogLimits limits;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // Every type gets the same two payload bytes. They make no real parameter set, yet types
        // 32 to 34 must still count: the check goes by the unit's type, not by a full reading of
        // its contents.
        const std::vector<uint8_t> bytes = h265Unit(row.type);
        EXPECT_EQ(checkKeyFrame(bytes.data(), bytes.size(), Codec::H265, limits), row.expected);
    }
}

// Grows one buffer step by step. The low five bits of the headers give the types: 0x06 is 6 (SEI),
// 0x41 is 1 (non-IDR slice) and 0x65 is 5 (IDR slice). The first two alone give no key frame; once
// the third is appended the walk must get past both and find it.
TEST(CheckKeyFrame, AKeyUnitAfterSkippedUnitsCounts)
{
    H26xParseLogLimits limits;
    std::vector<uint8_t> bytes = unit({0x06}, {0x05, 0x01, 0x00, 0x80}); // SEI
    for (uint8_t byte : unit({0x41}, {0x9A, 0x00})) // non-IDR slice
        bytes.push_back(byte);
    EXPECT_EQ(checkKeyFrame(bytes.data(), bytes.size(), Codec::H264, limits), STATUS_NOT_FOUND);
    for (uint8_t byte : unit({0x65}, {0x88, 0x80})) // IDR slice
        bytes.push_back(byte);
    EXPECT_EQ(checkKeyFrame(bytes.data(), bytes.size(), Codec::H264, limits), STATUS_OK);
}

TEST(CheckKeyFrame, ABufferWithoutUnitsIsLoggedWithItsSize)
{
    // No 00 00 01 anywhere, so the parser finds no unit to start with. Its five bytes are the
    // size=5 of the expected lines.
    const std::vector<uint8_t> noStartCode{0x12, 0x34, 0x56, 0x78, 0x9A};
    struct Row {
        const uint8_t* data;
        size_t length;
        Codec codec;
        const char* logged;
    };
    const Row rows[] = {
        {nullptr, 0, Codec::H264, "Didn't find _any_ NALs in buffer of size=0"},
        {noStartCode.data(), noStartCode.size(), Codec::H264, "Didn't find _any_ NALs in buffer of size=5"},
        {noStartCode.data(), noStartCode.size(), Codec::H265, "Didn't find _any_ NALs in buffer of size=5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.logged);
        // With limiters shared between rows, the first row's line would use up the limit and the
        // later rows would find an empty log.
        H26xParseLogLimits limits; // a stream of its own
        StatusT status = STATUS_OK;
        std::string log = Testing::captureLog([&] { status = checkKeyFrame(row.data, row.length, row.codec, limits); });
        EXPECT_EQ(status, STATUS_NOT_FOUND);
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        // One newline means one line: the empty walk is reported once and nothing is logged
        // besides.
        EXPECT_EQ(Testing::occurrences(log, "\n"), 1u);
    }
}

TEST(FindSpsBufferFormat, ABrokenSpsIsLoggedAndEndsTheWalk)
{
    // Header 0x67 has type 7, an SPS, but the unit stops after the first payload byte, long before
    // the fields that give chroma format and depth.
    const std::vector<uint8_t> bytes = unit({0x67}, {0x64});
    H26xParseLogLimits limits;
    SpsFormatResult result;
    std::string log = Testing::captureLog(
        [&] { result = findSpsBufferFormat(bytes.data(), bytes.size(), Codec::H264, limits); });
    ASSERT_TRUE(std::holds_alternative<StatusT>(result));
    // An SPS that is there but unreadable gives the same status as none at all; only the log line
    // tells the two apart.
    EXPECT_EQ(std::get<StatusT>(result), STATUS_NOT_FOUND);
    EXPECT_NE(log.find("Failed to parse SPS"), std::string::npos) << log;
}

// A stream that waits for its key frame, or is corrupt, meets the same line
// with every frame: a hundred frames of one stream log it once. (The codec
// parsers fail no unit that the key-frame walk parses, so its "NAL parsing
// error" line has no row.)
TEST(H26xParsing, LinesThatRepeatPerFrameAreLimited)
{
    ScratchDir scratch;
    // One picture is enough, as it is a key picture and brings the SPS whose info line the first
    // row counts.
    const std::vector<uint8_t> stream = makeStream(scratch, Codec::H264, "yuv420p", 1);
    const std::vector<uint8_t> noStartCode{0x12, 0x34, 0x56};
    const std::vector<uint8_t> brokenSps = unit({0x67}, {0x64});
    // Picks the inspection a row runs, since each line is logged by only one of the two walks used
    // here.
    enum class Walk { Sps, Key };
    struct Row {
        const char* line;
        Walk walk;
        // A reference, so the vectors above must outlive the rows.
        const std::vector<uint8_t>& bytes;
    };
    const Row rows[] = {
        {"SPS: format=1 luma_minus8=0 chroma_minus8=0", Walk::Sps, stream},
        {"Failed to parse SPS", Walk::Sps, brokenSps},
        {"Didn't find _any_ NALs in buffer of size=3", Walk::Key, noStartCode},
    };
    // Needed for the first row: at a level that hides info lines its count would be 0 instead of
    // 1.
    Verbose verbose;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // One set of limiters per row stands for one stream. It has to live outside the frame
        // loop: made anew for each frame, it would let all hundred lines through.
        H26xParseLogLimits limits;
        const std::string log = Testing::captureLog([&] {
            for (int frame = 0; frame < 100; ++frame) {
                if (row.walk == Walk::Sps)
                    findSpsBufferFormat(row.bytes.data(), row.bytes.size(), Codec::H264, limits);
                else
                    checkKeyFrame(row.bytes.data(), row.bytes.size(), Codec::H264, limits);
            }
        });
        // If the limiter fails, the log can hold a hundred lines, so the message shows only its
        // first 500 characters.
        EXPECT_EQ(Testing::occurrences(log, row.line), 1u) << log.substr(0, 500);
        EXPECT_EQ(Testing::occurrences(log, "\n"), 1u);
    }
}

// The two inspections refuse an unknown codec in different ways: the key-frame check says it found
// nothing, the SPS search says the parameter is wrong. Callers can't test both for one status.
TEST(H26xParsing, OtherCodecsAreRefused)
{
    // The same bytes read as H.264 give STATUS_NOT_FOUND from the SPS search, so
    // STATUS_INVALID_PARAMETER below can only come from the codec.
    const std::vector<uint8_t> bytes = unit({0x67}, {0x64});
    const auto other = static_cast<Codec>(3);
    H26xParseLogLimits limits;
    EXPECT_EQ(checkKeyFrame(bytes.data(), bytes.size(), other, limits), STATUS_NOT_FOUND);
    SpsFormatResult result = findSpsBufferFormat(bytes.data(), bytes.size(), other, limits);
    ASSERT_TRUE(std::holds_alternative<StatusT>(result));
    EXPECT_EQ(std::get<StatusT>(result), STATUS_INVALID_PARAMETER);
}

} // namespace
