/*
 * Turns a quality preset into the encoder configuration of a recording. The switch settles the GOP
 * structure, the bitrate and the way it is spent, and the code after it copies them into the
 * object from newEncoderConfig. Order matters within a case: the bitrate lookup needs the GOP
 * length, and the picture sizes are multiples of the bitrate's share per frame. The result is null
 * when the frame rate yields zero frames per second.
 */
#include "gst_pipeline/recording_codec_config_builder.h"

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/encoder_config_base.h"
#include "util/log.h"

namespace {

using Codec = CodecConfig::Codec;
using Level = CodecConfig::Level;

// The GOP structure of a preset.
struct Structure {
    uint32_t gopLength;
    Level level;
    uint32_t bFrames;
    bool cavlc;
    uint32_t scalingList;
    uint32_t numSlices;
};

// The two JVC presets, by whether the frame is 1920 wide.
Structure jvcStructure(QualityPreset preset, bool wide1920)
{
    // Any preset other than JvcIP gets the second pair, so callers pass only the two JVC presets.
    if (preset == QualityPreset::JvcIP)
        return wide1920 ? Structure{15, Level::L4_2, 0, true, 0, 2} : Structure{30, Level::L3_2, 0, true, 0, 2};
    return wide1920 ? Structure{30, Level::L4_2, 2, false, 3, 4} : Structure{30, Level::L4, 2, false, 3, 1};
}

// How a preset spends its bitrate.
struct RateChoice {
    RateControl rateControl;
    uint32_t sizeI;
    uint32_t sizeP;
    int32_t minQp;
};

// The presets that follow the bitrate: constant when latency does not matter,
// low latency for the wide fast formats where it is allowed, otherwise
// variable within the given picture sizes.
RateChoice followBitrate(bool latencyInsensitive, bool lowLatency, uint32_t sizeI, uint32_t sizeP)
{
    // Tested first, so it wins when both flags are set. The picture sizes count only in the
    // variable case.
    if (latencyInsensitive)
        return {RateControl::Constant, 0, 0, -1};
    if (lowLatency)
        return {RateControl::LowLatency, 0, 0, 2};
    return {RateControl::Variable, sizeI, sizeP, 2};
}

// F x factor in double precision, truncated.
uint32_t scaled(uint32_t perFrame, double factor)
{
    // A share of 3333 with factor 1.1 gives 3666.3, hence 3666.
    return static_cast<uint32_t>(perFrame * factor);
}

} // namespace

std::unique_ptr<CodecConfig> buildRecordingCodecConfig(const PipelineConfig& config, Codec codec, QualityPreset preset,
                                                       uint16_t requestedBitrate)
{
    const uint32_t fps = codecFramesPerSecond(config.mFrameRate);
    if (fps == 0) {
        LOG_ERROR << "Avoiding divide by zero on framerate=" << config.mFrameRate;
        return nullptr;
    }

    const bool latencyInsensitive = config.mLatencyInsensitive;
    const uint32_t width = config.mVideoFormat.width();
    // Both limits are exclusive: 3840 wide at 60 fps qualifies, while 1920 at 60 or 3840 at 30
    // does not.
    const bool wideAndFast = fps > 30 && width > 2048;
    auto profile = codec == Codec::H264 ? CodecConfig::Profile::Main : CodecConfig::Profile::High;
    Structure structure{1, config.codecLevel(codec), 0, false, 1, 8};
    uint32_t bitrate = 0;
    RateChoice rate{RateControl::Constant, 0, 0, -1};
    uint32_t periodicityIdr = 1;
    bool named = true;

    switch (preset) {
    case QualityPreset::XQ:
        bitrate = config.presetBitrate(codec, preset, structure.level, 1);
        // Low latency is ruled out even for wide fast formats. The P size is 0 because a GOP of
        // one picture has no P pictures.
        rate = followBitrate(latencyInsensitive, false, scaled(bitrate / fps, 1.1), 0);
        periodicityIdr = 0;
        break;
    case QualityPreset::HQ:
    case QualityPreset::MQ:
        structure.gopLength = preset == QualityPreset::HQ ? 2 : 8;
        bitrate = config.presetBitrate(codec, preset, structure.level, structure.gopLength);
        rate = followBitrate(latencyInsensitive, wideAndFast, scaled(bitrate / fps, 2.2), scaled(bitrate / fps, 1.1));
        break;
    case QualityPreset::LQ:
    case QualityPreset::CLQ:
        // CLQ spans two seconds of frames, 60 at 30 fps.
        structure.gopLength = preset == QualityPreset::LQ ? 10 : 2 * fps;
        // Only CLQ honours the requested bitrate, and 0 counts as no request.
        bitrate = preset == QualityPreset::CLQ && requestedBitrate != 0
            ? requestedBitrate
            : config.presetBitrate(codec, preset, structure.level, structure.gopLength);
        // The division truncates before the multiplication: 5000 at 30 fps gives 166, so the sizes
        // are 996 and 332.
        rate = followBitrate(latencyInsensitive, wideAndFast, 6 * (bitrate / fps), 2 * (bitrate / fps));
        break;
    case QualityPreset::JvcIP:
    case QualityPreset::JvcIBBP:
        // H.264 high profile whatever codec was asked.
        codec = Codec::H264;
        profile = CodecConfig::Profile::High;
        structure = jvcStructure(preset, width == 1920);
        bitrate = config.presetBitrate(codec, preset, structure.level, structure.gopLength);
        rate = {RateControl::Variable, 0, 0, -1};
        break;
    default:
        // An unlisted preset still yields a configuration, with bitrate 0 and an empty profile
        // name.
        periodicityIdr = 0;
        named = false;
        break;
    }

    auto out = newEncoderConfig(config, codec, preset, structure.gopLength);
    out->mBitrate = bitrate;
    out->mRateControl = rate.rateControl;
    out->mMaxPictureSizes = {rate.sizeI, rate.sizeP, 0};
    out->mMinQp = rate.minQp;
    out->mPeriodicityIdr = periodicityIdr;
    out->mProfile = profile;
    out->mLevel = structure.level;
    out->mProfileName = named
        ? codecProfileName(config.mVideoFormat.bufferFormat(), codec, profile, structure.gopLength)
        : "";
    out->mQuantIFrames = 30;
    out->mMaxQp = -1;
    out->mNumSlices = structure.numSlices;
    out->mCavlc = structure.cavlc;
    out->mScalingList = structure.scalingList;
    out->mBFrames = structure.bFrames;
    out->mNalHeader = CodecConfig::NalHeader::FourByteLen;
    out->mNalAlign = CodecConfig::NalAlign::Au;
    return out;
}
