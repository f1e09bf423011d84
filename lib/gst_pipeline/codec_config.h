#pragma once

#include <array>
#include <cstdint>

// The quality presets that recording and the co-processor choose by name.
enum class QualityPreset : uint32_t {
    None = 0,
    HQ = 1,
    MQ = 2,
    LQ = 3,
    XQ = 4,
    CLQ = 5,
    Override = 6,
    JvcIP = 7,
    JvcIBBP = 8,
};

// The values of the hardware encoder's control-rate property.
enum class RateControl : int32_t {
    Default = -1,
    Disabled = 0,
    Variable = 1,
    Constant = 2,
    VariableSkipFrames = 3,
    ConstantSkipFrames = 4,
    LowLatency = 0x7F000001,
    CappedVariable = 0x7F000002,
};

// What an H.264/H.265 encoder or decoder is to do. Bitrates are in kbit/s and
// picture sizes in kbit, as the hardware encoder's properties take them.
// A plain value, copied and compared by content.
struct CodecConfig {
    enum class Codec : uint32_t { H264 = 1, H265 = 2 };
    enum class Profile : uint32_t { Baseline = 0, Main = 1, High = 2 };
    // The caps level texts "1", "1b", "1.1" ... "6.2" in code order.
    enum class Level : uint32_t {
        L1 = 0,
        L1b = 1,
        L1_1 = 2,
        L1_2 = 3,
        L1_3 = 4,
        L2 = 5,
        L2_1 = 6,
        L2_2 = 7,
        L3 = 8,
        L3_1 = 9,
        L3_2 = 10,
        L4 = 11,
        L4_1 = 12,
        L4_2 = 13,
        L5 = 14,
        L5_1 = 15,
        L5_2 = 16,
        L6 = 17,
        L6_1 = 18,
        L6_2 = 19,
    };
    enum class AspectRatio : uint32_t { Unspecified = 0, Ratio4x3 = 1, Ratio16x9 = 2, None = 3 };
    // The hardware encoder's gop-mode values.
    enum class GopMode : uint32_t {
        Basic = 0,
        BasicBframe = 1,
        Pyramidal = 2,
        PyramidalBframe = 3,
        AdaptiveBframe = 4,
        LowDelayP = 5,
        LowDelayB = 6,
    };
    enum class GdrMode : uint32_t { Disabled = 0, Vertical = 1, Horizontal = 2 };
    enum class LoopFilterMode : uint32_t { Enabled = 0, Disabled = 1, DisabledSliceBoundary = 2 };
    enum class Tier : uint32_t { Main = 0, High = 1 };
    enum class NalHeader : uint32_t { AnnexB = 0, FourByteLen = 1, ByteStream = 2 };
    enum class NalAlign : uint32_t { Au = 0, Nal = 1 };

    Codec mCodec{};
    QualityPreset mQualityPreset{};
    RateControl mRateControl{};
    uint32_t mBitrate = 0;
    bool mExtraStaticConfig = false;
    // I, P and B.
    std::array<uint32_t, 3> mMaxPictureSizes{};
    Profile mProfile{};
    uint32_t mGopLength = 0;
    uint32_t mBFrames = 0;
    Level mLevel{};
    // In GOPs; 0 for none.
    uint32_t mPeriodicityIdr = 0;
    bool mPrefetchBuffer = false;
    uint32_t mLookAhead = 0;
    AspectRatio mAspectRatio{};
    GopMode mGopMode{};
    GdrMode mGdrMode{};
    bool mFillerData = false;
    // 0 leaves the encoder's default.
    uint32_t mInitialDelay = 0;
    uint32_t mMaxQualityTarget = 0;
    uint32_t mIntervalIntraframes = 0;
    LoopFilterMode mLoopFilterMode{};
    // 0 leaves the encoder's default.
    uint32_t mCpbSize = 0;
    // One of the static texts of the profile table, or "" for a record
    // without one (decoders); never owned, so that copying the record copies
    // the pointer. Never null: the caps must not carry a null profile.
    const char* mProfileName = "";
    Tier mTier{};
    // Negative values leave the encoder's own.
    int32_t mQuantIFrames = 0;
    int32_t mMinQp = 0;
    int32_t mMaxQp = 0;
    // 0 leaves the encoder's own.
    uint32_t mNumSlices = 0;
    NalHeader mNalHeader{};
    NalAlign mNalAlign{};
    // H.264 entropy coding: CAVLC instead of CABAC.
    bool mCavlc = false;
    uint32_t mScalingList = 0;

    // The caps texts of the record's level and tier.
    const char* levelName() const;
    const char* tierName() const;
    const char* nalAlignName() const;
};

// Every field equal; profile names compared as text (a null name counts as
// "").
bool operator==(const CodecConfig& a, const CodecConfig& b);
inline bool operator!=(const CodecConfig& a, const CodecConfig& b)
{
    return !(a == b);
}
