#pragma once

#include <cstdint>
#include <vector>

#include "orvik/stream_video_format.h"
#include "zarp/client/zarp_format_codes.h"
#include "zarp/cloud/show_info.h"

// The ZARP part's format checks, free of the library session: the transmit
// candidate made from the co-processor's codes, the show's list of input
// formats it takes, and what a refused candidate is told to change. The
// part holds the list and the HEVC flag under its own lock and passes them
// in.
namespace OrvikCloud {

// Each of the library's format values when unset.
constexpr uint32_t kZarpUnset = 255;

// A show format entry: the input format the show takes in the library's
// values, the show's output frame rate as a co-processor code, and the
// show's audio.
struct ZarpShowFormat {
    ZARP_video_format video;
    uint32_t outputFrameRate;
    uint32_t sampleRate;
    uint32_t encodingFormat;
    uint32_t channelCount;
    bool operator==(const ZarpShowFormat& o) const;
};

ZARP_video_format unsetZarpVideoFormat();
// None of the six values is unset.
bool isComplete(const ZARP_video_format& format);
bool sameVideoFormat(const ZARP_video_format& a, const ZARP_video_format& b);

// The candidate for a video configuration: the co-processor's buffer-format
// word (resolution word in bits 8-26, bit depth in bits 5-6, chroma packing
// in bits 3-4 or mode 6 in bits 0-2 for 4:4:4:4, interlace in bit 30), its
// codec and its frame-rate code, in the library's values.
ZARP_video_format candidateVideoFormat(uint32_t bufferFormat, uint32_t codec, uint32_t rate);

// The show rate pairs: (input, output) library rates a show takes besides
// equal ones.
bool ratePairs(uint32_t input, uint32_t output);
// The fail-type mask of a refused candidate against the show's format: 0x01
// frame rate, 0x02 frame size, 0x04 codec, 0x08 bit depth, 0x10 scan, 0x20
// colour space.
unsigned formatMismatch(const ZARP_video_format& candidate, const StreamVideoFormat& show);
// The library's frame rate as frames per second (60 for unknown).
double framesPerSecond(uint32_t zarpFrameRate);
// A co-processor frame-rate code above 30 fps halved, for a monitor show;
// other codes unchanged.
uint32_t halvedFrameRate(uint32_t code);

// Whether the show takes an input format for its output: equal colour
// space, bit depth, frame size and scan, and an equal or paired rate.
bool showTakesInput(const ZarpCloud::ShowVideoFormat& input, const ZarpCloud::ShowVideoFormat& output);
// The entry of a taken input format.
ZarpShowFormat showFormatOf(const ZarpCloud::ShowVideoFormat& input, const ZarpCloud::ShowAudioFormat& audio,
                            const ZarpCloud::ShowVideoFormat& output);

// Whether the list takes the candidate: H.264, or H.265 while HEVC is
// allowed, with an entry of equal rate, size, depth, scan and colour space.
bool showTakesVideo(const std::vector<ZarpShowFormat>& formats, bool hevcAllowed, const ZARP_video_format& candidate);
// Whether an entry has the rate and encoding and at least the channels.
bool showTakesAudio(const std::vector<ZarpShowFormat>& formats, uint32_t rate, uint32_t format, unsigned channels);

// The video format the pipelines use for the show, from the list's last
// entry; false for an empty list. A monitor show halves frameRate, never
// showFrameRate.
bool showVideoFormatOf(const std::vector<ZarpShowFormat>& formats, bool hevcAllowed, bool monitorShow,
                       StreamVideoFormat& out);
// The fixed format of direct receive: 1080p50 H.264 4:2:0 8 bit.
StreamVideoFormat directReceiveVideoFormat();
// Names in a refusal's show format an input rate the list takes: the
// candidate's own when an entry takes it, else the last entry's.
void nameTakenInputRate(const std::vector<ZarpShowFormat>& formats, const ZARP_video_format& candidate,
                        StreamVideoFormat& show);

} // namespace OrvikCloud
