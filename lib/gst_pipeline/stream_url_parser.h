#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "stream_url/stream_url.h"

// The named destinations that the co-processor and the options can choose.
enum class StreamingTarget : uint32_t {
    None = 0,
    CustomURL = 1,
    LocalRTMP = 2,
    LocalRTMPS = 3,
    LocalRTSP = 4,
    Facebook = 5,
    YouTube = 6,
    Twitch = 7,
    Orvik = 8,
    OrvikLocal = 9,
    Twitter = 10,
    TxNDI = 11,
    TxSRT = 12,
};

// The parsed destination of a send pipeline. A plain value: copied and
// compared by content.
class StreamUrlParser {
public:
    // The longest server address that setIp keeps.
    static constexpr size_t kMaxServerIpLength = 128;

    // Parses a URL given by the user or the co-processor; the outcome is
    // mValid. Every field but the server address starts afresh.
    void parse(const char* url);
    // Builds the destination of a named target from its built-in endpoint.
    // protocol 0 keeps the target's own; a null or empty key keeps mKey.
    bool setDefaultTarget(unsigned target, int protocol, const char* key);
    // mUrl from the scheme's prefix, host, application, key and suffix.
    void buildUrl();
    // Keeps at most kMaxServerIpLength characters; an address with a blank
    // is refused (cleared, with a warning), as is null.
    void setIp(const char* ip);

    bool mValid = false;
    StreamingTarget mTarget = StreamingTarget::None;
    StreamProtocol mScheme = StreamProtocol::None;
    std::string mUrl;
    // RTMP forms keep ":port" in the host.
    std::string mHost;
    uint16_t mPort = 0;
    std::string mApplication;
    std::string mKey;
    std::string mUrlSuffix;
    // Given to the RTMP sink as application instead of mApplication when set.
    std::string mApplicationOverride;
    SrtOptions mSrtOptions;
    std::string mServerIp;
};

// Equal destinations: the valid flag, the target, the full URL and the SRT
// options do not count.
bool compareStreamUrl(const StreamUrlParser& a, const StreamUrlParser& b);

// The target's name; nothing for a value without one.
std::ostream& operator<<(std::ostream& os, StreamingTarget target);
// The destination as zentrel's option texts:
// "--ip-server=<address> --stream-target=<name>" (the first only when set).
std::ostream& operator<<(std::ostream& os, const StreamUrlParser& url);
