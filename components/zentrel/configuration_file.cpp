/*
 * Turns a PipelineConfig into the KEY=value lines that shell scripts source, and reads one-line
 * key files back. writeSettings makes its checks before the first byte goes out, then fills the
 * lines with the help of the small naming functions. Free text passes through shellQuote, and the
 * stream options pass through it twice. In the other direction readKeyFile strips the prefix and
 * undoes the quoting, and fileValueChanged compares the result with a new value.
 */
#include "configuration_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "gst_pipeline/config_printers.h"
#include "shell_text.h"
#include "util/fd.h"

namespace {

// The mode decides which types count: a receiving type under Encode falls to "cp", and a sending
// type under Decode falls to "pb".
const char* modeName(const PipelineConfig& config)
{
    using Type = PipelineConfig::Type;
    switch (config.mMode) {
    case PipelineConfig::Mode::Encode:
        switch (config.mType) {
        case Type::StreamTxRTMP:
            return "stream_tx_rtmp";
        case Type::StreamTxZARP:
            return "stream_tx_zarp";
        case Type::StreamTxZARPLocal:
            return "stream_tx_zarp_local";
        case Type::StreamTxRTSP:
            return "stream_tx_rtsp";
        case Type::StreamTxRTMPS:
            return "stream_tx_rtmps";
        case Type::StreamTxNDI:
            return "stream_tx_ndi";
        case Type::StreamTxSRT:
            return "stream_tx_srt";
        default:
            return "cp";
        }
    case PipelineConfig::Mode::Decode:
        switch (config.mType) {
        case Type::StreamRxNDI:
            return "stream_rx_ndi";
        case Type::StreamRxZARP:
            return "stream_rx_zarp";
        default:
            return "pb";
        }
    default:
        return "unknown";
    }
}

// Whole frames per second of a frame-rate code; 0 for an unknown code.
unsigned wholeFps(FrameRate rate)
{
    // Indexed by the numeric value of FrameRate, so the order must follow that enum. The
    // fractional rates at the end are cut, not rounded: 59.94 gives 59.
    static const unsigned kFps[] = {24, 25, 30, 48, 50, 60, 100, 120, 200, 240, 23, 29, 47, 59, 119, 239};
    const auto code = static_cast<uint32_t>(rate);
    return code < sizeof kFps / sizeof kFps[0] ? kFps[code] : 0;
}

const char* bufferFormatName(uint8_t format)
{
    switch (static_cast<BufferFormat>(format)) {
    case BufferFormat::NV12:
        return "NV12";
    case BufferFormat::NV16:
        return "NV16";
    case BufferFormat::NV16_10LE32:
        return "NV16_10LE32";
    }
    return "UNKNOWN";
}

std::string colorimetryText(const GstVideoColorimetry& colorimetry)
{
    // The returned text belongs to the caller, so it is copied into the result before g_free
    // releases it.
    gchar* text = gst_video_colorimetry_to_string(&colorimetry);
    if (text) {
        std::string result = text;
        g_free(text);
        return result;
    }
    // GStreamer has no name for this one (all values unknown); it reads the
    // numeric form back.
    std::ostringstream numeric;
    numeric << colorimetry.range << ':' << colorimetry.matrix << ':' << colorimetry.transfer << ':'
            << colorimetry.primaries;
    return numeric.str();
}

// Builds the value of H264_OPTS or H265_OPTS. For Encode it dereferences mCodecConfig, so the
// caller must have ruled out null first, as writeSettings does; other modes get an empty text.
std::string codecOptions(const PipelineConfig& config)
{
    if (config.mMode != PipelineConfig::Mode::Encode)
        return "";
    const CodecConfig& codec = *config.mCodecConfig;
    std::vector<std::string> parts;
    const auto preset = static_cast<uint32_t>(codec.mQualityPreset);
    // Presets outside 1 to 8 have no --quality option, and preset 6 loses it too once a stream URL
    // is set, though its bitrate is still written below.
    if (preset >= 1 && preset <= 8 && !(preset == 6 && config.mStreamUrl)) {
        std::ostringstream quality;
        quality << "--quality=" << codec.mQualityPreset;
        parts.push_back(quality.str());
    }
    // The bitrate goes out for presets 5 and 6 or with the extra settings; GOP length, B-frame
    // count and rate control need the extra settings. CappedVariable, for example, gets
    // --target-rate and no --rate-control.
    if (codec.mExtraStaticConfig || preset == 5 || preset == 6) {
        std::ostringstream rate;
        const bool variable = codec.mRateControl == RateControl::Variable;
        rate << (variable ? "--max-rate=" : "--target-rate=") << codec.mBitrate;
        if (codec.mExtraStaticConfig) {
            rate << " --gop-length=" << codec.mGopLength << " --b-frame-count=" << codec.mBFrames
                 << " --extra-static-config";
            if (variable)
                rate << " --rate-control=variable";
            else if (codec.mRateControl == RateControl::LowLatency)
                rate << " --rate-control=low-latency";
            else if (codec.mRateControl == RateControl::Constant)
                rate << " --rate-control=constant";
        }
        parts.push_back(rate.str());
    }
    parts.push_back("--colorimetry=" + colorimetryText(config.mColorimetry));
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : " ") + part;
    if (config.mLatencyInsensitive)
        text += " --latency-insensitive";
    return text;
}

// Null for a code past the table, that is 6 or more; writeSettings turns that into a refusal, so
// the null pointer does not reach the stream.
const char* audioCodecName(AudioCodec codec)
{
    static const char* const kNames[] = {"none", "PCM", "AAC", "OPUS", "MP3", "AC3"};
    const auto code = static_cast<uint32_t>(codec);
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

} // namespace

StatusT writeSettings(const PipelineConfig& config, std::ostream& out)
{
    // Must come before the next line, which dereferences the pointer. Each refusal happens before
    // the first write, so a refused configuration leaves out as it was.
    if (!config.mCodecConfig)
        return STATUS_INVALID_PARAMETER;
    const auto codec = static_cast<uint32_t>(config.mCodecConfig->mCodec);
    const char* audioCodec = audioCodecName(config.mAudioCodec);
    // The order matters: the option names in the stream block below are matched to these texts by
    // index.
    const std::string streamTexts[] = {config.mModel, config.mUserName, config.mSystemVersion, config.mDeviceId,
                                       config.mDeviceZid};
    for (const std::string& text : streamTexts)
        if (!isOptionSafeText(text))
            return STATUS_INVALID_PARAMETER;
    if (config.mStreamUrl && !isOptionSafeText(config.mStreamUrl->mServerIp))
        return STATUS_INVALID_PARAMETER;
    // The NDI name gets a line of its own and does not join STREAM_OPTS, so the plain-text check
    // is enough. Codec 0 passes and simply produces no CODEC line.
    if (!isPlainText(config.mNdiSrcName) || codec > 2 || !audioCodec)
        return STATUS_INVALID_PARAMETER;

    const PackedVideoFormat format = config.mVideoFormat;
    out << "MODE=" << modeName(config) << "\n\n";
    out << "WIDTH=" << format.width() << '\n' << "HEIGHT=" << format.height() << "\n\n";
    out << "INTERLACED=" << (format.interlaced() ? "1" : "") << '\n';
    out << "FRAME_RATE=" << wholeFps(config.mFrameRate) << "\n\n";
    out << "BUFFER_FORMAT=" << bufferFormatName(format.bufferFormat()) << '\n';
    out << "PLANE_SEPARATION=" << config.mPlaneSeparation << '\n';
    out << "BUFFER_STRIDE=" << config.mStride << "\n\n";
    if (config.mLiveCloudUpload)
        out << "LIVE_UPLOAD=1\n\n";
    if (codec == 1)
        out << "CODEC=h264\n"
            << "H264_OPTS=" << shellQuote(codecOptions(config)) << '\n';
    else if (codec == 2)
        out << "CODEC=h265\n"
            << "H265_OPTS=" << shellQuote(codecOptions(config)) << '\n';

    // Each option brings its own leading blank, so the quoted value starts with one; --no-input
    // also ends in a blank, which leaves two before the next option.
    std::ostringstream general;
    if (config.mNoInput)
        general << " --no-input true ";
    if (config.mAudioCount)
        general << " --audio-count=" << unsigned{*config.mAudioCount};
    if (config.mAudioMask)
        general << " --audio-mask=" << *config.mAudioMask;
    general << " --audio-codec=" << audioCodec;
    if (config.mInputFrameRate)
        general << " --inp-framerate=" << wholeFps(*config.mInputFrameRate);
    out << "GENERAL_OPTS=" << shellQuote(general.str()) << '\n';

    if (config.mStreamUrl) {
        // Each option is single-quoted inside the value, so that the init
        // scripts' eval "set -- $STREAM_OPTS" gives one argument per option
        // whatever blanks or quotes a text holds ("--user-name=Cam A 1").
        std::vector<std::string> options;
        const char* const names[] = {"--model=", "--user-name=", "--system-version=", "--device-id=", "--device-zid="};
        for (size_t i = 0; i < 5; ++i)
            if (!streamTexts[i].empty())
                options.push_back(names[i] + streamTexts[i]);
        if (config.mTalkbackTx)
            options.push_back("--talkback-tx");
        if (config.mNoNdiPreview)
            options.push_back("--no-ndi-preview");
        if (!config.mStreamUrl->mServerIp.empty())
            options.push_back("--ip-server=" + config.mStreamUrl->mServerIp);
        std::ostringstream target;
        target << "--stream-target=" << config.mStreamUrl->mTarget;
        options.push_back(target.str());
        // The first shellQuote protects an option from the eval, the second protects the whole
        // value while the file is sourced. With the model O'Brien the inner text is
        // '--model=O'\''Brien', and its quotes are escaped once more for the file.
        std::string stream;
        for (const std::string& option : options)
            stream += (stream.empty() ? "" : " ") + shellQuote(option);
        out << "STREAM_OPTS=" << shellQuote(stream) << '\n';
    }
    if (!config.mNdiSrcName.empty())
        out << "NDI_SRC=" << shellQuote(config.mNdiSrcName) << '\n';
    return STATUS_OK;
}

// Clears value first and again after a failed decode, so the caller gets text only together with
// kValue.
KeyFileRead readKeyFile(const char* path, const char* prefix, std::string& value)
{
    value.clear();
    std::ifstream file(path);
    if (!file)
        return KeyFileRead::kMissing;
    // The whole first line: a quoted value may hold blanks.
    std::string line;
    // A file holding just one line break counts as empty too; a blank first line with more after
    // it goes on to the prefix test.
    if (!std::getline(file, line) || (line.empty() && file.peek() == std::ifstream::traits_type::eof()))
        return KeyFileRead::kValue; // an empty file holds the empty value
    const size_t prefixLength = strlen(prefix);
    if (line.size() < prefixLength || line.compare(0, prefixLength, prefix) != 0)
        return KeyFileRead::kUnreadable;
    if (decodeShellValue(line.substr(prefixLength), value))
        return KeyFileRead::kValue;
    value.clear();
    return KeyFileRead::kUnreadable;
}

// The comparison uses the decoded text of the whole first line, so STREAM_KEY='a b' equals a b. A
// line that cannot be read counts as changed, even if its raw text contains the new value.
bool fileValueChanged(const char* path, const std::string& value, const char* prefix)
{
    std::string stored;
    // A missing file counts as changed, whatever the new value.
    const KeyFileRead read = readKeyFile(path, prefix, stored);
    return read != KeyFileRead::kValue || stored != value;
}
