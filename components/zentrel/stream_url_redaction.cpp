#include "stream_url_redaction.h"

#include "gst_pipeline/stream_url.h"

namespace {

constexpr const char* kHidden = "****";

bool isSecretKey(const std::string& key)
{
    return key == "passphrase" || key == "streamid";
}

} // namespace

std::string redactStreamUrl(const std::string& url)
{
    std::string out = url;
    const int scheme = streamUrlScheme(url.c_str(), 0);
    if (scheme == 1 || scheme == 2) {
        const size_t authority = url.find("://") + 3;
        const size_t firstSlash = url.find('/', authority);
        const size_t lastSlash = url.rfind('/');
        if (firstSlash != std::string::npos && lastSlash > firstSlash && lastSlash + 1 < url.size())
            out = url.substr(0, lastSlash + 1) + kHidden;
        return out;
    }
    const size_t query = out.find('?');
    if (query == std::string::npos)
        return out;
    size_t start = query + 1;
    while (start <= out.size()) {
        size_t end = out.find('&', start);
        if (end == std::string::npos)
            end = out.size();
        const size_t equals = out.find('=', start);
        if (equals != std::string::npos && equals < end && isSecretKey(out.substr(start, equals - start))) {
            out.replace(equals + 1, end - equals - 1, kHidden);
            end = equals + 1 + 4;
        }
        start = end + 1;
    }
    return out;
}
