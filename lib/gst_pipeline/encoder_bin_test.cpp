// sondrik's encoding stage: which bit rates its two encoders take as they
// are, read from the encoders themselves.

#include "gst_pipeline/encoder_bin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The rows sit on the edges of what each encoder accepts: 320000 against 320001 for AAC, and 32000
// and 640000 for AC-3. The AC-3 row at 100000 is inside the range but missing from the list of
// rates, so it fails only through the list. The AAC row at 2^32-1 would be -1 if the rate were
// narrowed to a signed 32-bit value.
TEST(EncoderBin, TakesOnlyTheBitRatesItsEncoderTakes)
{
    struct Row {
        const char* label;
        uint32_t codec;
        uint32_t bitRate;
        bool taken;
    };
    // clang-format off
    const Row rows[] = {
        {"AAC at 128000",                      EncoderBin::kCodecAac, 128000,      true},
        {"AAC at the end of its range",        EncoderBin::kCodecAac, 320000,      true},
        {"AAC one above its range",            EncoderBin::kCodecAac, 320001,      false},
        {"AAC at 400000",                      EncoderBin::kCodecAac, 400000,      false},
        {"AAC at 2^32-1",                      EncoderBin::kCodecAac, 4294967295u, false},
        {"AC-3 at 192000",                     EncoderBin::kCodecAc3, 192000,      true},
        {"AC-3 at its highest rate",           EncoderBin::kCodecAc3, 640000,      true},
        {"AC-3 at its lowest rate",            EncoderBin::kCodecAc3, 32000,       true},
        {"AC-3 at 1000000",                    EncoderBin::kCodecAc3, 1000000,     false},
        {"AC-3 between two of its rates",      EncoderBin::kCodecAc3, 100000,      false},
        {"AC-3 at 0",                          EncoderBin::kCodecAc3, 0,           false},
        {"OPUS: no encoder",                   3,                     128000,      false},
    };
    // clang-format on
    gst_init(nullptr, nullptr);
    for (const Row& row : rows) {
        std::string takes;
        // The label identifies the failing row, since the loop goes on after a mismatch.
        EXPECT_EQ(EncoderBin::takesBitRate(row.codec, row.bitRate, takes), row.taken) << row.label;
    }
    std::string takes;
    // The text is filled in for refused rates too; the verdicts were checked above, so only the
    // text matters here.
    EncoderBin::takesBitRate(EncoderBin::kCodecAac, 400000, takes);
    EXPECT_EQ(takes, "0 to 320000");
    // The same string is passed again on purpose or not, the result is the same: the call replaces
    // its content, so nothing of the AAC range remains.
    EncoderBin::takesBitRate(EncoderBin::kCodecAc3, 1000000, takes);
    EXPECT_EQ(takes,
              "32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, "
              "256000, 320000, 384000, 448000, 512000, 576000, 640000");
}

} // namespace
