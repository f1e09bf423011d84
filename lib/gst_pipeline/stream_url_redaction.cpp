#include "gst_pipeline/stream_url_redaction.h"

#include <cctype>

#include "gst_pipeline/stream_url.h"

namespace {

constexpr const char* kHidden = "****";

// Where the authority of the URL begins (after the first "://", or the last
// of a chain such as "rtmp://srt://") and ends (before the first '/', '?' or
// '#'); npos for a text without "://".
std::pair<size_t, size_t> authorityOf(const std::string& url)
{
    size_t start = url.find("://");
    if (start == std::string::npos)
        return {std::string::npos, std::string::npos};
    start += 3;
    // "rtmp://srt://h": the authority follows the inner scheme.
    while (true) {
        const size_t next = url.find("://", start);
        const size_t stop = url.find_first_of("/?#", start);
        if (next == std::string::npos || (stop != std::string::npos && stop < next))
            break;
        bool name = next > start;
        for (size_t i = start; i < next && name; ++i)
            name = std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '.' || url[i] == '-';
        if (!name)
            break;
        start = next + 3;
    }
    const size_t end = url.find_first_of("/?#", start);
    return {start, end == std::string::npos ? url.size() : end};
}

// "user:password@host" keeps the user and hides the password; a user part
// without a colon is hidden whole (it may be a token).
void hideUserInfo(std::string& url, size_t start, size_t& end)
{
    const size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start)
        return;
    const size_t colon = url.find(':', start);
    const size_t from = colon != std::string::npos && colon < at ? colon + 1 : start;
    url.replace(from, at - from, kHidden);
    end = end - (at - from) + 4;
}

bool namesSecret(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "auth" covers the credential forms "auth=", "authToken=" and the like.
    return name.find("passphrase") != std::string::npos || name.find("streamid") != std::string::npos
        || name.find("auth") != std::string::npos;
}

void hideSecretQueryValues(std::string& url, size_t from)
{
    size_t part = url.find('?', from);
    while (part != std::string::npos) {
        ++part;
        size_t end = url.find('&', part);
        if (end == std::string::npos)
            end = url.size();
        const size_t equals = url.find('=', part);
        if (equals != std::string::npos && equals < end && namesSecret(url.substr(part, equals - part))) {
            url.replace(equals + 1, end - equals - 1, kHidden);
            end = equals + 1 + 4;
        }
        part = end < url.size() ? end : std::string::npos;
    }
}

} // namespace

std::string redactStreamUrl(const std::string& url)
{
    std::string out = url;
    auto [start, end] = authorityOf(out);
    if (start == std::string::npos)
        return out;
    hideUserInfo(out, start, end);
    if (streamUrlScheme(out.c_str(), 1) == 4) {
        hideSecretQueryValues(out, end);
        return out;
    }
    if (end >= out.size())
        return out;
    if (out[end] != '/')
        return out.substr(0, end + 1) + kHidden;
    // The application, then whatever follows it.
    const size_t application = out.find_first_of("/?#", end + 1);
    if (application == std::string::npos || application + 1 >= out.size())
        return out.substr(0, application == std::string::npos ? out.size() : application + 1)
            + (application == std::string::npos ? "" : kHidden);
    return out.substr(0, application + 1) + kHidden;
}

std::string maskSecret(const std::string& secret)
{
    return secret.empty() ? std::string() : kHidden;
}

std::string maskUrlKey(const std::string& url, const std::string& key)
{
    std::string out = redactStreamUrl(url);
    if (key.empty())
        return out;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 4))
        out.replace(at, key.size(), kHidden);
    return out;
}
