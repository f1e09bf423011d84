#include "stream_url_redaction.h"

#include "gst_pipeline/stream_url.h"

namespace {

constexpr const char* kHidden = "****";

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
    // Every value of these keys, wherever a query separator puts one: what
    // a reader of the log could take for the secret is hidden.
    for (const std::string key : {"passphrase=", "streamid="}) {
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
            if (at == 0 || (out[at - 1] != '?' && out[at - 1] != '&'))
                continue;
            const size_t start = at + key.size();
            size_t end = out.find('&', start);
            if (end == std::string::npos)
                end = out.size();
            out.replace(start, end - start, kHidden);
        }
    }
    return out;
}
