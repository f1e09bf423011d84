#pragma once

#include <array>
#include <cstdint>

#include "orvik/stream_video_format.h"

// The four words of the co-processor message that tells it the cloud
// production cannot take the stream's video format: the failure type, the
// show's frame rate, interlace/codec/width, and height/pixel format. The
// message has codes of its own for the codec, the pixel format and the frame
// rates above 60, which the helpers of this file keep apart from the caps'
// and the peer IPC's.
std::array<uint32_t, 4> makeStreamVideoFormat(const StreamVideoFormat& format, uint32_t failureType);
