/*
 * Describes the encoded stream of a configuration as GStreamer caps. Size, scan type, chroma
 * format and bit depth come from the packed video format, while profile, alignment and stream
 * format come from the codec config.
 */
#include "gst_pipeline/video_caps.h"

#include <gst/video/video-color.h>

#include <sstream>
#include <string>

#include "gst_pipeline/codec_names.h"
#include "gst_pipeline/codec_tables.h"

namespace {

using Codec = CodecConfig::Codec;

// The chroma format as the packing's text; Bayer formats have none.
std::string chromaFormat(uint8_t bufferFormat)
{
    if (videoModeOf(bufferFormat) == VideoMode::Bayer)
        return "unknown";
    std::ostringstream text;
    // The cast selects the enum's stream operator, so text is written instead of a number.
    text << static_cast<VideoPacking>(packingBitsOf(bufferFormat));
    return text.str();
}

unsigned bitDepth(uint8_t bufferFormat)
{
    // Indexed by the depth's enum value, which must stay within 0 to 3; value 1 gives 10 bits.
    static constexpr unsigned kDepths[4] = {8, 10, 12, 16};
    return kDepths[static_cast<uint8_t>(videoDepthOf(bufferFormat))];
}

} // namespace

GstCaps* makeVideoCaps(const PipelineConfig& config)
{
    const CodecConfig* codec = config.mCodecConfig.get();
    // Without a codec config there is nothing to describe, so callers must expect null. Otherwise
    // they own the returned caps.
    if (codec == nullptr)
        return nullptr;

    const PackedVideoFormat format = config.mVideoFormat;
    const uint8_t bufferFormat = format.bufferFormat();
    const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    gchar* colorimetry = gst_video_colorimetry_to_string(&config.mColorimetry);
    const std::string chroma = chromaFormat(bufferFormat);
    const unsigned depth = bitDepth(bufferFormat);

    // The variadic call does no type conversion, so each value must match its GType, hence the
    // casts to int, and nullptr must end the list. Luma and chroma share one depth.
    GstCaps* caps = gst_caps_new_simple(
        codec->mCodec == Codec::H264 ? "video/x-h264" : "video/x-h265", "width", G_TYPE_INT,
        static_cast<int>(format.width()), "height", G_TYPE_INT, static_cast<int>(format.height()), "interlace-mode",
        G_TYPE_STRING, format.interlaced() ? "alternate" : "progressive", "framerate", GST_TYPE_FRACTION,
        rate.numerator, rate.denominator, "profile", G_TYPE_STRING, codec->mProfileName ? codec->mProfileName : "",
        "colorimetry", G_TYPE_STRING, colorimetry, "alignment", G_TYPE_STRING, codec->nalAlignName(), "chroma-format",
        G_TYPE_STRING, chroma.c_str(), "bit-depth-luma", G_TYPE_UINT, depth, "bit-depth-chroma", G_TYPE_UINT, depth,
        "stream-format", G_TYPE_STRING, streamFormatName(codec->mCodec, codec->mNalHeader), nullptr);
    // The caps hold their own copy of the string.
    g_free(colorimetry);
    return caps;
}
