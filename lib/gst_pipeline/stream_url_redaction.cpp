#include "gst_pipeline/stream_url_redaction.h"

#include <algorithm>
#include <cctype>
#include <string_view>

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

// Only the connection mode and the latency are shown, and only as plain
// words: any other value may be a passphrase, a stream id or a token, under
// whatever name GStreamer's SRT element would read it (it percent-decodes
// names, so "pass%70hrase" is the passphrase).
bool showsValue(std::string_view name, std::string_view value)
{
    const std::string decoded = decodePercent(name);
    if (decoded != "mode" && decoded != "latency")
        return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Every query value but those shown is hidden, and so is a part without a
// value. Parts end at '&' and also at ';': GStreamer splits at '&' alone, so
// "mode=caller;passphrase=..." is one odd mode value to it, and ending the
// part at ';' hides what follows whichever way the text is read.
void hideQueryValues(std::string& url, size_t from)
{
    size_t part = url.find('?', from);
    if (part == std::string::npos)
        return;
    for (++part; part <= url.size(); ++part) {
        size_t end = url.find_first_of("&;", part);
        if (end == std::string::npos)
            end = url.size();
        const size_t equals = url.find('=', part);
        size_t hidden = part;
        if (equals < end) {
            hidden = equals + 1;
            if (showsValue(std::string_view(url).substr(part, equals - part),
                           std::string_view(url).substr(hidden, end - hidden)))
                hidden = end;
        }
        if (hidden < end) {
            url.replace(hidden, end - hidden, kHidden);
            end = hidden + 4;
        }
        part = end;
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
        hideQueryValues(out, end);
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
