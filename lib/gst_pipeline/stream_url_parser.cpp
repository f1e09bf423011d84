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

TargetEndpoint targetEndpoint(unsigned target)
{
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

void StreamUrlParser::parse(const char* url)
{
    // Nothing of an earlier destination survives into this one (an SRT port
    // after an RTMP URL would make two equal destinations compare different);
    // only the server address, which is given apart from the URL, stays.
    std::string serverIp = std::move(mServerIp);
    *this = StreamUrlParser();
    mServerIp = std::move(serverIp);
    mUrl = url ? url : "";
    mTarget = StreamingTarget::CustomURL;

    std::string scheme;
    switch (streamUrlScheme(url, StreamProtocol::RTMP)) {
    case StreamProtocol::RTSP:
        // The RTSP sink takes the URL whole.
        mScheme = StreamProtocol::RTSP;
        mValid = true;
        return;
    case StreamProtocol::SRT:
        mScheme = StreamProtocol::SRT;
        mValid = ParseStreamUrl(mUrl, scheme, mHost, mPort, mSrtOptions) == STATUS_OK;
        return;
    case StreamProtocol::RTMPS:
        mScheme = StreamProtocol::RTMPS;
        break;
    default:
        mScheme = StreamProtocol::RTMP;
        break;
    }
    mValid = splitStreamUrl(url, scheme, mHost, mApplication, mKey) == STATUS_OK;
}

bool StreamUrlParser::setDefaultTarget(unsigned target, int protocol, const char* key)
{
    const TargetEndpoint endpoint = targetEndpoint(target);
    if (endpoint.application)
        mApplication = endpoint.application;
    if (static_cast<StreamingTarget>(target) == StreamingTarget::YouTube)
        mApplicationOverride = "live2";
    mTarget = static_cast<StreamingTarget>(target);
    mHost = endpoint.host;
    if (key && *key)
        mKey = key;
    mScheme = protocol != 0 ? static_cast<StreamProtocol>(protocol) : endpoint.protocol;
    buildUrl();
    mValid = true;
    return true;
}

void StreamUrlParser::buildUrl()
{
    const char* prefix;
    switch (mScheme) {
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
    mUrl = prefix + mHost + "/" + mApplication + "/" + mKey + mUrlSuffix;
}

void StreamUrlParser::setIp(const char* ip)
{
    if (ip == nullptr) {
        mServerIp.clear();
        return;
    }
    mServerIp.assign(ip, strnlen(ip, kMaxServerIpLength));
    if (mServerIp.find(' ') != std::string::npos) {
        LOG_WARNING << "setIp: invalid server addr which has space character.";
        mServerIp.clear();
    } else if (std::any_of(mServerIp.begin(), mServerIp.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        // Refused as a blank is: the address goes into the configuration's
        // log line and the options file, where a line break forges a line.
        LOG_WARNING << "setIp: invalid server addr which has a control character.";
        mServerIp.clear();
    }
}

bool compareStreamUrl(const StreamUrlParser& a, const StreamUrlParser& b)
{
    return a.mScheme == b.mScheme && a.mHost == b.mHost && a.mPort == b.mPort && a.mApplication == b.mApplication
        && a.mKey == b.mKey && a.mUrlSuffix == b.mUrlSuffix && a.mApplicationOverride == b.mApplicationOverride
        && a.mServerIp == b.mServerIp;
}

std::ostream& operator<<(std::ostream& os, StreamingTarget target)
{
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
    return os << "--stream-target=" << url.mTarget;
}
