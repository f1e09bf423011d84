/*
 * Maps numeric format codes to fixed names and joins them into one line of key=value pairs. Each
 * name function returns a string literal, so nothing has to be freed and the pointers stay valid.
 * A code without a name gives the text "NULL" and not a null pointer, which must not be streamed
 * as a C string. The video text calls these helpers, while the audio text chooses its names
 * inline.
 */
#include "orvik/zarp_format_texts.h"

#include <sstream>

namespace OrvikCloud {

namespace {

const char* codecName(uint32_t v)
{
    switch (v) {
    case 0:
        return "Vid_Codec::v_h264";
    case 1:
        return "Vid_Codec::v_hevc";
    case 255:
        return "Vid_Codec::v_unknown_vid_codec";
    default:
        return "NULL";
    }
}

// The code is the index into the table, so the codes fix the order of the names, and the bound has
// to grow with the table.
const char* colourSpaceName(uint32_t v)
{
    static const char* names[] = {"Vid_ColourSpace::cs_420", "Vid_ColourSpace::cs_422", "Vid_ColourSpace::cs_444",
                                  "Vid_ColourSpace::cs_4444"};
    if (v < 4)
        return names[v];
    return v == 255 ? "Vid_ColourSpace::cs_unknown" : "NULL";
}

const char* bitDepthName(uint32_t v)
{
    if (v == 0)
        return "Vid_BitDepth::bd_8bit";
    if (v == 1)
        return "Vid_BitDepth::bd_10bit";
    return v == 255 ? "Vid_BitDepth::bd_unknown" : "NULL";
}

// The codes do not follow the rates: 7 is 60 and 8 is 47.95, so the names cannot be sorted.
const char* frameRateName(uint32_t v)
{
    static const char* names[] = {"Vid_FrameRate::v_fps23_976", "Vid_FrameRate::v_fps24", "Vid_FrameRate::v_fps25",
                                  "Vid_FrameRate::v_fps29_97",  "Vid_FrameRate::v_fps30", "Vid_FrameRate::v_fps50",
                                  "Vid_FrameRate::v_fps59_94",  "Vid_FrameRate::v_fps60", "Vid_FrameRate::v_fps47_95",
                                  "Vid_FrameRate::v_fps48"};
    if (v < 10)
        return names[v];
    return v == 255 ? "Vid_FrameRate::v_fps_other" : "NULL";
}

const char* frameSizeName(uint32_t v)
{
    static const char* names[] = {"Vid_FrameSize::v_size_540", "Vid_FrameSize::v_size_720",
                                  "Vid_FrameSize::v_size_1080", "Vid_FrameSize::v_size_2160"};
    if (v < 4)
        return names[v];
    return v == 255 ? "Vid_FrameSize::v_size_unknown" : "NULL";
}

const char* scanName(uint32_t v)
{
    static const char* names[] = {"Vid_Scan::v_progressive", "Vid_Scan::v_interlaced_topFieldFirst_serialCombined",
                                  "Vid_Scan::v_interlaced_topFieldFirst_serialSuccessive"};
    // Code 3 is past this table, though it has a name as a frame size and a colour space.
    if (v < 3)
        return names[v];
    return v == 255 ? "Vid_Scan::v_scan_unknown" : "NULL";
}

} // namespace

std::string videoFormatText(const ZARP_video_format& f)
{
    std::ostringstream out;
    out << "VidCodec=" << codecName(f.codec) << " ChromaSubs=" << colourSpaceName(f.colourSpace)
        << " BitDepth=" << bitDepthName(f.bitDepth) << " FrameRate=" << frameRateName(f.frameRate)
        << " FrameSize=" << frameSizeName(f.frameSize) << " VideoScan=" << scanName(f.scan);
    return out.str();
}

// Codes 1 and 0 with 2 channels give "sampleRate=Au_SampleRate::a_hz44100
// encodingFormat=Au_EncodingFormat::a_aac audioChannelCount=2"; the channel count is no code and
// is printed as a number.
std::string audioFormatText(uint32_t sampleRate, uint32_t encodingFormat, uint32_t channels)
{
    std::ostringstream out;
    out << "sampleRate="
        << (sampleRate == 0         ? "Au_SampleRate::a_hz48000"
                : sampleRate == 1   ? "Au_SampleRate::a_hz44100"
                : sampleRate == 255 ? "Au_SampleRate::a_other_au_sample_rate"
                                    : "NULL")
        << " encodingFormat="
        << (encodingFormat == 0         ? "Au_EncodingFormat::a_aac"
                : encodingFormat == 255 ? "Au_EncodingFormat::a_other_au_format"
                                        : "NULL")
        << " audioChannelCount=" << channels;
    return out.str();
}

} // namespace OrvikCloud
