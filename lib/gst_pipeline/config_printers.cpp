/*
 * Writes pipeline and codec configurations as key=value text. Most enumeration operators turn
 * their value into an index with valueOf and let nameOf pick a name or a fallback, so an
 * out-of-range value still prints. The PipelineConfig operator builds on these and, when a codec
 * configuration is present, passes the stream on to the CodecConfig operator. Because the text
 * also serves a configuration file, changing a spelling or the order of a name table changes data
 * and not only a log line.
 */
#include "gst_pipeline/config_printers.h"

#include <gst/video/video-color.h>

#include <array>

#include "gst_pipeline/codec_names.h"

namespace {

// names[value - first], or fallback outside the table.
template <size_t N>
const char* nameOf(const std::array<const char*, N>& names, int64_t value, const char* fallback, int64_t first = 0)
{
    // The lower bound is tested first, so the index is never negative. With two names and first =
    // 1, value 2 reads index 1, while 0 and 3 give the fallback. The declared array size must
    // equal the number of names listed: surplus elements would be null pointers, and streaming one
    // is undefined.
    return value >= first && value - first < static_cast<int64_t>(N) ? names[value - first] : fallback;
}

// Widening to a signed 64-bit value keeps -1 negative and a large unsigned 32-bit value large, so
// neither can wrap round into a table.
template <typename Enum>
int64_t valueOf(Enum value)
{
    return static_cast<int64_t>(value);
}

// Flags have two spellings in the same dump: some keys print 1 or 0, others true or false through
// trueFalse. Pick the one that the key already uses.
const char* onOff(bool value)
{
    return value ? "1" : "0";
}
const char* trueFalse(bool value)
{
    return value ? "true" : "false";
}

} // namespace

std::ostream& operator<<(std::ostream& os, PipelineConfig::Mode mode)
{
    static constexpr std::array<const char*, 2> kNames{"Encode", "Decode"};
    return os << nameOf(kNames, valueOf(mode), "<unknown>", 1);
}

// The position in the table is the type's value less one, so "Capture" is 1 and "StreamRxSRT" is
// 12. A new type must be added at the matching place and the array size raised.
std::ostream& operator<<(std::ostream& os, PipelineConfig::Type type)
{
    static constexpr std::array<const char*, 12> kNames{
        "Capture",       "Playback",    "StreamTxRTMP", "StreamTxZARP", "StreamTxZARPLocal", "StreamTxRTSP",
        "StreamTxRTMPS", "StreamTxNDI", "StreamTxSRT",  "StreamRxNDI",  "StreamRxZARP",      "StreamRxSRT"};
    return os << nameOf(kNames, valueOf(type), "<unknown>", 1);
}

std::ostream& operator<<(std::ostream& os, PlaneSeparation separation)
{
    return os << (separation == PlaneSeparation::Lines1088 ? "1088Lines" : "2176Lines");
}

// Values index from 0, and each step halves the stride: 0 is 8192 and 3 is 1024.
std::ostream& operator<<(std::ostream& os, BufferStride stride)
{
    static constexpr std::array<const char*, 4> kNames{"8192", "4096", "2048", "1024"};
    return os << nameOf(kNames, valueOf(stride), "<unknown>");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::Codec codec)
{
    static constexpr std::array<const char*, 2> kNames{"h.264", "h.265"};
    return os << nameOf(kNames, valueOf(codec), "<unknown>", 1);
}

std::ostream& operator<<(std::ostream& os, QualityPreset preset)
{
    static constexpr std::array<const char*, 8> kNames{"HQ", "MQ", "LQ", "XQ", "CLQ", "OVERRIDE", "JVC-IP", "JVC-IBBP"};
    return os << nameOf(kNames, valueOf(preset), "", 1);
}

// LowLatency and CappedVariable are settled by the switch before the table is consulted. The rest
// index from -1, which makes -1 "Default", 0 "Disabled" and 4 "ConstantSkipFrames".
const char* rateControlName(RateControl rateControl)
{
    static constexpr std::array<const char*, 6> kNames{"Default",  "Disabled",           "Variable",
                                                       "Constant", "VariableSkipFrames", "ConstantSkipFrames"};
    switch (rateControl) {
    case RateControl::LowLatency:
        return "LowLatency";
    case RateControl::CappedVariable:
        return "CappedVariable";
    default:
        return nameOf(kNames, valueOf(rateControl), "", -1);
    }
}

std::ostream& operator<<(std::ostream& os, RateControl rateControl)
{
    // The pointer is never null, because a value without a name yields an empty string; testing
    // the first character is therefore enough to detect it.
    const char* name = rateControlName(rateControl);
    return os << (*name ? name : "<unknown>");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::NalHeader header)
{
    static constexpr std::array<const char*, 3> kNames{"Annex-B", "four-byte-len", "byte-stream"};
    return os << nameOf(kNames, valueOf(header), "<unknown>");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::NalAlign align)
{
    return os << nalAlignName(align);
}

std::ostream& operator<<(std::ostream& os, CodecConfig::Profile profile)
{
    static constexpr std::array<const char*, 3> kNames{"baseline", "main", "high"};
    return os << nameOf(kNames, valueOf(profile), "");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::AspectRatio ratio)
{
    static constexpr std::array<const char*, 4> kNames{"Unspecified", "4:3", "16:9", "None"};
    return os << nameOf(kNames, valueOf(ratio), "");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::GopMode mode)
{
    static constexpr std::array<const char*, 7> kNames{
        "Basic",           "Basic Bframe",     "Pyramidal",       "Pyramidal Bframe",
        "Adaptive Bframe", "Low delay IPPPPP", "Low delay IBBBBB"};
    return os << nameOf(kNames, valueOf(mode), "");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::GdrMode mode)
{
    static constexpr std::array<const char*, 3> kNames{"disabled", "vertical", "horizontal"};
    return os << nameOf(kNames, valueOf(mode), "");
}

std::ostream& operator<<(std::ostream& os, CodecConfig::LoopFilterMode mode)
{
    static constexpr std::array<const char*, 3> kNames{"Enabled", "Disabled", "Disabled Slice Boundary"};
    return os << nameOf(kNames, valueOf(mode), "");
}

// Some parts are optional: the NDI source, frame limit, codec configuration, stream URL and the
// two change flags appear only when set. The other keys are written every time, even at their zero
// values.
std::ostream& operator<<(std::ostream& os, const PipelineConfig& config)
{
    const PackedVideoFormat format = config.mVideoFormat;
    os << config.mMode << ' ' << config.mType << " pipeline: " << format.width() << 'x' << format.height()
       << (format.interlaced() ? 'i' : 'p') << config.mFrameRate;
    os << " pxFmt=";
    // This helper writes to the stream itself instead of returning a text, so it stands as a
    // statement of its own between the chained outputs.
    printVideoFormatByte(os, format.bufferFormat());
    os << " planeSep=" << config.mPlaneSeparation << " stride=" << config.mStride;

    // GStreamer returns a newly allocated string, or NULL when it has no text for the colorimetry.
    // The NULL check is needed because streaming a null char pointer is undefined; g_free accepts
    // NULL, so the release needs no check.
    gchar* colorimetry = gst_video_colorimetry_to_string(&config.mColorimetry);
    os << " colorimetry=" << (colorimetry ? colorimetry : "");
    g_free(colorimetry);

    os << " latency_insensitive=" << onOff(config.mLatencyInsensitive)
       << " live-cloud-upload=" << onOff(config.mLiveCloudUpload);
    if (!config.mNdiSrcName.empty())
        os << " ndi_src=\"" << config.mNdiSrcName << '"';
    // The separate ' ' pieces put two spaces between these keys, so code that splits the line has
    // to accept runs of spaces.
    os << " no-input=" << trueFalse(config.mNoInput) << ' ' << " talkback-tx=" << trueFalse(config.mTalkbackTx) << ' '
       << " no-ndi-preview=" << trueFalse(config.mNoNdiPreview) << ' ';
    // An unset count or mask prints as 0, the same as one explicitly set to 0. Going through
    // unsigned makes a character-sized count print as a number, and the braces reject a type that
    // could lose its value.
    os << " audio-count=" << unsigned{config.mAudioCount.value_or(0)} << ' '
       << " audio-mask=" << config.mAudioMask.value_or(0) << ' '
       << " audio-codec= " << static_cast<uint32_t>(config.mAudioCodec) << ' ';
    if (config.mMaxFrames != 0)
        os << " maxFrames=" << config.mMaxFrames;
    // From here the text spans several lines, since the codec operator starts each setting on a
    // new one; whatever follows continues on the line of its last setting.
    if (config.mCodecConfig)
        os << ' ' << *config.mCodecConfig;
    if (config.mStreamUrl)
        os << ' ' << *config.mStreamUrl;
    if (config.mUrlChanged)
        os << " URL-changed-flag";
    if (config.mStreamKeyChanged)
        os << " StreamKey-changed-flag";
    return os;
}

std::ostream& operator<<(std::ostream& os, const CodecConfig& config)
{
    // The number and, in brackets, the name.
    const auto numbered = [&os](auto value) -> std::ostream& {
        // The cast selects the number and the plain value selects the enumeration's own operator.
        // Aspect ratio 2 prints as "2(16:9)", and a value without a name leaves the brackets
        // empty, as in "9()".
        return os << static_cast<uint32_t>(value) << '(' << value << ')';
    };
    // The stored period counts GOPs, while the printed one counts frames less one: 2 GOPs of 30
    // give 59. The test for values below 1 keeps a period of 0 from becoming 0 * 30 - 1, which
    // would wrap to 4294967295.
    const uint32_t periodicityIdr = config.mPeriodicityIdr < 1 ? 0 : config.mPeriodicityIdr * config.mGopLength - 1;

    // Any codec other than H264 is shown as video/x-h265, including values for which the codec's
    // own operator would print "<unknown>".
    os << "Codec Configuration: " << (config.mCodec == CodecConfig::Codec::H264 ? "video/x-h264" : "video/x-h265");
    // The line break comes before each setting, so the dump ends without one and the caller has to
    // add it. std::endl also flushes the stream at every line.
    os << std::endl << " quality-preset=" << config.mQualityPreset;
    os << std::endl << " extra-static-config=" << onOff(config.mExtraStaticConfig);
    os << std::endl << " rate-control=" << config.mRateControl;
    os << std::endl << " bitrate=" << config.mBitrate;
    os << std::endl
       << " max-picture-sizes=<" << config.mMaxPictureSizes[0] << ',' << config.mMaxPictureSizes[1] << ','
       << config.mMaxPictureSizes[2] << '>';
    os << std::endl << " profile=" << config.mProfile;
    os << std::endl << " gop-length=" << config.mGopLength;
    os << std::endl << " b-frames=" << config.mBFrames;
    // The configuration stores the opposite choice, so the flag is inverted: mCavlc set prints
    // cabac=0.
    os << std::endl << " cabac=" << onOff(!config.mCavlc);
    os << std::endl << " scaling-list=" << config.mScalingList;
    os << std::endl << " level=" << config.levelName();
    os << std::endl << " periodicity-idr=" << periodicityIdr;
    os << std::endl << " prefetch-buffer=" << onOff(config.mPrefetchBuffer);
    os << std::endl << " look-ahead=" << config.mLookAhead;
    os << std::endl << " aspect-ratio=";
    numbered(config.mAspectRatio);
    os << std::endl << " gop-mode=";
    numbered(config.mGopMode);
    os << std::endl << " gdr-mode=";
    numbered(config.mGdrMode);
    os << std::endl << " filler-data=" << onOff(config.mFillerData);
    os << std::endl << " initial-delay=" << config.mInitialDelay;
    os << std::endl << " max-quality-target=" << config.mMaxQualityTarget;
    os << std::endl << " interval-intraframes=" << config.mIntervalIntraframes;
    os << std::endl << " loop-filter-mode=";
    numbered(config.mLoopFilterMode);
    os << std::endl << " cpb-size=" << config.mCpbSize;
    os << std::endl << " quant-i-frames=" << config.mQuantIFrames;
    os << std::endl << " min-qp=" << config.mMinQp;
    os << std::endl << " max-qp=" << config.mMaxQp;
    os << std::endl << " num-slices=" << config.mNumSlices;
    os << std::endl << " tier=" << config.tierName();
    os << std::endl << " nalHeader=" << config.mNalHeader;
    os << std::endl << " nalAlign=" << config.mNalAlign;
    return os;
}
