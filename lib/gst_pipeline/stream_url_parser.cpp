/*
 * Turns a URL or a target number into an unchangeable StreamUrlParser value. Both ways, and setIp,
 * fill a mutable Parts record first and hand it to the private constructor at the end, so a
 * half-filled destination never gets out. parse fills it with the text parsers, choosing one by
 * the URL's prefix; setDefaultTarget lays a built-in endpoint over an earlier destination's parts
 * and builds the URL last. The comparison and the stream output only read the finished fields.
 */
#include "gst_pipeline/stream_url_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "util/log.h"

namespace {

// The built-in endpoint of a named target.
struct TargetEndpoint {
    const char* application; // null: leave the application as it is
    const char* host;
    StreamProtocol protocol;
};

// The cloud partner's service domain, reached by the ZARP targets.
constexpr const char* kOrvikServiceDomain = "live.orvik.cloud";

// An empty application and a null one differ: "" clears what an earlier destination had, null
// leaves it.
TargetEndpoint targetEndpoint(unsigned target)
{
    // The enum has a fixed uint32_t type, so a number without an enumerator, such as 99, is a
    // valid value here and reaches default.
    switch (static_cast<StreamingTarget>(target)) {
    case StreamingTarget::CustomURL:
        return {"", "", StreamProtocol::None};
    case StreamingTarget::LocalRTMP:
        return {"veltra", "localhost", StreamProtocol::RTMP};
    case StreamingTarget::LocalRTMPS:
        return {"veltra", "localhost", StreamProtocol::RTMPS};
    case StreamingTarget::LocalRTSP:
        return {"veltra", "localhost", StreamProtocol::RTSP};
    case StreamingTarget::Facebook:
        return {"rtmp", "live-api-s.facebook.com:443", StreamProtocol::RTMPS};
    case StreamingTarget::YouTube:
        return {"live2/x", "a.rtmp.youtube.com", StreamProtocol::RTMP};
    case StreamingTarget::Twitch:
        return {"app", "live.twitch.tv", StreamProtocol::RTMP};
    case StreamingTarget::Orvik:
        return {nullptr, kOrvikServiceDomain, StreamProtocol::ZarpCloud};
    case StreamingTarget::OrvikLocal:
        return {nullptr, kOrvikServiceDomain, StreamProtocol::ZarpLocal};
    case StreamingTarget::Twitter:
        return {"app", "va.pscp.tv", StreamProtocol::RTMP};
    case StreamingTarget::TxNDI:
        return {"", "", StreamProtocol::NDI};
    case StreamingTarget::TxSRT:
        return {"", "", StreamProtocol::SRT};
    default:
        return {nullptr, "", StreamProtocol::None};
    }
}

} // namespace

StreamUrlParser::StreamUrlParser(Parts parts)
    : mTarget(parts.target),
      mScheme(parts.scheme),
      mUrl(std::move(parts.url)),
      mHost(std::move(parts.host)),
      mPort(parts.port),
      mApplication(std::move(parts.application)),
      mKey(std::move(parts.key)),
      mApplicationOverride(std::move(parts.applicationOverride)),
      mSrtOptions(std::move(parts.srtOptions)),
      mServerIp(std::move(parts.serverIp))
{ }

StreamUrlParser::Parts StreamUrlParser::parts() const
{
    // The values are matched to Parts by position alone, so a field added or moved in Parts must
    // be placed here alike: two swapped strings would still compile.
    return {mTarget, mScheme, mUrl, mHost, mPort, mApplication, mKey, mApplicationOverride, mSrtOptions, mServerIp};
}

std::optional<StreamUrlParser> StreamUrlParser::parse(const char* url)
{
    if (url == nullptr)
        return std::nullopt;
    Parts parts;
    parts.url = url;
    parts.target = StreamingTarget::CustomURL;

    std::string scheme;
    switch (streamUrlScheme(url, StreamProtocol::RTMP)) {
    case StreamProtocol::RTSP:
        // The RTSP sink takes the URL whole.
        parts.scheme = StreamProtocol::RTSP;
        return StreamUrlParser(std::move(parts));
    case StreamProtocol::SRT:
        parts.scheme = StreamProtocol::SRT;
        if (ParseStreamUrl(parts.url, scheme, parts.host, parts.port, parts.srtOptions) != STATUS_OK)
            return std::nullopt;
        return StreamUrlParser(std::move(parts));
    case StreamProtocol::RTMPS:
        parts.scheme = StreamProtocol::RTMPS;
        break;
    default:
        parts.scheme = StreamProtocol::RTMP;
        break;
    }
    if (splitStreamUrl(url, scheme, parts.host, parts.application, parts.key) != STATUS_OK)
        return std::nullopt;
    return StreamUrlParser(std::move(parts));
}

StreamUrlParser StreamUrlParser::setDefaultTarget(unsigned target, int protocol, const char* key,
                                                  const StreamUrlParser* earlier)
{
    // What the endpoint does not set stays as earlier had it.
    Parts parts = earlier ? earlier->parts() : Parts();
    const TargetEndpoint endpoint = targetEndpoint(target);
    if (endpoint.application)
        parts.application = endpoint.application;
    // Only this target writes the override. Another target made over a YouTube destination
    // therefore still carries "live2".
    if (static_cast<StreamingTarget>(target) == StreamingTarget::YouTube)
        parts.applicationOverride = "live2";
    parts.target = static_cast<StreamingTarget>(target);
    parts.host = endpoint.host;
    if (key && *key)
        parts.key = key;
    parts.scheme = protocol != 0 ? static_cast<StreamProtocol>(protocol) : endpoint.protocol;
    // Must come after host, application, key and scheme are settled, since it reads all four; the
    // earlier URL still in parts is replaced.
    parts.url = buildUrl(parts);
    return StreamUrlParser(std::move(parts));
}

std::string StreamUrlParser::buildUrl(const Parts& parts)
{
    const char* prefix;
    switch (parts.scheme) {
    case StreamProtocol::RTMP:
        prefix = "rtmp://";
        break;
    case StreamProtocol::RTMPS:
        prefix = "rtmps://";
        break;
    case StreamProtocol::RTSP:
        prefix = "rtsp://";
        break;
    default:
        // SRT, NDI and ZARP pipelines do not use the URL.
        prefix = "rtmp://srt://";
        break;
    }
    return prefix + parts.host + "/" + parts.application + "/" + parts.key;
}

StreamUrlParser StreamUrlParser::setIp(const char* ip) const
{
    Parts parts = this->parts();
    // Cleared before any check, so a refused address leaves none rather than the previous one.
    parts.serverIp.clear();
    if (ip == nullptr)
        return StreamUrlParser(std::move(parts));
    // strnlen reads no more than the limit, and the checks below see only the kept part: a blank
    // after the 128th character is cut off and causes no refusal.
    std::string address(ip, strnlen(ip, kMaxServerIpLength));
    if (address.find(' ') != std::string::npos) {
        LOG_WARNING << "setIp: invalid server addr which has space character.";
    } else if (std::any_of(address.begin(), address.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        // Refused as a blank is: the address goes into the configuration's
        // log line and the options file, where a line break forges a line.
        LOG_WARNING << "setIp: invalid server addr which has a control character.";
    } else {
        parts.serverIp = std::move(address);
    }
    return StreamUrlParser(std::move(parts));
}

bool compareStreamUrl(const StreamUrlParser& a, const StreamUrlParser& b)
{
    return a.mScheme == b.mScheme && a.mHost == b.mHost && a.mPort == b.mPort && a.mApplication == b.mApplication
        && a.mKey == b.mKey && a.mApplicationOverride == b.mApplicationOverride && a.mServerIp == b.mServerIp;
}

std::ostream& operator<<(std::ostream& os, StreamingTarget target)
{
    // Indexed by the enumerator's number, so the order must follow StreamingTarget and the size
    // must grow with it.
    static constexpr std::array<const char*, 13> kNames{
        "None",   "CustomURL", "LocalRTMP",  "LocalRTMPS", "LocalRTSP", "Facebook", "YouTube",
        "Twitch", "Orvik",     "OrvikLocal", "Twitter",    "TxNDI",     "TxSRT"};
    const auto value = static_cast<uint32_t>(target);
    if (value < kNames.size())
        os << kNames[value];
    return os;
}

std::ostream& operator<<(std::ostream& os, const StreamUrlParser& url)
{
    if (!url.mServerIp.empty())
        os << "--ip-server=" << url.mServerIp << ' ';
    // The URL and the key are not printed; a target without a name leaves "--stream-target=" with
    // nothing after it.
    return os << "--stream-target=" << url.mTarget;
}
