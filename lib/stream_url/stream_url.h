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

// The protocol of a destination; the send pipeline and the codec settings
// follow it.
enum class StreamProtocol : uint32_t {
    None = 0,
    RTMP = 1,
    RTMPS = 2,
    RTSP = 3,
    SRT = 4,
    ZarpCloud = 5,
    ZarpLocal = 6,
    NDI = 7,
};

// The protocol that a URL's prefix names: SRT for "rtmp://srt://" and
// "srt://", RTMP "rtmp://", RTMPS "rtmps://", RTSP "rtsp://"; otherwise (and
// for null) fallback. The prefixes are compared exactly, case included.
StreamProtocol streamUrlScheme(const char* url, StreamProtocol fallback);

// Where the parts of an SRT-style URL lie, as offsets into it; npos for a
// part it lacks. The authority follows the last "://" of the chain of bare
// scheme names at the start ("rtmp://srt://"), so a later "://", as in
// "?streamid=rtmp://x", is data. Then, as GStreamer's URI reading has them:
// the path from the first '/' after the authority, the query after the first
// '?', the fragment from the first '#' (a '#' before any '?' leaves no query).
struct SrtUrlLayout {
    size_t scheme = 0; // where the scheme that names the protocol begins
    size_t authority = 0;
    size_t authorityEnd = 0;
    size_t query = std::string_view::npos; // after its '?'
    size_t queryEnd = std::string_view::npos; // its '#', or the URL's end
};
// STATUS_INVALID_PARAMETER for a URL without "://" or with a separator
// without a scheme name before it.
StatusT locateSrtUrl(std::string_view url, SrtUrlLayout& layout);

// Splits an SRT-style URL "scheme://host[:port][?name=value&...]".
// The scheme output keeps its "://"; of "rtmp://srt://h" it is "srt://".
// The port colon is looked for only in the authority (before the first '?',
// '/' or '#'), so colons inside the query, as in "streamid=%23!::r=x", stay
// there. The query is read as GStreamer's SRT sink reads its URI's: split at
// '&' alone (a ';' is part of the value it stands in), each part's name up to
// its first '=' and its value after it (empty without one; empty parts are
// skipped), both percent-decoded ("pass%70hrase" is the passphrase), the
// query ending at a '#'.
// STATUS_INVALID_PARAMETER for a URL without "://", without a host or with a
// bad port; outputs are cleared first.
StatusT ParseStreamUrl(std::string_view url, std::string& scheme, std::string& host, uint16_t& port,
                       SrtOptions& options);

// Why the SRT sink would read the URL otherwise than ParseStreamUrl, or be
// harmed by it; empty when it reads it the same. The sink reads parameters
// only from the query, takes the last of a repeated name, ignores a name it
// does not know as written (so "PASSPHRASE", "pass%2570hrase", "passphrse"
// or "amp;passphrase" of an "&amp;" set no passphrase at all) and a number it
// cannot read, and fails on a broken %-escape; it hands values on as C
// strings, so a decoded NUL ends a passphrase there. Such URLs are refused,
// never streamed: a parameter in the path or after a '#', a repeated name,
// any name that is not one of the sink's own (percent-decoded once, as the
// sink does), a numeric parameter that is not a plain number, a broken
// escape, a name or value holding a control character once decoded. The reason
// names no value of the URL, nor a name the sink does not know.
std::string srtUrlMismatch(std::string_view url);

// Whether name (percent-decoded) is a parameter GStreamer's SRT sink reads.
bool isSrtSinkParameter(std::string_view name);

// The URI handed to the SRT sink: the URL from its SRT scheme on, without its
// path and fragment, which nobody reads ("rtmp://srt://h:1/p?mode=caller"
// gives "srt://h:1?mode=caller"); the URL as it is when it has no layout.
std::string srtSinkUri(std::string_view url);

// The text with each "%XX" (two hex digits) replaced by that byte; a '%'
// without two hex digits after it stays as it is.
std::string decodePercent(std::string_view text);

// Why GStreamer's RTMP sink could not stream to the URL as the parser reads
// it; empty when it can. The sink reads "rtmp://" or "rtmps://" (in any case),
// a host, then an application and a stream key in the path; anything else it
// refuses, keeps its default location for, and prints whole in its own log:
// "rtmp:/h/app/key", "h:1/live/key", "rtmp:///live/key", a blank or a control
// character anywhere, also once %-decoded. The reason names no part of the
// URL.
std::string rtmpUrlProblem(std::string_view url);

// Splits an RTMP-style URL "scheme://host/application/key" at its last two
// slashes. STATUS_INVALID_PARAMETER for null; STATUS_FAILED when a slash is
// missing (the parts found are still written).
StatusT splitStreamUrl(const char* url, std::string& scheme, std::string& host, std::string& application,
                       std::string& key);
