#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include "util/status.h"

// The text-level parsers of a streaming destination URL. They know nothing of
// targets or pipelines; StreamUrlParser builds on them.

// The query parameters of an SRT URL, in URL order.
using SrtOptions = std::list<std::pair<std::string, std::string>>;

// The protocol that a URL's prefix names: 4 for "rtmp://srt://" and "srt://",
// 1 "rtmp://", 2 "rtmps://", 3 "rtsp://"; otherwise (and for null) fallback.
// The prefixes are compared exactly, case included.
int streamUrlScheme(const char* url, int fallback);

// Splits an SRT-style URL "scheme://host[:port][?name=value&...]".
// The scheme output keeps its "://"; of "rtmp://srt://h" it is "srt://".
// The authority follows the last "://" of the chain of bare scheme names at
// the start ("rtmp://srt://"); a later "://", as in "?streamid=rtmp://x", is
// data. The port colon is looked for only in the authority (before the first
// '?' or '/'), so colons inside the query, as in "streamid=#!::r=x", stay
// there. Query values run to the next '&' and are cut only before a blank.
// Query names are percent-decoded, as GStreamer's SRT element decodes them
// before it matches them ("pass%70hrase" sets the passphrase); values are
// kept as written. GStreamer splits the query at '&' alone: a ';' is part of
// the value it stands in.
// STATUS_INVALID_PARAMETER for a URL without "://", without a host or with a
// bad port; outputs are cleared first.
StatusT ParseStreamUrl(std::string_view url, std::string& scheme, std::string& host, uint16_t& port,
                       SrtOptions& options);

// The text with each "%XX" (two hex digits) replaced by that byte; a '%'
// without two hex digits after it stays as it is.
std::string decodePercent(std::string_view text);

// Splits an RTMP-style URL "scheme://host/application/key" at its last two
// slashes. STATUS_INVALID_PARAMETER for null; STATUS_FAILED when a slash is
// missing (the parts found are still written).
StatusT splitStreamUrl(const char* url, std::string& scheme, std::string& host, std::string& application,
                       std::string& key);
