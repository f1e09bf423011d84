#pragma once

#include <optional>
#include <string>

#include "gst_pipeline/stream_url_parser.h"

// The default stream keys of the named services are a setting, not part of
// the program: a root-only file of KEY='value' lines (YOUTUBE, FACEBOOK,
// TWITCH). The installed file holds the device's defaults.
constexpr const char* kDefaultStreamKeysPath = "/etc/default/zentrel_stream_keys";

// The default key of YouTube, Facebook or Twitch; none for every other
// target, and none when the file is missing, unreadable or not root-only
// (owned by root or this user, no access for group or others; logged).
std::optional<std::string> defaultStreamKey(StreamingTarget target, const char* path = kDefaultStreamKeysPath);
