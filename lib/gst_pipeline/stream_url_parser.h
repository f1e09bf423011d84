#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The parsed destination of a send pipeline. It is made whole, by parsing a
// URL or from a named target, and never changes afterwards: the full URL and
// its parts always agree, and a URL that does not parse makes no
// destination at all, so none can be used unchecked. A plain value: copied
// and compared by content.
//
//   const std::optional<StreamUrlParser> parsed = StreamUrlParser::parse(text);
//   if (!parsed)
//       return refuse();                        // no destination to use
//   config.mStreamUrl = std::make_unique<StreamUrlParser>(parsed->setIp(ip));
class StreamUrlParser {
public:
    // The longest server address that setIp keeps.
    static constexpr size_t kMaxServerIpLength = 128;

    // The destination of a URL given by the user or the co-processor; none
    // for a URL that names no destination (an RTMP form without an
    // application and a key, an SRT form without a host or with a bad port,
    // null). An RTSP URL is taken whole.
    static std::optional<StreamUrlParser> parse(const char* url);
    // The destination of a named target from its built-in endpoint, made
    // over earlier (none: an empty one): protocol 0 takes the target's own;
    // a null or empty key keeps earlier's key, and the targets without an
    // application of their own (the cloud's, an unknown one) keep its
    // application; what the endpoint does not set stays as earlier had it.
    static StreamUrlParser setDefaultTarget(unsigned target, int protocol, const char* key,
                                            const StreamUrlParser* earlier = nullptr);
    // This destination with the server address: at most
    // kMaxServerIpLength characters of ip; one with a blank or a control
    // character is refused (none is kept, with a warning), as is null.
    StreamUrlParser setIp(const char* ip) const;

    const StreamingTarget mTarget;
    const StreamProtocol mScheme;
    // What the sink is given: the URL as parsed, or as built from the parts.
    const std::string mUrl;
    // RTMP forms keep ":port" in the host.
    const std::string mHost;
    const uint16_t mPort;
    const std::string mApplication;
    const std::string mKey;
    // Given to the RTMP sink as application instead of mApplication when set.
    const std::string mApplicationOverride;
    const SrtOptions mSrtOptions;
    const std::string mServerIp;

private:
    // The fields while a destination is being made.
    struct Parts {
        StreamingTarget target = StreamingTarget::None;
        StreamProtocol scheme = StreamProtocol::None;
        std::string url;
        std::string host;
        uint16_t port = 0;
        std::string application;
        std::string key;
        std::string applicationOverride;
        SrtOptions srtOptions;
        std::string serverIp;
    };

    explicit StreamUrlParser(Parts parts);
    Parts parts() const;
    // The URL from the scheme's prefix, host, application and key.
    static std::string buildUrl(const Parts& parts);
};

// Equal destinations: the target, the full URL and the SRT options do not
// count.
bool compareStreamUrl(const StreamUrlParser& a, const StreamUrlParser& b);

// The target's name; nothing for a value without one.
std::ostream& operator<<(std::ostream& os, StreamingTarget target);
// The destination as zentrel's option texts:
// "--ip-server=<address> --stream-target=<name>" (the first only when set).
std::ostream& operator<<(std::ostream& os, const StreamUrlParser& url);
