/*
 * Chooses codec settings by pipeline type: the recording and streaming cases go to their builders,
 * while decoder records are filled in here. The NDI preview path bypasses the type switch: it
 * copies a pipeline configuration, resizes the copy and passes that to the streaming builder. The
 * caller owns each result.
 */
#include "gst_pipeline/codec_config_factory.h"

#include <algorithm>

#include "gst_pipeline/recording_codec_config_builder.h"
#include "gst_pipeline/streaming_codec_config_builder.h"

namespace {

// A decoder record: everything 0 but the codec, the NAL header and the
// scaling list; no profile name ("").
std::unique_ptr<CodecConfig> decoderConfig(CodecConfig::Codec codec, CodecConfig::NalHeader nalHeader)
{
    auto out = std::make_unique<CodecConfig>();
    out->mCodec = codec;
    out->mNalHeader = nalHeader;
    out->mScalingList = 1;
    return out;
}

} // namespace

std::unique_ptr<CodecConfig> makeCodecConfig(const PipelineConfig& config, CodecConfig::Codec codec,
                                             QualityPreset preset, uint16_t requestedBitrate)
{
    using Type = PipelineConfig::Type;
    switch (config.mType) {
    case Type::None:
    case Type::Capture:
        // The preset counts only for these types; the streaming builder and the decoder records do
        // not receive it.
        return buildRecordingCodecConfig(config, codec, preset, requestedBitrate);
    case Type::Playback:
        return decoderConfig(codec, CodecConfig::NalHeader::FourByteLen);
    case Type::StreamTxRTMP:
    case Type::StreamTxZARP:
    case Type::StreamTxZARPLocal:
    case Type::StreamTxRTSP:
    case Type::StreamTxRTMPS:
    case Type::StreamTxNDI:
    case Type::StreamTxSRT:
        return buildStreamingCodecConfig(config, codec, requestedBitrate);
    case Type::StreamRxNDI:
        return makeNdiRxCodecConfig(codec);
    case Type::StreamRxZARP:
    case Type::StreamRxSRT:
        return decoderConfig(codec, CodecConfig::NalHeader::ByteStream);
    }
    // Reached only by a value outside the listed types, since every case returns.
    return nullptr;
}

std::unique_ptr<CodecConfig> makeNdiRxCodecConfig(CodecConfig::Codec codec)
{
    auto out = decoderConfig(codec, CodecConfig::NalHeader::ByteStream);
    out->mNalAlign = CodecConfig::NalAlign::Nal;
    return out;
}

PipelineConfig makeNdiCodecConfig(const PipelineConfig& source, uint32_t width, uint32_t height)
{
    PipelineConfig copy(source);
    // Resize before the builder call below, which is given the copy and must see the new size.
    copy.mVideoFormat = source.mVideoFormat.withSize(width, height);

    CodecConfig::Codec codec = CodecConfig::Codec::H264;
    // Stays 0, meaning no requested bitrate, when the source has no codec settings or no area.
    uint16_t bitrate = 0;
    if (source.mCodecConfig) {
        codec = source.mCodecConfig->mCodec;
        // In 64 bits: a full-size source at a high bitrate overflows 32.
        const uint64_t sourcePixels = uint64_t{source.mVideoFormat.width()} * source.mVideoFormat.height();
        if (sourcePixels != 0) {
            // Multiplying first keeps the precision: 1920x1080 at 20000 scaled to 640x360 is a
            // ninth, 2222. Without the cap on the next line the cast would wrap, turning 70000
            // into 4464.
            const uint64_t scaled = uint64_t{width} * height * source.mCodecConfig->mBitrate / sourcePixels;
            bitrate = static_cast<uint16_t>(std::min<uint64_t>(scaled, UINT16_MAX));
        }
    }
    copy.mCodecConfig = buildStreamingCodecConfig(copy, codec, bitrate);
    return copy;
}
