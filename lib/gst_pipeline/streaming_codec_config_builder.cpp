/*
 * Turns a pipeline configuration into encoder settings for a stream. The protocol of the stream
 * URL picks one of four constant tables, while the bitrate comes from the request, a value tied to
 * the protocol, or a default by frame rate and buffer format. Picture size limits are then derived
 * from that bitrate and the frame rate, and the results are written over the fields of a config
 * object from newEncoderConfig().
 */
#include "gst_pipeline/streaming_codec_config_builder.h"

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/encoder_config_base.h"
#include "util/log.h"

namespace {

using Codec = CodecConfig::Codec;

// The bitrate when none is requested, by frame rate and buffer format.
uint32_t defaultStreamingBitrate(uint32_t fps, uint8_t bufferFormat)
{
    // Exactly 30 fps still takes the lower rate: format 35 gives 6000 at 30 fps and 8000 above it.
    const bool fast = fps > 30;
    switch (bufferFormat) {
    case 35:
        return fast ? 8000 : 6000;
    case 3:
        return fast ? 7000 : 5000;
    default:
        return fast ? 6250 : 4500;
    }
}

// The settings that a destination's protocol selects. Picture sizes count
// in F = bitrate / fps (I and P) and F10 = bitrate / (10 x fps) (B).
struct DestinationSettings {
    RateControl rateControl;
    uint32_t sizeI;
    uint32_t sizeP;
    uint32_t sizeB;
    CodecConfig::GopMode gopMode;
    CodecConfig::GdrMode gdrMode;
    int32_t quantIFrames;
    int32_t minQp;
    int32_t maxQp;
    uint32_t numSlices;
    CodecConfig::NalHeader nalHeader;
};

using GopMode = CodecConfig::GopMode;
using GdrMode = CodecConfig::GdrMode;
using NalHeader = CodecConfig::NalHeader;

// RTMP, RTMPS, RTSP, NDI and no destination.
constexpr DestinationSettings kDefaultDestination{
    RateControl::Variable, 6, 2, 4, GopMode::Basic, GdrMode::Disabled, 30, 2, -1, 8, NalHeader::AnnexB};
// The MPEG-TS muxer in front of the SRT sink takes a byte stream.
constexpr DestinationSettings kSrtDestination{
    RateControl::Variable, 6, 2, 4, GopMode::Basic, GdrMode::Disabled, 30, 2, -1, 8, NalHeader::ByteStream};
constexpr DestinationSettings kZarpCloudDestination{
    RateControl::Constant, 4, 4, 0, GopMode::Basic, GdrMode::Disabled, 20, 10, 51, 1, NalHeader::AnnexB};
// A local receiver gets a low-delay stream with gradual refresh.
constexpr DestinationSettings kZarpLocalDestination{
    RateControl::Constant, 3, 3, 0, GopMode::LowDelayP, GdrMode::Horizontal, 20, 10, 51, 1, NalHeader::AnnexB};

} // namespace

std::unique_ptr<CodecConfig> buildStreamingCodecConfig(const PipelineConfig& config, Codec codec,
                                                       uint16_t requestedBitrate)
{
    const uint32_t fps = codecFramesPerSecond(config.mFrameRate);
    // Must stay ahead of the divisions by fps and 10 * fps below.
    if (fps == 0) {
        LOG_ERROR << "Avoiding divide by zero on framerate=" << config.mFrameRate;
        return nullptr;
    }

    // Two seconds of frames, for example 60 at 30 fps.
    const uint32_t gop = 2 * fps;
    const auto profile = codec == Codec::H264 ? CodecConfig::Profile::Main : CodecConfig::Profile::High;
    const uint8_t bufferFormat = config.mVideoFormat.bufferFormat();
    const uint32_t requested = requestedBitrate;
    uint32_t bitrate = requested != 0 ? requested : defaultStreamingBitrate(fps, bufferFormat);

    const DestinationSettings* settings = &kDefaultDestination;
    // A missing URL counts as None, which lands in the default case and keeps the default table.
    switch (config.mStreamUrl ? config.mStreamUrl->mScheme : StreamProtocol::None) {
    case StreamProtocol::SRT:
        settings = &kSrtDestination;
        break;
    case StreamProtocol::ZarpCloud:
        settings = &kZarpCloudDestination;
        bitrate = requested != 0 ? requested : 2500;
        break;
    case StreamProtocol::ZarpLocal:
        settings = &kZarpLocalDestination;
        // Fixed for a local receiver: the requested bitrate has no effect here.
        bitrate = 2000;
        break;
    default:
        break;
    }

    auto out = newEncoderConfig(config, codec, QualityPreset::Override, gop);
    // Integer division drops the remainder before the multipliers apply. At 6000 and 30 fps this
    // is 200 and perTenFrames is 20, so the default table yields limits of 1200, 400 and 80. At
    // 2500 and 30 fps it is 83, and the cloud table yields 332, 332 and 0.
    const uint32_t perFrame = bitrate / fps;
    const uint32_t perTenFrames = bitrate / (10 * fps);
    out->mBitrate = bitrate;
    out->mRateControl = settings->rateControl;
    out->mMaxPictureSizes = {settings->sizeI * perFrame, settings->sizeP * perFrame, settings->sizeB * perTenFrames};
    out->mGopMode = settings->gopMode;
    out->mGdrMode = settings->gdrMode;
    out->mQuantIFrames = settings->quantIFrames;
    out->mMinQp = settings->minQp;
    out->mMaxQp = settings->maxQp;
    out->mNumSlices = settings->numSlices;
    out->mNalHeader = settings->nalHeader;
    out->mProfile = profile;
    out->mLevel = config.codecLevel(codec);
    out->mPeriodicityIdr = 1;
    out->mProfileName = codecProfileName(bufferFormat, codec, profile, gop);
    out->mNalAlign = CodecConfig::NalAlign::Au;
    out->mCavlc = false;
    out->mScalingList = 1;
    out->mBFrames = 0;
    return out;
}
