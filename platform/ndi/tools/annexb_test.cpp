/*
 * Checks the access unit splitter and the WAV reader and writer against small inputs built in
 * memory. For the splitter, NAL headers from a table become a byte stream, and the resulting units
 * are reduced to a few comparable numbers: start codes held, key flag and bytes of parameter sets.
 * The WAV test writes a file into a scratch directory and reads it back.
 */
#include "annexb.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/sandbox_run.h"
#include "wav.h"

namespace {

using NdiTools::AccessUnit;
using NdiTools::Codec;

// A byte stream from NAL units given as their header bytes (and a first
// payload byte), each behind a 4-byte start code.
std::vector<uint8_t> stream(const std::vector<std::vector<uint8_t>>& nals)
{
    // The table lists just the bytes the splitter looks at; 0x55 makes every NAL one byte longer
    // than its row says.
    std::vector<uint8_t> bytes;
    for (const auto& nal : nals) {
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), nal.begin(), nal.end());
        bytes.push_back(0x55); // some payload
    }
    return bytes;
}

struct Shape {
    size_t nals;
    bool key;
    // Counts start codes too: an H.264 set given as two bytes comes to 4 + 2 + 1 = 7, so SPS and
    // PPS make 14.
    size_t parameterSetBytes;
    bool operator==(const Shape& o) const
    {
        return nals == o.nals && key == o.key && parameterSetBytes == o.parameterSetBytes;
    }
};

std::vector<Shape> shapes(const std::vector<uint8_t>& bytes, Codec codec)
{
    std::vector<Shape> out;
    for (const AccessUnit& unit : NdiTools::splitAccessUnits(bytes.data(), bytes.size(), codec)) {
        size_t nals = 0;
        // Looks for 4-byte start codes alone, which is enough because stream() writes no others. A
        // unit's offset is at its start code, so its first NAL is counted as well.
        for (size_t i = unit.offset; i + 4 <= unit.offset + unit.size; ++i)
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1)
                ++nals;
        out.push_back(Shape{nals, unit.keyFrame, unit.parameterSets.size()});
    }
    return out;
}

} // namespace

// The sets of the first unit are expected again on later units that carry none themselves, since
// they remain in force.
TEST(AccessUnits, SplitAtTheFirstSliceOfEachPictureAndBeforeItsHeaders)
{
    // H.264: SPS 0x67, PPS 0x68, IDR 0x65, non-IDR 0x41, AUD 0x09; a slice
    // whose next byte has its top bit set starts a picture.
    const struct {
        const char* what;
        Codec codec;
        std::vector<std::vector<uint8_t>> nals;
        std::vector<Shape> units;
    } rows[] = {
        {"H.264 key frame with its parameter sets, then two pictures",
         Codec::kH264,
         {{0x67, 0x42}, {0x68, 0xce}, {0x65, 0x88}, {0x41, 0x9a}, {0x41, 0x9b}},
         {{3, true, 2 * (4 + 3)}, {1, false, 2 * (4 + 3)}, {1, false, 2 * (4 + 3)}}},
        {"H.264 picture of two slices, and an access unit delimiter",
         Codec::kH264,
         {{0x67, 0x42}, {0x68, 0xce}, {0x65, 0x88}, {0x65, 0x12}, {0x09, 0xf0}, {0x41, 0x9a}},
         {{4, true, 14}, {2, false, 14}}},
        {"H.265 IDR with VPS, SPS, PPS, then a trailing picture",
         Codec::kH265,
         {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}, {0x26, 0x01, 0xaf}, {0x02, 0x01, 0xd0}},
         {{4, true, 3 * (4 + 4)}, {1, false, 3 * (4 + 4)}}},
        {"H.265 without a VPS has no parameter sets to give",
         Codec::kH265,
         {{0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}, {0x26, 0x01, 0xaf}},
         {{3, true, 0}}},
    };
    for (const auto& row : rows) {
        const auto got = shapes(stream(row.nals), row.codec);
        // Has to stop the test on a mismatch, as the loop below indexes row.units by the size of
        // got.
        ASSERT_EQ(got.size(), row.units.size()) << row.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].nals, row.units[i].nals) << row.what << " unit " << i;
            EXPECT_EQ(got[i].key, row.units[i].key) << row.what << " unit " << i;
            EXPECT_EQ(got[i].parameterSetBytes, row.units[i].parameterSetBytes) << row.what << " unit " << i;
        }
    }
}

TEST(Wav, WrittenFilesReadBack)
{
    TestSupport::Sandbox scratch("wav");
    const std::string path = scratch.path("tone.wav");
    const std::vector<int16_t> samples = {1, -1, 2, -2, 32767, -32768};
    {
        // The inner scope destroys the writer before the file is read back.
        NdiTools::WavWriter writer(path);
        ASSERT_TRUE(writer.ok());
        EXPECT_TRUE(writer.write(48000, 2, samples.data(), 2));
        EXPECT_FALSE(writer.write(44100, 2, samples.data(), 1)) << "one format per file";
        // The count is per channel: the first write took 2 x 2 = 4 values, so this one starts at
        // the fifth and adds the last two. The refused write in between must leave nothing in the
        // file, or the comparison with samples fails.
        EXPECT_TRUE(writer.write(48000, 2, samples.data() + 4, 1));
    }
    NdiTools::WavData data;
    ASSERT_TRUE(NdiTools::readWav(path, data));
    EXPECT_EQ(data.rate, 48000);
    EXPECT_EQ(data.channels, 2);
    EXPECT_EQ(data.samples, samples);
    EXPECT_FALSE(NdiTools::readWav(scratch.path("missing.wav"), data));
}
