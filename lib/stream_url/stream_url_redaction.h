#pragma once

#include <string>

// Streaming destinations and their secrets as they may be logged. The
// redaction reads a URL as the stream URL parser does: a scheme other than
// "srt://" or "rtmp://srt://" (compared exactly) is an RTMP form, whatever its
// case, and goes to a sink that reads the key out of the path itself.
//
// RTMP forms: a password in the authority ("user:pw@") and everything after
// the first path element (the application) are replaced by "****", and so is
// a query or fragment that comes before a second path element:
//   rtmp://h/live/abcd-efgh          -> rtmp://h/live/****
//   RTMP://u:pw@h:1935/live/k/?x=/y  -> RTMP://u:****@h:1935/live/****
//   rtmp://h/live?key=abcd           -> rtmp://h/live?****
// A form without "://" (the parser takes "rtmp:/h/app/KEY" and "h:1/live/KEY"
// as RTMP too) shows only what comes before its first slash: "rtmp:/****",
// "h:1/****".
// SRT forms: the authority's password and every query value are replaced by
// "****", but for the values of "mode" and "latency" (names percent-decoded,
// as GStreamer's SRT element reads them) when they are plain words; a part
// without a value is hidden whole, and a part ends at '&' or ';'; the path and
// the fragment, which the sink does not read, are hidden:
//   srt://h:9000?mode=caller&passphrase=0123456789 -> srt://h:9000?mode=caller&passphrase=****
//   srt://h:9000?mode=caller;pass%70hrase=012345   -> srt://h:9000?mode=caller;pass%70hrase=****
std::string redactStreamUrl(const std::string& url);

// A secret for a log line: "****" whatever it is (neither its first
// characters nor its length are shown); nothing for an empty one.
std::string maskSecret(const std::string& secret);

// The URL redacted as above, with every remaining occurrence of the key
// (when one is given) replaced by "****".
std::string maskUrlKey(const std::string& url, const std::string& key);
