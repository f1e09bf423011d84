/*
 * Creates the encoder record and derives three settings from one GOP length, the GOP itself, the
 * intra-frame interval and the prefetch decision, so that they agree.
 */
#include "gst_pipeline/encoder_config_base.h"

std::unique_ptr<CodecConfig> newEncoderConfig(const PipelineConfig& config, CodecConfig::Codec codec,
                                              QualityPreset preset, uint32_t gopLength)
{
    auto out = std::make_unique<CodecConfig>();
    out->mCodec = codec;
    out->mQualityPreset = preset;
    out->mGopLength = gopLength;
    out->mIntervalIntraframes = gopLength;
    out->mPrefetchBuffer = config.needsPrefetchBuffer(gopLength);
    out->mMaxQualityTarget = 20;
    out->mTier = CodecConfig::Tier::High;
    return out;
}
