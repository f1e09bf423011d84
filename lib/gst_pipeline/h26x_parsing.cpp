/*
 * Walks the NAL units of an H.264 or H.265 buffer to find the picture format or size in its first
 * SPS, or to tell whether it holds a key frame. The three public functions pick a codec struct and
 * pass it to shared templates, which step through the buffer with nextUnit. Each call makes its
 * own parser, so no parameter sets carry over between buffers. The only state that outlives a call
 * is the set of log limits the caller passes in, which keep repeated messages from flooding the
 * log.
 */
#include "gst_pipeline/h26x_parsing.h"

#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>

#include "util/log.h"

namespace {

// The buffer format byte for an SPS's chroma format and luma depth.
uint8_t spsBufferFormat(unsigned chromaFormatIdc, unsigned lumaMinus8, unsigned chromaMinus8, LogRateLimit& limit)
{
    LOG_INFO_LIMITED_BY(limit) << "SPS: format=" << chromaFormatIdc << " luma_minus8=" << lumaMinus8
                               << " chroma_minus8=" << chromaMinus8;
    // A luma depth of 10 bits (8 + 2) decides alone, before the chroma format is looked at. The
    // chroma depth only goes to the log.
    if (lumaMinus8 == 2)
        return 35;
    if (lumaMinus8 != 0)
        return 0;
    // In both standards 1 means 4:2:0 and 2 means 4:2:2.
    if (chromaFormatIdc == 1)
        return 19;
    if (chromaFormatIdc == 2)
        return 3;
    // Monochrome and 4:4:4 end here. The 0 is still returned as a found format, not as an error
    // status, so callers have to check for it.
    return 0;
}

// The codec parser libraries in one shape, so that each walk is written once.
struct H264 {
    using Parser = GstH264NalParser;
    using Unit = GstH264NalUnit;
    using Result = GstH264ParserResult;
    static constexpr Result kOk = GST_H264_PARSER_OK;
    // Reported when no start code follows the unit, as for the last one in a buffer. The walks
    // accept it; otherwise that unit would be lost.
    static constexpr Result kNoNalEnd = GST_H264_PARSER_NO_NAL_END;

    static Parser* make() { return gst_h264_nal_parser_new(); }
    static void free(Parser* parser) { gst_h264_nal_parser_free(parser); }
    static Result identify(Parser* parser, const uint8_t* data, guint offset, size_t length, Unit* unit)
    {
        return gst_h264_parser_identify_nalu(parser, data, offset, length, unit);
    }
    static Result parseNal(Parser* parser, Unit* unit) { return gst_h264_parser_parse_nal(parser, unit); }
    static bool isSps(const Unit& unit) { return unit.type == GST_H264_NAL_SPS; }
    static bool parseSpsFormat(Parser* parser, Unit* unit, uint8_t* format, LogRateLimit& limit)
    {
        GstH264SPS sps;
        Result result = gst_h264_parser_parse_sps(parser, unit, &sps);
        if (result != kOk && result != kNoNalEnd)
            return false;
        *format = spsBufferFormat(sps.chroma_format_idc, sps.bit_depth_luma_minus8, sps.bit_depth_chroma_minus8, limit);
        // Releases what the library may have allocated inside the SPS, so it has to follow the
        // last use of its fields.
        gst_h264_sps_clear(&sps);
        return true;
    }
    // Gives the visible size. H.264 codes whole macroblocks, so a 1080-line picture is coded as
    // 1920x1088 and cropped; the crop rectangle gives the 1920x1080 wanted here.
    static bool parseSpsSize(Parser* parser, Unit* unit, PictureSize* size)
    {
        GstH264SPS sps;
        Result result = gst_h264_parser_parse_sps(parser, unit, &sps);
        if (result != kOk && result != kNoNalEnd)
            return false;
        *size = sps.frame_cropping_flag ? PictureSize{unsigned(sps.crop_rect_width), unsigned(sps.crop_rect_height)}
                                        : PictureSize{unsigned(sps.width), unsigned(sps.height)};
        gst_h264_sps_clear(&sps);
        return true;
    }
    static bool isKey(const Unit& unit)
    {
        // Parameter sets count as a key frame sign too, so a buffer that starts with an SPS is
        // accepted without looking for the IDR slice.
        return unit.type == GST_H264_NAL_SLICE_IDR || unit.type == GST_H264_NAL_SPS || unit.type == GST_H264_NAL_PPS;
    }
    // Ordinary slices and SEI are passed over without parsing, since they say nothing about a key
    // frame.
    static bool stepOver(const Unit& unit) { return unit.type == GST_H264_NAL_SLICE || unit.type == GST_H264_NAL_SEI; }
};

struct H265 {
    using Parser = GstH265Parser;
    using Unit = GstH265NalUnit;
    using Result = GstH265ParserResult;
    static constexpr Result kOk = GST_H265_PARSER_OK;
    static constexpr Result kNoNalEnd = GST_H265_PARSER_NO_NAL_END;

    static Parser* make() { return gst_h265_parser_new(); }
    static void free(Parser* parser) { gst_h265_parser_free(parser); }
    static Result identify(Parser* parser, const uint8_t* data, guint offset, size_t length, Unit* unit)
    {
        return gst_h265_parser_identify_nalu(parser, data, offset, length, unit);
    }
    static Result parseNal(Parser* parser, Unit* unit) { return gst_h265_parser_parse_nal(parser, unit); }
    static bool isSps(const Unit& unit) { return unit.type == GST_H265_NAL_SPS; }
    static bool parseSpsFormat(Parser* parser, Unit* unit, uint8_t* format, LogRateLimit& limit)
    {
        GstH265SPS sps;
        // TRUE asks the library to parse the VUI part as well.
        Result result = gst_h265_parser_parse_sps(parser, unit, &sps, TRUE);
        if (result != kOk && result != kNoNalEnd)
            return false;
        *format = spsBufferFormat(sps.chroma_format_idc, sps.bit_depth_luma_minus8, sps.bit_depth_chroma_minus8, limit);
        return true;
    }
    // Same rule as for H.264, with the conformance window in the role of the cropping rectangle.
    static bool parseSpsSize(Parser* parser, Unit* unit, PictureSize* size)
    {
        GstH265SPS sps;
        Result result = gst_h265_parser_parse_sps(parser, unit, &sps, TRUE);
        if (result != kOk && result != kNoNalEnd)
            return false;
        *size = sps.conformance_window_flag ? PictureSize{unsigned(sps.crop_rect_width), unsigned(sps.crop_rect_height)}
                                            : PictureSize{unsigned(sps.width), unsigned(sps.height)};
        return true;
    }
    static bool isKey(const Unit& unit)
    {
        // CRA pictures count as key frames as well as IDR, and the VPS joins the SPS and PPS as a
        // sign of one.
        switch (unit.type) {
        case GST_H265_NAL_SLICE_IDR_W_RADL:
        case GST_H265_NAL_SLICE_IDR_N_LP:
        case GST_H265_NAL_SLICE_CRA_NUT:
        case GST_H265_NAL_VPS:
        case GST_H265_NAL_SPS:
        case GST_H265_NAL_PPS:
            return true;
        default:
            return false;
        }
    }
    // The slice types below the key types (BLA pictures included) and SEI.
    static bool stepOver(const Unit& unit)
    {
        // IDR is 19 and 20 and CRA is 21, so 18 is the last type below them. A BLA picture (16 to
        // 18) is therefore not a key by itself; only a parameter set in the same buffer makes it
        // count.
        return unit.type <= 18 || unit.type == GST_H265_NAL_PREFIX_SEI || unit.type == GST_H265_NAL_SUFFIX_SEI;
    }
};

// Owns a parser of the codec for one call.
template <typename Codec>
struct ParserRef {
    typename Codec::Parser* parser = Codec::make();
    ~ParserRef()
    {
        if (parser)
            Codec::free(parser);
    }
    ParserRef() = default;
    // A copy would free the same parser twice.
    ParserRef(const ParserRef&) = delete;
    ParserRef& operator=(const ParserRef&) = delete;
};

// Identifies the unit at offset; false ends the walk. The next walk step
// continues from the end of the unit.
template <typename Codec>
bool nextUnit(typename Codec::Parser* parser, const uint8_t* data, size_t length, guint& offset,
              typename Codec::Unit& unit)
{
    // A null or empty buffer ends the walk at once, and so does an offset that has reached the
    // end.
    if (!data || length == 0 || offset >= length)
        return false;
    typename Codec::Result result = Codec::identify(parser, data, offset, length, &unit);
    if (result != Codec::kOk && result != Codec::kNoNalEnd)
        return false;
    // unit.offset points behind the start code. With a 4-byte start code at 0 and a unit of 10
    // bytes, the next search begins at 4 + 10 = 14.
    offset = unit.offset + unit.size;
    return true;
}

// What `read` (parser, unit, value out) takes from the first SPS of the
// buffer.
template <typename Codec, typename Value, typename Read>
std::variant<Value, StatusT> findSps(const uint8_t* data, size_t length, H26xParseLogLimits& limits, Read read)
{
    ParserRef<Codec> ref;
    if (!ref.parser)
        return STATUS_NOT_ENOUGH_SPACE;
    typename Codec::Unit unit{};
    guint offset = 0;
    while (nextUnit<Codec>(ref.parser, data, length, offset, unit)) {
        if (Codec::isSps(unit)) {
            Value value{};
            // `read` returning true counts as found, whatever the value is.
            if (read(ref.parser, &unit, &value))
                return value;
            LOG_ERROR_LIMITED_BY(limits.brokenSps) << "Failed to parse SPS";
            // A broken SPS ends the search: later ones are not tried, and the caller gets
            // STATUS_NOT_FOUND.
            break;
        }
        // Units before the SPS are parsed so that the parser can keep parameter sets among them,
        // such as the H.265 VPS. A unit that does not parse ends the search as not found.
        if (Codec::parseNal(ref.parser, &unit) != Codec::kOk)
            break;
    }
    return STATUS_NOT_FOUND;
}

template <typename Codec>
SpsFormatResult findSpsFormat(const uint8_t* data, size_t length, H26xParseLogLimits& limits)
{
    // The lambda binds the log limit, which parseSpsFormat needs beyond the three arguments
    // findSps passes to `read`.
    return findSps<Codec, uint8_t>(
        data, length, limits, [&limits](typename Codec::Parser* parser, typename Codec::Unit* unit, uint8_t* format) {
            return Codec::parseSpsFormat(parser, unit, format, limits.spsFormat);
        });
}

// Returns STATUS_OK at the first key unit, STATUS_NOT_FOUND when the units run out and
// STATUS_FAILED when one cannot be parsed. A buffer with only an SEI and a non-IDR slice gives
// STATUS_NOT_FOUND.
template <typename Codec>
StatusT findKeyFrame(const uint8_t* data, size_t length, H26xParseLogLimits& limits)
{
    ParserRef<Codec> ref;
    if (!ref.parser)
        return STATUS_NOT_ENOUGH_SPACE;
    typename Codec::Unit unit{};
    guint offset = 0;
    bool first = true;
    while (true) {
        if (!nextUnit<Codec>(ref.parser, data, length, offset, unit)) {
            // Running out of units after at least one was read is normal; only a buffer without a
            // single readable unit is logged.
            if (first)
                LOG_ERROR_LIMITED_BY(limits.noUnits) << "Didn't find _any_ NALs in buffer of size=" << length;
            return STATUS_NOT_FOUND;
        }
        first = false;
        // Tested before anything is parsed, so a key unit counts by its type alone, even if its
        // content is damaged.
        if (Codec::isKey(unit))
            return STATUS_OK;
        if (Codec::stepOver(unit))
            continue;
        if (Codec::parseNal(ref.parser, &unit) != Codec::kOk) {
            LOG_INFO_LIMITED_BY(limits.brokenUnit) << "NAL parsing error, skipping rest of buffer";
            return STATUS_FAILED;
        }
    }
}

} // namespace

SpsFormatResult findSpsBufferFormat(const uint8_t* data, size_t length, CodecConfig::Codec codec,
                                    H26xParseLogLimits& limits)
{
    switch (codec) {
    case CodecConfig::Codec::H264:
        return findSpsFormat<H264>(data, length, limits);
    case CodecConfig::Codec::H265:
        return findSpsFormat<H265>(data, length, limits);
    }
    // Reached only by a codec value that is neither of the two enumerators handled above.
    return STATUS_INVALID_PARAMETER;
}

SpsSizeResult findSpsPictureSize(const uint8_t* data, size_t length, CodecConfig::Codec codec,
                                 H26xParseLogLimits& limits)
{
    switch (codec) {
    case CodecConfig::Codec::H264:
        // The size reader logs nothing itself, so the static function fits `read` without a
        // lambda.
        return findSps<H264, PictureSize>(data, length, limits, &H264::parseSpsSize);
    case CodecConfig::Codec::H265:
        return findSps<H265, PictureSize>(data, length, limits, &H265::parseSpsSize);
    }
    return STATUS_INVALID_PARAMETER;
}

StatusT checkKeyFrame(const uint8_t* data, size_t length, CodecConfig::Codec codec, H26xParseLogLimits& limits)
{
    switch (codec) {
    case CodecConfig::Codec::H264:
        return findKeyFrame<H264>(data, length, limits);
    case CodecConfig::Codec::H265:
        return findKeyFrame<H265>(data, length, limits);
    }
    // An unknown codec counts as "no key frame" here, unlike the SPS searches, which report an
    // invalid parameter.
    return STATUS_NOT_FOUND;
}
