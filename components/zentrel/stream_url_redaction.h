#pragma once

#include <string>

// A streaming destination as it may be logged: an RTMP(S) URL's stream key
// (its last path element, with whatever follows) and the values of the query
// keys "passphrase" and "streamid" replaced by "****".
//   rtmp://h/live/abcd-efgh          -> rtmp://h/live/****
//   srt://h:9000?mode=caller&passphrase=0123456789 -> srt://h:9000?mode=caller&passphrase=****
std::string redactStreamUrl(const std::string& url);
