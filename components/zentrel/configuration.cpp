/*
 * Holds the program's pipeline configuration, changes it from co-processor messages and
 * injections, and answers reads in the same message layouts. A set handler edits the copy from
 * candidate(), checks it and compares it with mConfig; a difference goes to store(), which writes
 * the settings file, then replaces mConfig and returns STATUS_EXIT to ask for a restart. The
 * stream key and URL live in files of their own, with only their change flags in mConfig. Handlers
 * lock mMutex, and helpers such as store() and candidate() rely on that lock.
 */
#include "configuration.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <sstream>

#include "configuration_file.h"
#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/config_printers.h"
#include "gst_pipeline/pipeline.h"
#include "options.h"
#include "rtmp_delegation.h"
#include "shell_text.h"
#include "stream_url/stream_url_redaction.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "util/os/file.h"
#include "util/status.h"

namespace {

using Type = PipelineConfig::Type;
using Mode = PipelineConfig::Mode;

// The codec of a message's codec code (0 none, 1 H.265, 2 H.264).
CodecConfig::Codec codecFromCode(uint8_t code)
{
    // Codes above 2 would also read as no codec, so the handlers reject them before they call
    // this.
    return code == kMsgCodecH265 ? CodecConfig::Codec::H265
        : code == kMsgCodecH264  ? CodecConfig::Codec::H264
                                 : CodecConfig::Codec{0};
}

uint8_t codeFromCodec(CodecConfig::Codec codec)
{
    // The reverse of codecFromCode(); a codec without a message code is answered as 0.
    return codec == CodecConfig::Codec::H264 ? kMsgCodecH264 : codec == CodecConfig::Codec::H265 ? kMsgCodecH265 : 0;
}

// The frame-rate code of a message's fraction; false for a zero denominator.
bool frameRateFromFraction(uint16_t numerator, uint16_t denominator, FrameRate& rate)
{
    if (denominator == 0)
        return false;
    // The integer division drops the fraction: 30000/1001 arrives as 29 and 30000/1000 as 30, so
    // the two stay distinct for the lookup.
    rate = frameRateFromFps(numerator / denominator);
    return true;
}

std::pair<uint16_t, uint16_t> fractionFromFrameRate(FrameRate rate)
{
    // clang-format off
    static const uint16_t kFractions[][2] = {
        {24000, 1000}, {25000, 1000}, {30000, 1000}, {48000, 1000}, {50000, 1000}, {60000, 1000},
        {10000, 100}, {12000, 100}, {20000, 100}, {24000, 100},
        {24000, 1001}, {30000, 1001}, {48000, 1001}, {60000, 1001}, {11988, 100}, {23976, 100},
    };
    // clang-format on
    const auto code = static_cast<uint32_t>(rate);
    // The code is the row index, for example 2 for 30000/1000 and 11 for 30000/1001. A code past
    // the 16 rows is answered as rate zero, with a denominator that can still be divided by.
    if (code >= 16)
        return {0, 1000};
    return {kFractions[code][0], kFractions[code][1]};
}

// The frame rate fields of an answer.
template <class Message>
void setFrameRate(Message& message, FrameRate rate)
{
    const auto fraction = fractionFromFrameRate(rate);
    message.frameRateNumerator = fraction.first;
    message.frameRateDenominator = fraction.second;
}

// Four bits per property, lowest first: 0x1234 gives primaries 4, transfer 3, matrix 2 and range
// 1. wordFromColorimetry() packs them in the same order, so the two must change together.
GstVideoColorimetry colorimetryFromWord(uint16_t word)
{
    GstVideoColorimetry colorimetry;
    colorimetry.primaries = static_cast<GstVideoColorPrimaries>(word & 0xF);
    colorimetry.transfer = static_cast<GstVideoTransferFunction>((word >> 4) & 0xF);
    colorimetry.matrix = static_cast<GstVideoColorMatrix>((word >> 8) & 0xF);
    colorimetry.range = static_cast<GstVideoColorRange>((word >> 12) & 0xF);
    return colorimetry;
}

uint16_t wordFromColorimetry(const GstVideoColorimetry& colorimetry)
{
    return static_cast<uint16_t>((colorimetry.primaries & 0xF) | ((colorimetry.transfer & 0xF) << 4)
                                 | ((colorimetry.matrix & 0xF) << 8) | ((colorimetry.range & 0xF) << 12));
}

// The buffer formats by the pixel code of a message's format byte (its low
// three bits); the other codes name none.
constexpr BufferFormat kBufferFormatByPixelCode[] = {BufferFormat::NV16_10LE32, BufferFormat::NV16, BufferFormat::NV12};

// Sets the frame size, pixel format, interlace, stride and plane separation
// from a message. False when the size does not fit the packed word. A pixel
// code that names no buffer format keeps the one set before.
bool applyVideoFormat(PipelineConfig& config, uint16_t width, uint16_t height, uint8_t format, uint8_t interlace)
{
    // The size word counts in units of 8, with 10 bits for the width and 9 for the height: 8191 /
    // 8 = 1023 and 4095 / 8 = 511 are the largest that fit. The test comes before any assignment,
    // so a refused size leaves config as it was.
    if (width >= 8192 || height >= 4096)
        return false;
    PackedVideoFormat video = config.mVideoFormat.withSize(width, height).withInterlaced(interlace != 0);
    const unsigned pixel = format & 0x7;
    if (pixel < std::size(kBufferFormatByPixelCode))
        video = video.withBufferFormat(kBufferFormatByPixelCode[pixel]);
    config.mVideoFormat = video;
    // Bits 4 and 5 hold the stride and bit 7 the plane separation. Format 0x92, for example, means
    // pixel code 2 (NV12), stride 1 and Lines1088; bits 3 and 6 are ignored.
    config.mStride = static_cast<BufferStride>((format >> 4) & 0x3);
    config.mPlaneSeparation = (format & 0x80) ? PlaneSeparation::Lines1088 : PlaneSeparation::Lines2176;
    return true;
}

uint8_t formatByte(const PipelineConfig& config)
{
    // The pixel code of the stored buffer format, 0 for one without a code.
    const auto found = std::find(std::begin(kBufferFormatByPixelCode), std::end(kBufferFormatByPixelCode),
                                 static_cast<BufferFormat>(config.mVideoFormat.bufferFormat()));
    const uint8_t pixel = found == std::end(kBufferFormatByPixelCode)
        ? 0
        : static_cast<uint8_t>(found - std::begin(kBufferFormatByPixelCode));
    const uint8_t stride = static_cast<uint8_t>((static_cast<uint32_t>(config.mStride) & 0x3) << 4);
    const uint8_t separation = config.mPlaneSeparation == PlaneSeparation::Lines1088 ? 0x80 : 0;
    // Uses the bit positions that applyVideoFormat() reads, so NV12 with stride 1 and Lines1088
    // goes back out as 0x02 | 0x10 | 0x80 = 0x92.
    return static_cast<uint8_t>(pixel | stride | separation);
}

// 16-bit answer fields cannot hold more; a larger bitrate reads as the
// largest rather than as its low bits.
uint16_t saturated16(uint32_t value)
{
    return value > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(value);
}

std::string fieldText(const char* field, size_t size)
{
    // A text that fills its field has no terminating zero, so the length is bounded by the field:
    // 16 characters in userName are all kept and nothing after them is read.
    return std::string(field, strnlen(field, size));
}

// The extra static encoder settings of the message's four bytes.
void applyExtraStatic(CodecConfig& codec, uint8_t present, uint8_t gop, uint8_t bFrames, uint8_t constant,
                      uint16_t bitrate)
{
    // Without the present byte the codec stays as the caller prepared it. With it, rate control
    // and bitrate are still written only when constant is set; otherwise they keep their earlier
    // values.
    if (!present)
        return;
    codec.mExtraStaticConfig = true;
    codec.mGopLength = gop;
    codec.mBFrames = bFrames;
    if (constant) {
        codec.mRateControl = RateControl::Constant;
        codec.mBitrate = bitrate;
    }
}

} // namespace

// The pipeline may be null, as the members test it before use: such a configuration accepts every
// change and has nothing to reconfigure. The pointer is not owned, so the pipeline must outlive
// its use here.
Configuration::Configuration(PipelineBase* pipeline, const char* name)
    : mPipeline(pipeline),
      mName(name ? name : "zentrel")
{ }

Configuration::~Configuration() = default;

// With this on, a video format or reconfigure message that changes nothing is still answered with
// STATUS_EXIT while the pipeline plays.
void Configuration::setRestartWhilePlaying(bool on)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRestartWhilePlaying = on;
}

void Configuration::setOrvikRtmpInterface(std::shared_ptr<OrvikRtmpInterface> provider)
{
    {
        // The inner scope releases the mutex before the provider is called, so its callback never
        // runs under a lock taken here.
        std::lock_guard<std::mutex> lock(mMutex);
        mRtmpInterface = provider;
    }
    if (!provider)
        return;
    LOG_INFO << "register orvik rtmp interface for Configuration\n";
    // The callback captures nothing, so it does not depend on how long this object lives. It gets
    // the key separately because the URL may contain it, and both are masked for the log.
    provider->setRtmpInfoCallback([](const std::string& url, const std::string& key) {
        LOG_INFO << "orvik rtmp url: " << printableText(maskUrlKey(url, key)) << ", key: " << maskSecret(key);
    });
    (void)provider->requestRtmpInfo();
}

bool Configuration::refusesConfiguration() const
{
    // Asks the pipeline each time rather than remembering the answer. The handlers call this under
    // mMutex, so acceptsConfiguration() must not call back into a method that locks it.
    return mPipeline && !mPipeline->acceptsConfiguration();
}

bool Configuration::restartWhilePlaying() const
{
    return mRestartWhilePlaying && mPipeline && mPipeline->isPlaying();
}

PipelineConfig Configuration::candidate() const
{
    PipelineConfig copy(mConfig);
    // Guarantees a codec configuration in the copy, which lets the handlers write
    // mCodecConfig->mCodec without a test. The getters do not use this and report its absence as
    // an error instead.
    if (!copy.mCodecConfig) {
        copy.mCodecConfig = std::make_unique<CodecConfig>();
        copy.mCodecConfig->mScalingList = 1;
    }
    return copy;
}

void Configuration::logChange(const PipelineConfig& candidate) const
{
    LOG_INFO << "Pipeline Config has changed.\n  Old={" << mConfig << " }\n  New={" << candidate << " }\n";
}

std::string Configuration::settingsPath() const
{
    return findInSearchPath(mName.c_str(), kSearchPath, kFallbackPath);
}

StatusT Configuration::store(const PipelineConfig& candidate)
{
    std::ostringstream text;
    // The scope operator picks the free function; the member of the same name would take mMutex
    // again, which the caller already holds. Writing to memory first means a configuration that
    // cannot be expressed leaves the old file in place.
    const StatusT status = ::writeSettings(candidate, text);
    if (status != STATUS_OK)
        return status;
    // The settings get mode 0644, while storeTextFile() uses 0600 for the stream key and URL.
    const StatusT written = replaceFile(settingsPath(), text.str(), 0644);
    if (written != STATUS_OK) {
        LOG_ERROR << "Failed to write the configuration to " << settingsPath() << ": " << written;
        return written;
    }
    // Replaced only after the file was written, so a failure leaves mConfig matching the last
    // stored record. From here on mRestartPending makes onReconfigure() ask for the restart even
    // when nothing differs.
    mConfig = candidate;
    mRestartPending = true;
    return STATUS_EXIT;
}

StatusT Configuration::writeSettings(std::ostream& out)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return ::writeSettings(mConfig, out);
}

// Sets up capture: a codec gives Mode::Encode, codec 0 gives Mode::None. Fields are checked while
// they are copied into next, so an error return halfway through discards the partial result and
// mConfig stays unchanged.
StatusT Configuration::onVideoConfig(msg_video_config_str& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (refusesConfiguration())
        return STATUS_INVALID_OPERATION;
    PipelineConfig next = candidate();
    if (message.codec > 2)
        return STATUS_INVALID_PARAMETER;
    const CodecConfig::Codec codec = codecFromCode(message.codec);
    next.mCodecConfig->mCodec = codec;
    next.mMode = codec != CodecConfig::Codec{0} ? Mode::Encode : Mode::None;
    next.mType = Type::Capture;
    next.mLatencyInsensitive = message.latencyInsensitive != 0;
    next.mLiveCloudUpload = message.liveCloudUpload != 0;
    next.mColorimetry = colorimetryFromWord(message.colorimetry);
    if (!applyVideoFormat(next, message.width, message.height, message.format, message.interlace))
        return STATUS_INVALID_PARAMETER;
    if (!frameRateFromFraction(message.frameRateNumerator, message.frameRateDenominator, next.mFrameRate))
        return STATUS_INVALID_PARAMETER;
    if (message.qualityPreset < 1 || message.qualityPreset > 8)
        return STATUS_INVALID_PARAMETER;
    // Runs after size and frame rate are set, since next is passed in as input. A null result
    // keeps the candidate's codec configuration, which already has the new codec.
    if (auto built = makeCodecConfig(next, codec, static_cast<QualityPreset>(message.qualityPreset), message.bitrate))
        next.mCodecConfig = std::move(built);
    // Must follow the replacement above, which would otherwise discard these settings.
    applyExtraStatic(*next.mCodecConfig, message.extraStaticConfig, message.gopLength, message.bFrames,
                     message.constantBitrate, message.bitrate);
    // A repeated message ends here, without a file write or a restart.
    if (next == mConfig)
        return STATUS_OK;
    logChange(next);
    return store(next);
}

// Derives the pipeline type in two steps: the target code selects a stream URL, and the scheme of
// that URL selects the type. The rest is copied and checked as for onVideoConfig(), but an
// unchanged configuration can still need a restart because of a new key or URL.
StatusT Configuration::onStreamingConfig(msg_streaming_config_str& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (refusesConfiguration())
        return STATUS_INVALID_OPERATION;
    PipelineConfig next = candidate();
    if (message.codec > 2 || message.audioCodec > static_cast<uint8_t>(AudioCodec::AC3))
        return STATUS_INVALID_PARAMETER;
    const CodecConfig::Codec codec = codecFromCode(message.codec);
    next.mCodecConfig->mCodec = codec;
    next.mMode = codec != CodecConfig::Codec{0} ? Mode::Encode : Mode::None;

    // The destination by the co-processor's target code.
    struct TargetRow {
        StreamingTarget target;
        int protocol;
    };
    // clang-format off
    static const TargetRow kTargets[] = {
        {StreamingTarget::None, 0},
        {StreamingTarget::Facebook, 0}, {StreamingTarget::YouTube, 0}, {StreamingTarget::Twitch, 0},
        {StreamingTarget::Orvik, 0}, {StreamingTarget::Twitter, 0}, {StreamingTarget::LocalRTMP, 1},
        {StreamingTarget::LocalRTMPS, 2}, {StreamingTarget::LocalRTSP, 3}, {StreamingTarget::CustomURL, 0},
        {StreamingTarget::TxNDI, 7}, {StreamingTarget::OrvikLocal, 0},
    };
    // clang-format on
    const unsigned target = message.streamingTarget;
    // The protocol of the destination asked for, also of a custom URL that
    // names none: its pipeline is still chosen, and refuses to stream
    // without a destination, reporting it.
    std::optional<StreamProtocol> scheme;
    // The code is the row index in kTargets, so this range also guards the array access. Code 0
    // and codes above 11 remove the stream URL and end with Type::None.
    if (target >= 1 && target <= 11) {
        const std::string serverIp = fieldText(message.serverAddress, sizeof message.serverAddress);
        // Code 9, the custom URL, keeps the current URL and replaces only its address. The scheme
        // is read from the text and not from the parse result, so a URL that does not parse
        // becomes null yet still selects a type.
        if (target == 9) {
            const std::string current = mConfig.mStreamUrl ? mConfig.mStreamUrl->mUrl : std::string();
            const std::optional<StreamUrlParser> parsed = StreamUrlParser::parse(current.c_str());
            next.mStreamUrl = parsed ? std::make_unique<StreamUrlParser>(parsed->setIp(serverIp.c_str())) : nullptr;
            scheme = streamUrlScheme(current.c_str(), StreamProtocol::RTMP);
        } else {
            // The old URL is passed in as a raw pointer; it stays valid because the new object is
            // complete before the assignment deletes the old one.
            next.mStreamUrl = std::make_unique<StreamUrlParser>(
                StreamUrlParser::setDefaultTarget(static_cast<unsigned>(kTargets[target].target),
                                                  kTargets[target].protocol, nullptr, next.mStreamUrl.get())
                    .setIp(serverIp.c_str()));
            scheme = next.mStreamUrl->mScheme;
        }
    } else {
        next.mStreamUrl.reset();
    }
    Type type = Type::None;
    // Schemes None and RTMP share one pipeline type; without any scheme the type stays None.
    if (scheme) {
        switch (*scheme) {
        case StreamProtocol::None:
        case StreamProtocol::RTMP:
            type = Type::StreamTxRTMP;
            break;
        case StreamProtocol::RTMPS:
            type = Type::StreamTxRTMPS;
            break;
        case StreamProtocol::RTSP:
            type = Type::StreamTxRTSP;
            break;
        case StreamProtocol::SRT:
            type = Type::StreamTxSRT;
            break;
        case StreamProtocol::ZarpCloud:
            type = Type::StreamTxZARP;
            break;
        case StreamProtocol::ZarpLocal:
            type = Type::StreamTxZARPLocal;
            break;
        case StreamProtocol::NDI:
            type = Type::StreamTxNDI;
            break;
        }
    }
    next.mType = type;
    next.mColorimetry = colorimetryFromWord(message.colorimetry);
    next.mAudioCount = static_cast<uint8_t>(message.audioCount);
    next.mAudioMask = static_cast<uint16_t>(message.audioMask);
    // A size of 0 x 0 means there is no input: a fixed 1920 x 1080 word is used (size bits
    // 0x21CF0, that is 240 | 135 << 10), and the message's pixel code and interlace are not read.
    // Stride and plane separation still come from the message.
    if (message.width == 0 && message.height == 0) {
        next.mVideoFormat = PackedVideoFormat(0x121CF013);
        next.mNoInput = true;
        next.mStride = static_cast<BufferStride>((message.format >> 4) & 0x3);
        next.mPlaneSeparation = (message.format & 0x80) ? PlaneSeparation::Lines1088 : PlaneSeparation::Lines2176;
    } else {
        next.mNoInput = (message.noInput & 1) != 0;
        if (!applyVideoFormat(next, message.width, message.height, message.format, message.interlace))
            return STATUS_INVALID_PARAMETER;
    }
    next.mLiveCloudUpload = message.liveCloudUpload != 0;
    if (!frameRateFromFraction(message.frameRateNumerator, message.frameRateDenominator, next.mFrameRate))
        return STATUS_INVALID_PARAMETER;
    FrameRate input;
    // The input rate is optional. A zero in either half clears it, where the same denominator in
    // the main frame rate would fail the message.
    if (message.inputFrameRateNumerator && message.inputFrameRateDenominator
        && frameRateFromFraction(message.inputFrameRateNumerator, message.inputFrameRateDenominator, input))
        next.mInputFrameRate = input;
    else
        next.mInputFrameRate.reset();
    // This message has no quality preset field, so Override is passed and the bitrate comes from
    // the message.
    if (auto built = makeCodecConfig(next, codec, QualityPreset::Override, message.bitrate))
        next.mCodecConfig = std::move(built);
    applyExtraStatic(*next.mCodecConfig, message.extraStaticConfig, message.gopLength, message.bFrames,
                     message.constantBitrate, message.bitrate);
    next.mModel = fieldText(message.model, sizeof message.model);
    next.mUserName = fieldText(message.userName, sizeof message.userName);
    next.mSystemVersion = fieldText(message.systemVersion, sizeof message.systemVersion);
    next.mDeviceZid = fieldText(message.deviceZid, sizeof message.deviceZid);
    next.mDeviceId = fieldText(message.deviceId, sizeof message.deviceId);
    next.mTalkbackTx = message.talkbackTx != 0;
    next.mNoNdiPreview = message.noNdiPreview != 0;
    next.mAudioCodec = static_cast<AudioCodec>(message.audioCodec);

    if (next == mConfig) {
        // A new key or URL since the last streaming configuration needs the
        // restart that the configuration itself does not.
        if (mConfig.mUrlChanged || mConfig.mStreamKeyChanged) {
            mConfig.mUrlChanged = mConfig.mStreamKeyChanged = false;
            return STATUS_EXIT;
        }
        return STATUS_OK;
    }
    logChange(next);
    const StatusT status = store(next);
    // Cleared only once the change is stored; after a failed write the flags wait for the next
    // streaming message.
    if (status == STATUS_EXIT)
        mConfig.mUrlChanged = mConfig.mStreamKeyChanged = false;
    return status;
}

StatusT Configuration::onVideoFormat(msg_video_format& format)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (refusesConfiguration())
        return STATUS_INVALID_OPERATION;
    PipelineConfig next = candidate();
    if (format.codec > 2)
        return STATUS_INVALID_PARAMETER;
    const CodecConfig::Codec codec = codecFromCode(format.codec);
    next.mCodecConfig->mCodec = codec;
    // Without a codec only the mode changes, and the type set before is kept.
    if (codec != CodecConfig::Codec{0}) {
        next.mMode = Mode::Decode;
        next.mType = Type::Playback;
    } else {
        next.mMode = Mode::None;
    }
    if (!applyVideoFormat(next, format.width, format.height, format.format, format.interlace))
        return STATUS_INVALID_PARAMETER;
    if (!frameRateFromFraction(format.frameRateNumerator, format.frameRateDenominator, next.mFrameRate))
        return STATUS_INVALID_PARAMETER;
    // The same format again normally needs nothing, but with restart-while-playing on, a playing
    // pipeline is restarted for it.
    if (next == mConfig)
        return restartWhilePlaying() ? STATUS_EXIT : STATUS_OK;
    return store(next);
}

StatusT Configuration::onNdiConnectSource(msg_ndi_connect_src& message)
{
    // The bandwidth becomes part of the name, as in "Camera@high", so a switch from high to low
    // counts as a new source below. Only the message is read here, so the lock can wait.
    const std::string source = fieldText(message.name, sizeof message.name) + "@"
        + (message.bandwidth ? "high" : "low");
    std::lock_guard<std::mutex> lock(mMutex);
    if (refusesConfiguration())
        return STATUS_INVALID_OPERATION;
    PipelineConfig next = candidate();
    next.mMode = Mode::Decode;
    next.mType = Type::StreamRxNDI;
    next.mPlaneSeparation = PlaneSeparation::Lines2176;
    next.mNdiSrcName = source;
    // Compares just the source and the type: the same source while another type is configured
    // still has to be stored.
    if (source == mConfig.mNdiSrcName && mConfig.mType == Type::StreamRxNDI)
        return STATUS_OK;
    return store(next);
}

StatusT Configuration::onReconfigure(const uint8_t* word)
{
    // A unique_lock, because it is released by hand before the pipeline applies the configuration.
    std::unique_lock<std::mutex> lock(mMutex);
    if (refusesConfiguration())
        return STATUS_INVALID_OPERATION;
    PipelineConfig next = candidate();
    next.mMode = Mode::Decode;
    next.mType = Type::Playback;
    // Byte 1 selects the target, so word must hold at least two bytes. Any value but
    // kReconfigureZarpRx means playback.
    if (word[1] == kReconfigureZarpRx) {
        next.mType = Type::StreamRxZARP;
        next.mCodecConfig->mCodec = CodecConfig::Codec::H265;
        // The ZARP receive pipeline's input: NV12 at 1920 x 1080.
        next.mVideoFormat = mConfig.mVideoFormat.withSize(1920, 1080).withBufferFormat(BufferFormat::NV12);
        next.mPlaneSeparation = PlaneSeparation::Lines2176;
    }
    if (next != mConfig)
        return store(next);
    // A stored record waits for the restart: the pipeline runs the one it
    // started with (of another type, or with other settings), and nothing of
    // the stored one may reach it before.
    if (mRestartPending || restartWhilePlaying())
        return STATUS_EXIT;
    if (!mPipeline)
        return STATUS_OK;
    LOG_INFO << "Reconfiguring pipeline";
    PipelineBase* pipeline = mPipeline;
    // Copied while the lock is held, since mConfig may be replaced as soon as it is released.
    PipelineConfig applied(mConfig);
    // Applied on the pipeline's own thread and waited for, so the answer
    // tells what became of it; without the lock, which an injection from the
    // pipeline's threads takes meanwhile.
    lock.unlock();
    const StatusT status = applyPipelineConfig(*pipeline, applied);
    if (status == STATUS_OK)
        return STATUS_OK;
    LOG_ERROR << "Reconfiguring pipeline failed: " << statusName(status);
    // Whatever the cause, the answer is a failure, never "stored".
    return STATUS_FAILED;
}

// changedFlag refers to a member of mConfig, so the caller must hold mMutex. Success is STATUS_OK
// and not STATUS_EXIT: the restart waits until the next streaming configuration finds the flag.
StatusT Configuration::storeTextFile(const char* path, const char* prefix, bool given, const std::string& value,
                                     bool& changedFlag)
{
    // A value with control characters is no value the file can hold.
    if (!isPlainText(value))
        return STATUS_INVALID_PARAMETER;
    // Clearing counts as setting an empty value, so it raises the flag only if the file held
    // something else. The comparison needs the old file and therefore has to run before
    // replaceFile().
    const std::string effective = given ? value : std::string();
    // Remembered until a streaming configuration consumes it.
    if (fileValueChanged(path, effective, prefix))
        changedFlag = true;
    // A cleared value leaves an empty file, without even the prefix.
    const std::string content = given ? std::string(prefix) + shellQuote(value) + "\n" : std::string();
    const StatusT status = replaceFile(path, content, 0600);
    return status == STATUS_OK ? STATUS_OK : STATUS_NOT_AVAILABLE;
}

StatusT Configuration::setStreamKey(const msg_stream_key& payload)
{
    const std::string key = fieldText(payload.key, sizeof payload.key);
    std::lock_guard<std::mutex> lock(mMutex);
    return storeTextFile(kStreamKeyPath, kStreamKeyPrefix, payload.given != 0, key, mConfig.mStreamKeyChanged);
}

StatusT Configuration::setStreamUrl(const msg_stream_url& payload)
{
    const std::string url = fieldText(payload.url, sizeof payload.url);
    std::lock_guard<std::mutex> lock(mMutex);
    return storeTextFile(kStreamUrlPath, kStreamUrlPrefix, payload.given != 0, url, mConfig.mUrlChanged);
}

StatusT Configuration::getVideoConfig(msg_video_config_str& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConfig.mCodecConfig)
        return STATUS_INVALID_PARAMETER;
    const CodecConfig& codec = *mConfig.mCodecConfig;
    const PackedVideoFormat format = mConfig.mVideoFormat;
    message.codec = codeFromCodec(codec.mCodec);
    message.qualityPreset = static_cast<uint16_t>(static_cast<uint32_t>(codec.mQualityPreset) & 0xFFFF);
    // Answers use 0x80 for interlaced, while the set handlers take any value but zero.
    message.interlace = format.interlaced() ? 0x80 : 0;
    message.width = static_cast<uint16_t>(format.width());
    message.height = static_cast<uint16_t>(format.height());
    setFrameRate(message, mConfig.mFrameRate);
    message.format = formatByte(mConfig);
    message.colorimetry = wordFromColorimetry(mConfig.mColorimetry);
    message.latencyInsensitive = mConfig.mLatencyInsensitive ? 1 : 0;
    message.liveCloudUpload = mConfig.mLiveCloudUpload ? 1 : 0;
    message.bitrate = saturated16(codec.mBitrate);
    // These four fields are written only when extra settings exist; otherwise they keep what the
    // caller put in the message.
    if (codec.mExtraStaticConfig) {
        message.extraStaticConfig = 1;
        message.gopLength = static_cast<uint8_t>(codec.mGopLength);
        message.bFrames = static_cast<uint8_t>(codec.mBFrames);
        message.constantBitrate = codec.mRateControl == RateControl::Constant ? 1 : 0;
    }
    return STATUS_OK;
}

StatusT Configuration::getStreamingConfig(msg_streaming_config_str& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConfig.mCodecConfig)
        return STATUS_INVALID_PARAMETER;
    const CodecConfig& codec = *mConfig.mCodecConfig;
    const PackedVideoFormat format = mConfig.mVideoFormat;
    message.codec = codeFromCodec(codec.mCodec);
    message.noInput = mConfig.mNoInput ? 1 : 0;
    message.interlace = format.interlaced() ? 0x80 : 0;
    message.width = static_cast<uint16_t>(format.width());
    message.height = static_cast<uint16_t>(format.height());
    setFrameRate(message, mConfig.mFrameRate);
    message.format = formatByte(mConfig);
    message.colorimetry = wordFromColorimetry(mConfig.mColorimetry);
    // Several targets share a pipeline type, so the answer need not equal the code that was set: a
    // destination that resolved to RTMP, RTMPS or SRT reads back as 9, the custom URL.
    switch (mConfig.mType) {
    case Type::StreamTxRTMP:
    case Type::StreamTxRTMPS:
    case Type::StreamTxSRT:
        message.streamingTarget = 9;
        break;
    case Type::StreamTxZARP:
        message.streamingTarget = 4;
        break;
    case Type::StreamTxZARPLocal:
        message.streamingTarget = 11;
        break;
    case Type::StreamTxRTSP:
        message.streamingTarget = 8;
        break;
    default:
        message.streamingTarget = 0;
        break;
    }
    message.liveCloudUpload = mConfig.mLiveCloudUpload ? 1 : 0;
    // Without an input rate the two fields stay as the caller filled them.
    if (mConfig.mInputFrameRate) {
        const auto input = fractionFromFrameRate(*mConfig.mInputFrameRate);
        message.inputFrameRateNumerator = input.first;
        message.inputFrameRateDenominator = input.second;
    }
    // Unlike in getVideoConfig(), the bitrate is reported only together with the extra settings.
    if (codec.mExtraStaticConfig) {
        message.bitrate = saturated16(codec.mBitrate);
        message.extraStaticConfig = 1;
        message.gopLength = static_cast<uint8_t>(codec.mGopLength);
        message.bFrames = static_cast<uint8_t>(codec.mBFrames);
        message.constantBitrate = codec.mRateControl == RateControl::Constant ? 1 : 0;
    }
    return STATUS_OK;
}

StatusT Configuration::getVideoFormat(msg_video_format& format)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConfig.mCodecConfig)
        return STATUS_INVALID_PARAMETER;
    const PackedVideoFormat packed = mConfig.mVideoFormat;
    format.codec = codeFromCodec(mConfig.mCodecConfig->mCodec);
    format.interlace = packed.interlaced() ? 0x80 : 0;
    format.width = static_cast<uint16_t>(packed.width());
    format.height = static_cast<uint16_t>(packed.height());
    setFrameRate(format, mConfig.mFrameRate);
    format.format = formatByte(mConfig);
    return STATUS_OK;
}

// Returns a copy made under the lock, which the injector can edit without holding it; the edit
// takes effect only through injectConfig().
PipelineConfig Configuration::getConfig()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig;
}

// The status tells the injector what to do: STATUS_NOT_READY to apply the configuration live,
// STATUS_OK for no change, STATUS_EXIT to stop the pipeline. It calls with its own mutex held, so
// nothing here may call back into the injector.
StatusT Configuration::injectConfig(const PipelineConfig& config)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (refusesConfiguration())
        return STATUS_NOT_READY;
    if (config == mConfig)
        return STATUS_OK;
    logChange(config);
    return store(config);
}
