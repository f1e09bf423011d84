/*
 * Checks equality and inequality of codec records. One table-driven test starts from a common base
 * record, changes one field or array element per row and compares the result with the base. A
 * second test covers the profile name, which is a character pointer but has to compare by content,
 * with null equal to the empty text.
 */
#include "gst_pipeline/codec_config.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using C = CodecConfig;

// Returns a new record on each call, so changes made in one comparison cannot leak into the next.
// The values set here must differ from those the table rows assign, or a row would change nothing
// and fail.
C baseRecord()
{
    C config;
    config.mCodec = C::Codec::H264;
    config.mBitrate = 5000;
    config.mProfileName = "main";
    return config;
}

} // namespace

// Records differing in any single field are unequal, whichever side is asked.
TEST(CodecConfigEquality, EveryFieldTakesPart)
{
    const C base = baseRecord();
    EXPECT_TRUE(base == baseRecord());
    EXPECT_FALSE(base != baseRecord());

    // Nothing ties this table to the struct, so a new field needs its own row to be covered. The
    // picture sizes get a row per element, which catches a comparison that looks only at the first
    // one.
    const struct {
        const char* name;
        std::function<void(C&)> change;
    } cases[] = {
        {"codec", [](C& c) { c.mCodec = C::Codec::H265; }},
        {"quality preset", [](C& c) { c.mQualityPreset = QualityPreset::HQ; }},
        {"rate control", [](C& c) { c.mRateControl = RateControl::Constant; }},
        {"bitrate", [](C& c) { c.mBitrate = 5001; }},
        {"extra static config", [](C& c) { c.mExtraStaticConfig = true; }},
        {"max picture size I", [](C& c) { c.mMaxPictureSizes[0] = 1; }},
        {"max picture size P", [](C& c) { c.mMaxPictureSizes[1] = 1; }},
        {"max picture size B", [](C& c) { c.mMaxPictureSizes[2] = 1; }},
        {"profile", [](C& c) { c.mProfile = C::Profile::High; }},
        {"gop length", [](C& c) { c.mGopLength = 60; }},
        {"b-frames", [](C& c) { c.mBFrames = 2; }},
        {"level", [](C& c) { c.mLevel = C::Level::L5_1; }},
        {"idr periodicity", [](C& c) { c.mPeriodicityIdr = 1; }},
        {"prefetch buffer", [](C& c) { c.mPrefetchBuffer = true; }},
        {"look-ahead", [](C& c) { c.mLookAhead = 1; }},
        {"aspect ratio", [](C& c) { c.mAspectRatio = C::AspectRatio::Ratio16x9; }},
        {"gop mode", [](C& c) { c.mGopMode = C::GopMode::LowDelayP; }},
        {"gdr mode", [](C& c) { c.mGdrMode = C::GdrMode::Horizontal; }},
        {"filler data", [](C& c) { c.mFillerData = true; }},
        {"initial delay", [](C& c) { c.mInitialDelay = 1; }},
        {"max quality target", [](C& c) { c.mMaxQualityTarget = 20; }},
        {"interval of intra frames", [](C& c) { c.mIntervalIntraframes = 60; }},
        {"loop filter mode", [](C& c) { c.mLoopFilterMode = C::LoopFilterMode::Disabled; }},
        {"cpb size", [](C& c) { c.mCpbSize = 1000; }},
        {"profile name", [](C& c) { c.mProfileName = "high"; }},
        {"profile name empty", [](C& c) { c.mProfileName = ""; }},
        {"tier", [](C& c) { c.mTier = C::Tier::High; }},
        {"quant of I frames", [](C& c) { c.mQuantIFrames = 30; }},
        {"min qp", [](C& c) { c.mMinQp = 2; }},
        {"max qp", [](C& c) { c.mMaxQp = -1; }},
        {"slices", [](C& c) { c.mNumSlices = 8; }},
        {"nal header", [](C& c) { c.mNalHeader = C::NalHeader::ByteStream; }},
        {"nal alignment", [](C& c) { c.mNalAlign = C::NalAlign::Nal; }},
        {"cavlc", [](C& c) { c.mCavlc = true; }},
        {"scaling list", [](C& c) { c.mScalingList = 1; }},
    };
    // The expectations are non-fatal, so one run reports every failing field, each by its row
    // name.
    for (const auto& c : cases) {
        C other = baseRecord();
        c.change(other);
        EXPECT_FALSE(base == other) << c.name;
        EXPECT_FALSE(other == base) << c.name;
        EXPECT_TRUE(base != other) << c.name;
    }
}

TEST(CodecConfigEquality, ProfileNamesCompareAsText)
{
    // A named array has a different address from the literal in the base record, so comparing
    // pointers instead of characters would fail here.
    static const char kMain[] = "main";
    C a = baseRecord(), b = baseRecord();
    b.mProfileName = kMain;
    EXPECT_TRUE(a == b);

    // A record's profile name is never null, but a null one reads as "".
    a.mProfileName = "";
    // Null is tried on both sides below, because either operand may be the one that needs the
    // substitution.
    b.mProfileName = nullptr;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b == a);
    EXPECT_STREQ(C().mProfileName, "");
}
