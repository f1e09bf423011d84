/*
 * Lays the parsed command line over a pipeline configuration. Settings arrive two ways: as plain
 * fields of the options object, and as entries of its pipelineOptions list, looked up by id with a
 * fallback or a presence test. Video format and rates are settled first, then the stream URL, and
 * last the codec configuration, whose factory is passed the config filled so far. Some absent
 * options leave the value the caller put in config, while others overwrite it with a fixed
 * fallback, so check which kind a field is before changing it.
 */
#include "configuration_from_options.h"

#include <gst/video/video-color.h>

#include <memory>
#include <optional>
#include <string>

#include "common/video_format.h"
#include "default_stream_keys.h"
#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/stream_url_parser.h"
#include "util/log.h"

namespace {

// The pointer is tested, not the value, so a stored false, 0 or empty string still wins over the
// fallback. T is named at each call, which lets "" become a std::string instead of being deduced
// as a character pointer.
template <typename T>
T optionOr(const PipelineOptions& options, uint32_t id, T fallback)
{
    const T* value = getOptionValue<T>(options, id);
    return value ? *value : fallback;
}

} // namespace

void applyCommandLineOptions(PipelineConfig& config, const Options& options)
{
    const PipelineOptions& opts = options.pipelineOptions;
    // These lookups overwrite whatever config held: without the option a flag becomes false and a
    // text empty.
    config.mNoInput = optionOr<bool>(opts, kOptNoInput, false);
    config.mTalkbackTx = optionOr<bool>(opts, kOptTalkbackTx, false);
    config.mModel = optionOr<std::string>(opts, kOptModel, "");
    config.mUserName = optionOr<std::string>(opts, kOptUserName, "");
    config.mSystemVersion = optionOr<std::string>(opts, kOptSystemVersion, "");
    config.mDeviceId = optionOr<std::string>(opts, kOptDeviceId, "");
    config.mDeviceZid = optionOr<std::string>(opts, kOptDeviceZid, "");

    // Sizes beyond the packed fields are cut to them, never spilt into the
    // neighbouring fields.
    config.mVideoFormat =
        config.mVideoFormat.withSize(options.width, options.height).withInterlaced(options.interlaced);

    // A zero denominator skips the division and keeps the frame rate config came with.
    if (options.frameRateDenominator != 0)
        config.mFrameRate = frameRateFromFps(options.frameRateNumerator / options.frameRateDenominator);
    // Both halves must be given and nonzero. Otherwise the input rate is cleared, so unlike
    // mFrameRate no earlier value survives; a numerator of 60 without a denominator ends in
    // reset().
    if (options.inputFrameRateNumeratorGiven && options.inputFrameRateDenominatorGiven
        && options.inputFrameRateNumerator != 0 && options.inputFrameRateDenominator != 0)
        config.mInputFrameRate = frameRateFromFps(options.inputFrameRateNumerator / options.inputFrameRateDenominator);
    else
        config.mInputFrameRate.reset();
    // The struct is copied only after a successful parse, so an unknown text leaves the
    // colorimetry of config unchanged.
    GstVideoColorimetry colorimetry;
    if (gst_video_colorimetry_from_string(&colorimetry, options.colorimetry.c_str()))
        config.mColorimetry = colorimetry;
    else
        LOG_WARNING << "Failed gst_video_colorimetry_from_string for '" << options.colorimetry << "'";
    config.mLatencyInsensitive = options.latencyInsensitive;
    // Only the low 8 bits are kept, so 258 (0x102) is stored as 2.
    config.mAudioCount = static_cast<uint8_t>(optionOr<unsigned int>(opts, kOptAudioCount, 2) & 0xFF);
    config.mAudioMask = static_cast<uint16_t>(optionOr<unsigned int>(opts, kOptAudioMask, 3) & 0xFFFF);
    config.mNdiSrcName = options.ndiSrcName;
    config.mNoNdiPreview = optionOr<bool>(opts, kOptNoNdiPreview, false);
    config.mAudioCodec = static_cast<AudioCodec>(optionOr<unsigned int>(opts, kOptAudioCodec, 0));
    // Zero keeps the buffer format already in config; the new value is derived from the one that
    // has the size set above.
    if (options.bufferFormat != 0)
        config.mVideoFormat = config.mVideoFormat.withBufferFormat(options.bufferFormat);
    config.mMaxFrames = options.count;
    config.mPlaneSeparation = static_cast<PlaneSeparation>(options.planeSeparation);
    config.mStride = static_cast<BufferStride>(options.stride);
    config.mLiveCloudUpload = optionOr<bool>(opts, kOptIpcSink, false);

    if (options.streamTarget != 0) {
        const std::string* given = getOptionValue<std::string>(opts, kOptStreamKey);
        // The default keys are looked up only when no key option was given. The result stays in a
        // named local because key below points into its characters.
        const std::optional<std::string> fallback = given
            ? std::nullopt
            : defaultStreamKey(static_cast<StreamingTarget>(options.streamTarget));
        const char* key = given ? given->c_str() : fallback ? fallback->c_str() : nullptr;
        const std::string* text = getOptionValue<std::string>(opts, kOptStreamUrl);
        const std::optional<StreamUrlParser> url = text
            ? StreamUrlParser::parse(text->c_str())
            : StreamUrlParser::setDefaultTarget(options.streamTarget, 0, key);
        // Without a usable URL, mStreamUrl keeps what it held on entry.
        if (url) {
            const std::string* ip = getOptionValue<std::string>(opts, kOptIpServer);
            config.mStreamUrl = std::make_unique<StreamUrlParser>(url->setIp(ip ? ip->c_str() : nullptr));
        }
    }

    const CodecConfig::Codec codec = options.useH265 ? CodecConfig::Codec::H265 : CodecConfig::Codec::H264;
    // The bitrate is cut to its low 16 bits here, so 70000 reaches the factory as 4464.
    auto built = makeCodecConfig(config, codec, static_cast<QualityPreset>(options.qualityPreset),
                                 static_cast<uint16_t>(options.targetBitrate & 0xFFFF));
    // Everything applied above stays in config, and mCodecConfig remains as it was on entry.
    if (!built)
        return;
    if (options.extraStaticConfig)
        built->mExtraStaticConfig = true;
    // -1 stands for no rate control given and keeps the factory's mode and bitrate; any other
    // value replaces both together.
    if (options.rateControl != -1) {
        built->mRateControl = static_cast<RateControl>(options.rateControl);
        built->mBitrate = options.targetBitrate;
    }
    // From here on an override applies whenever its option is present, even with the value 0.
    if (const unsigned int* gop = getOptionValue<unsigned int>(opts, kOptGopLength))
        built->mGopLength = *gop;
    if (const unsigned int* bFrames = getOptionValue<unsigned int>(opts, kOptBFrameCount))
        built->mBFrames = *bFrames;
    if (const auto* sizes = getOptionValue<std::array<unsigned int, 3>>(opts, kOptMaxPictureSizes)) {
        built->mMaxPictureSizes = {(*sizes)[0], (*sizes)[1], (*sizes)[2]};
        LOG_INFO << "Override Max Picture Sizes I=" << (*sizes)[0] << " P=" << (*sizes)[1] << " B=" << (*sizes)[2];
    }
    // The order is initial, minimum, maximum, and the initial value goes to the I-frame quantiser.
    if (const auto* qp = getOptionValue<std::array<int, 3>>(opts, kOptEncodeQp)) {
        built->mQuantIFrames = (*qp)[0];
        built->mMinQp = (*qp)[1];
        built->mMaxQp = (*qp)[2];
        LOG_INFO << "Override initQP=" << (*qp)[0] << " minQP=" << (*qp)[1] << " maxQP=" << (*qp)[2];
    }
    // Handed over last, so config receives the codec configuration with its overrides already in
    // place.
    config.mCodecConfig = std::move(built);
}
