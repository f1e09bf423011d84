#pragma once

#include <ostream>

#include "orvik/stream_video_format.h"
#include "zarp/client/zarp_format_codes.h"
#include "zarp/cloud/service_info.h"

// What the cloud gateway reads of the streaming library's records: the video
// format of a received stream in co-processor codes, and the cloud service
// type by name.
namespace OrvikCloud {

// Fills format from the library's six codes (reverse maps); the show frame
// rate is the stream's.
void toStreamVideoFormat(StreamVideoFormat& format, const ZARP_video_format& received);

// "ZARPLive", "C2C", "RTMP", "SRT", "none" (255), else "<unknown>".
std::ostream& operator<<(std::ostream& os, ZarpCloud::ORVIK_service_type type);

} // namespace OrvikCloud
