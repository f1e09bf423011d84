/*
 * Turns the enum values of a codec record into the texts used for caps, and compares two records
 * by content. The member functions pass the record's own field to the free functions of the same
 * name, so the texts are decided in one place. A value outside its enum still gives a text and
 * never a null pointer.
 */
#include "gst_pipeline/codec_config.h"

#include <array>
#include <cstring>

#include "gst_pipeline/codec_names.h"

const char* levelName(CodecConfig::Level level)
{
    // Indexed by the enum's value, so the order must stay that of CodecConfig::Level: L4_1 is 12
    // and gives "4.1".
    static constexpr std::array<const char*, 20> kNames{"1",   "1b",  "1.1", "1.2", "1.3", "2",   "2.1",
                                                        "2.2", "3",   "3.1", "3.2", "4",   "4.1", "4.2",
                                                        "5",   "5.1", "5.2", "6",   "6.1", "6.2"};
    const auto code = static_cast<uint32_t>(level);
    // A code of 20 or more would read past the table and gets "5.1" instead.
    return code < kNames.size() ? kNames[code] : "5.1";
}

const char* tierName(CodecConfig::Tier tier)
{
    switch (tier) {
    case CodecConfig::Tier::Main:
        return "main";
    case CodecConfig::Tier::High:
        return "high";
    }
    // Reached only by a number cast to Tier that is neither enumerator.
    return "";
}

const char* nalAlignName(CodecConfig::NalAlign align)
{
    return align == CodecConfig::NalAlign::Nal ? "nal" : "au";
}

const char* CodecConfig::levelName() const
{
    // The leading :: is needed, as the member's name hides the free function here.
    return ::levelName(mLevel);
}
const char* CodecConfig::tierName() const
{
    return ::tierName(mTier);
}
const char* CodecConfig::nalAlignName() const
{
    return ::nalAlignName(mNalAlign);
}

namespace {

bool sameProfileName(const char* a, const char* b)
{
    // strcmp must not be given a null pointer.
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}

} // namespace

bool operator==(const CodecConfig& a, const CodecConfig& b)
{
    // A field added to CodecConfig must be added here too, or records that differ only in it
    // compare equal.
    return a.mCodec == b.mCodec && a.mQualityPreset == b.mQualityPreset && a.mRateControl == b.mRateControl
        && a.mBitrate == b.mBitrate && a.mExtraStaticConfig == b.mExtraStaticConfig
        && a.mMaxPictureSizes == b.mMaxPictureSizes && a.mProfile == b.mProfile && a.mGopLength == b.mGopLength
        && a.mBFrames == b.mBFrames && a.mLevel == b.mLevel && a.mPeriodicityIdr == b.mPeriodicityIdr
        && a.mPrefetchBuffer == b.mPrefetchBuffer && a.mLookAhead == b.mLookAhead && a.mAspectRatio == b.mAspectRatio
        && a.mGopMode == b.mGopMode && a.mGdrMode == b.mGdrMode && a.mFillerData == b.mFillerData
        && a.mInitialDelay == b.mInitialDelay && a.mMaxQualityTarget == b.mMaxQualityTarget
        && a.mIntervalIntraframes == b.mIntervalIntraframes && a.mLoopFilterMode == b.mLoopFilterMode
        && a.mCpbSize == b.mCpbSize && sameProfileName(a.mProfileName, b.mProfileName) && a.mTier == b.mTier
        && a.mQuantIFrames == b.mQuantIFrames && a.mMinQp == b.mMinQp && a.mMaxQp == b.mMaxQp
        && a.mNumSlices == b.mNumSlices && a.mNalHeader == b.mNalHeader && a.mNalAlign == b.mNalAlign
        && a.mCavlc == b.mCavlc && a.mScalingList == b.mScalingList;
}

const char* streamFormatName(CodecConfig::Codec codec, CodecConfig::NalHeader header)
{
    // The codec matters for the two length-named and Annex B headers only; ByteStream gives the
    // same text for either codec.
    switch (header) {
    case CodecConfig::NalHeader::AnnexB:
        return codec == CodecConfig::Codec::H264 ? "avc" : codec == CodecConfig::Codec::H265 ? "hevc" : "";
    case CodecConfig::NalHeader::FourByteLen:
        return codec == CodecConfig::Codec::H264 ? "avc3" : codec == CodecConfig::Codec::H265 ? "hev1" : "";
    case CodecConfig::NalHeader::ByteStream:
        return "byte-stream";
    }
    return "";
}
