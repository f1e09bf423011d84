/*
 * Decides which video and audio inputs a show takes, translating between the co-processor's codes
 * and the library's values. A candidate built from a buffer-format word is matched against the
 * show's entries, which hold the input in library values but the output rate as a co-processor
 * code. For a refusal, formatMismatch compares with the frame rate in the show format it is given,
 * so a rate written by nameTakenInputRate counts only if that ran first. The functions keep no
 * state between calls.
 */
#include "orvik/zarp_show_formats.h"

#include <utility>

#include "orvik/video_format_maps.h"

namespace OrvikCloud {

bool ZarpShowFormat::operator==(const ZarpShowFormat& o) const
{
    return sameVideoFormat(video, o.video) && outputFrameRate == o.outputFrameRate && sampleRate == o.sampleRate
        && encodingFormat == o.encodingFormat && channelCount == o.channelCount;
}

ZARP_video_format unsetZarpVideoFormat()
{
    return ZARP_video_format{kZarpUnset, kZarpUnset, kZarpUnset, kZarpUnset, kZarpUnset, kZarpUnset};
}

bool isComplete(const ZARP_video_format& f)
{
    return f.codec != kZarpUnset && f.colourSpace != kZarpUnset && f.bitDepth != kZarpUnset && f.frameRate != kZarpUnset
        && f.frameSize != kZarpUnset && f.scan != kZarpUnset;
}

bool sameVideoFormat(const ZARP_video_format& a, const ZARP_video_format& b)
{
    return a.codec == b.codec && a.colourSpace == b.colourSpace && a.bitDepth == b.bitDepth
        && a.frameRate == b.frameRate && a.frameSize == b.frameSize && a.scan == b.scan;
}

// Each field is cut out of the word and then translated: (138480 << 8) | (2 << 3) gives resolution
// 138480 and packing 2, which become frame size 2 and colour space 0. A code the library has no
// value for comes out as 255, so isComplete then rejects the candidate.
ZARP_video_format candidateVideoFormat(uint32_t bufferFormat, uint32_t codec, uint32_t rate)
{
    ZARP_video_format candidate;
    candidate.codec = static_cast<uint32_t>(toZarpCodec(static_cast<int>(codec)));
    candidate.frameRate = static_cast<uint32_t>(toZarpFrameRate(static_cast<int>(rate)));
    candidate.frameSize = static_cast<uint32_t>(toZarpFrameSize((bufferFormat >> 8) & 0x7ffff));
    candidate.bitDepth = static_cast<uint32_t>(toZarpPixelDepth((bufferFormat >> 5) & 0x3));
    // Bit 30 lies above the 19 resolution bits, so an interlaced word does not disturb the frame
    // size.
    candidate.scan = static_cast<uint32_t>(toZarpScan((bufferFormat >> 30) & 0x1));
    // Mode 6 overrides the packing bits, whatever they hold, and is passed on as packing 4.
    candidate.colourSpace = static_cast<uint32_t>(
        toZarpColourSpace((bufferFormat & 0x7) == 6 ? 4 : (bufferFormat >> 3) & 0x3));
    return candidate;
}

// The order matters: 25 in for 50 out is a pair, 50 in for 25 out is not. Equal rates are not
// listed, so callers that accept them must compare first, as showTakesInput does.
bool ratePairs(uint32_t input, uint32_t output)
{
    // (25, 50), (29.97, 59.94), (60, 59.94), (30, 60), (23.976, 47.95), (24, 48)
    static const std::pair<uint32_t, uint32_t> pairs[] = {{2, 5}, {3, 6}, {7, 6}, {4, 7}, {0, 8}, {1, 9}};
    for (const auto& pair : pairs) {
        if (pair.first == input && pair.second == output)
            return true;
    }
    return false;
}

// The show's fields are co-processor codes, so each is translated before it is compared. The bits
// add up: a candidate wrong in rate and codec gives 0x05, and 0 means no difference.
unsigned formatMismatch(const ZARP_video_format& candidate, const StreamVideoFormat& show)
{
    unsigned mask = 0;
    // The refusal names an input rate the show takes: the candidate must
    // switch to exactly that rate.
    if (static_cast<int>(candidate.frameRate) != toZarpFrameRate(static_cast<int>(show.frameRate)))
        mask |= 0x01;
    if (static_cast<int>(candidate.frameSize) != toZarpFrameSize(show.resolution))
        mask |= 0x02;
    if (static_cast<int>(candidate.codec) != toZarpCodec(static_cast<int>(show.codec)))
        mask |= 0x04;
    if (static_cast<int>(candidate.bitDepth) != toZarpPixelDepth(show.pixelDepth))
        mask |= 0x08;
    if (static_cast<int>(candidate.scan) != toZarpScan(show.interlace))
        mask |= 0x10;
    if (static_cast<int>(candidate.colourSpace) != toZarpColourSpace(show.pixelPacking))
        mask |= 0x20;
    return mask;
}

// The fractional rates are kept as exact quotients over 1001 instead of rounded decimals.
double framesPerSecond(uint32_t zarpFrameRate)
{
    switch (zarpFrameRate) {
    case 0:
        return 24000.0 / 1001;
    case 1:
        return 24;
    case 2:
        return 25;
    case 3:
        return 30000.0 / 1001;
    case 4:
        return 30;
    case 5:
        return 50;
    case 6:
        return 60000.0 / 1001;
    case 7:
        return 60;
    case 8:
        return 48000.0 / 1001;
    case 9:
        return 48;
    default:
        return 60;
    }
}

// Halves once, not down to a limit: 240 (9) becomes 120 (7), which is still above 30. The codes do
// not run in order of rate, so the result has to be looked up rather than calculated.
uint32_t halvedFrameRate(uint32_t code)
{
    switch (code) {
    case 3: // 48
        return 0;
    case 12: // 47.95
        return 10;
    case 4: // 50
        return 1;
    case 5: // 60
        return 2;
    case 13: // 59.94
        return 11;
    case 6: // 100
        return 4;
    case 7: // 120
        return 5;
    case 14: // 119.88
        return 13;
    case 8: // 200
        return 6;
    case 9: // 240
        return 7;
    case 15: // 239.76
        return 14;
    default:
        return code;
    }
}

bool showTakesInput(const ZarpCloud::ShowVideoFormat& input, const ZarpCloud::ShowVideoFormat& output)
{
    // The codec is left out on purpose of the rule: an H.265 input passes for an H.264 output
    // here, and showTakesVideo settles the codec later.
    if (input.colourSpace != output.colourSpace || input.bitDepth != output.bitDepth
        || input.frameSize != output.frameSize || input.scan != output.scan)
        return false;
    return input.frameRate == output.frameRate || ratePairs(input.frameRate, output.frameRate);
}

ZarpShowFormat showFormatOf(const ZarpCloud::ShowVideoFormat& input, const ZarpCloud::ShowAudioFormat& audio,
                            const ZarpCloud::ShowVideoFormat& output)
{
    ZarpShowFormat f;
    // Filled by position with six values of one type, so a swapped pair would compile unnoticed.
    f.video = ZARP_video_format{input.codec,     input.colourSpace, input.bitDepth,
                                input.frameRate, input.frameSize,   input.scan};
    f.outputFrameRate = static_cast<uint32_t>(fromZarpFrameRate(static_cast<int>(output.frameRate)));
    f.sampleRate = audio.sampleRate;
    f.encodingFormat = audio.encodingFormat;
    f.channelCount = audio.audioChannelCount;
    return f;
}

bool showTakesVideo(const std::vector<ZarpShowFormat>& formats, bool hevcAllowed, const ZARP_video_format& candidate)
{
    if (formats.empty())
        return false;
    // 0 is H.264 and 1 is H.265; an unset codec (255) ends here.
    if (candidate.codec != 0 && candidate.codec != 1)
        return false;
    if (candidate.codec == 1 && !hevcAllowed)
        return false;
    // The entry's own codec is not compared, so an H.264 candidate can match an H.265 entry. Rates
    // must be equal, because paired input rates need entries of their own.
    for (const ZarpShowFormat& f : formats) {
        const ZARP_video_format& v = f.video;
        if (v.frameRate == candidate.frameRate && v.frameSize == candidate.frameSize && v.bitDepth == candidate.bitDepth
            && v.scan == candidate.scan && v.colourSpace == candidate.colourSpace)
            return true;
    }
    return false;
}

bool showTakesAudio(const std::vector<ZarpShowFormat>& formats, uint32_t rate, uint32_t format, unsigned channels)
{
    for (const ZarpShowFormat& f : formats) {
        if (f.sampleRate == rate && f.encodingFormat == format && f.channelCount >= channels)
            return true;
    }
    return false;
}

bool showVideoFormatOf(const std::vector<ZarpShowFormat>& formats, bool hevcAllowed, bool monitorShow,
                       StreamVideoFormat& out)
{
    if (formats.empty())
        return false;
    const ZarpShowFormat& last = formats.back();
    const ZARP_video_format& e = last.video;
    // Code 2 is H.265; while it is allowed it replaces the entry's own codec.
    out.codec = hevcAllowed ? 2 : static_cast<uint32_t>(fromZarpCodec(static_cast<int>(e.codec)));
    out.resolution = static_cast<uint32_t>(fromZarpFrameSize(static_cast<int>(e.frameSize)));
    out.pixelDepth = static_cast<uint8_t>(fromZarpPixelDepth(static_cast<int>(e.bitDepth)));
    out.interlace = static_cast<uint8_t>(fromZarpScan(static_cast<int>(e.scan)));
    out.pixelPacking = static_cast<uint8_t>(fromZarpColourSpace(static_cast<int>(e.colourSpace)));
    // Both rates come from the output, not from the entry's input: an entry of 25 for 50 gives
    // code 4 twice. With a monitor show, 59.94 (13) becomes 11 in frameRate while showFrameRate
    // stays 13.
    out.frameRate = last.outputFrameRate;
    out.showFrameRate = last.outputFrameRate;
    if (monitorShow)
        out.frameRate = halvedFrameRate(out.frameRate);
    return true;
}

StreamVideoFormat directReceiveVideoFormat()
{
    // 50 fps, 1920x1080, H.264, 8 bit, progressive, 4:2:0; the show's rate
    // is the same.
    return StreamVideoFormat{4, 138480, 1, 0, 0, 2, 4};
}

void nameTakenInputRate(const std::vector<ZarpShowFormat>& formats, const ZARP_video_format& candidate,
                        StreamVideoFormat& show)
{
    if (formats.empty())
        return;
    const ZarpShowFormat* entry = &formats.back();
    // Starts from the last entry and moves to one with the candidate's rate. With entries at 25,
    // 50 and 47.95, a candidate at 50 names code 4, and one at 60 falls back to 47.95, code 12.
    for (const ZarpShowFormat& format : formats) {
        if (format.video.frameRate == candidate.frameRate)
            entry = &format;
    }
    const int code = fromZarpFrameRate(static_cast<int>(entry->video.frameRate));
    // 255 means the rate has no co-processor code; the caller's frame rate is then left as it was.
    if (code != 255)
        show.frameRate = static_cast<uint32_t>(code);
}

} // namespace OrvikCloud
