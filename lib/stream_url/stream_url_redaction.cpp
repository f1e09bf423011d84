#include "stream_url/stream_url_redaction.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "stream_url/stream_url.h"

namespace {

constexpr const char* kHidden = "****";

bool isSchemeName(std::string_view text)
{
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front()))
        && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
           });
}

// Where the authority of an RTMP form "scheme://..." begins; npos for a form
// without one (the parser takes "rtmp:/h/app/key" and "h:1/live/key" too,
// with the key after their last slash).
size_t rtmpAuthorityOf(const std::string& url)
{
    const size_t separator = url.find("://");
    return separator != std::string::npos && isSchemeName(std::string_view(url).substr(0, separator))
        ? separator + 3
        : std::string::npos;
}

// "user:password@host" keeps the user and hides the password; a user part
// without a colon is hidden whole (it may be a token).
void hideUserInfo(std::string& url, size_t start, size_t& end)
{
    if (end <= start)
        return;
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
std::string hideQueryValues(std::string_view query)
{
    std::string out;
    for (size_t part = 0; part <= query.size();) {
        const size_t end = std::min(query.find_first_of("&;", part), query.size());
        const std::string_view text = query.substr(part, end - part);
        const size_t equals = text.find('=');
        // Behind a ';' the "name" may be the rest of a value that held one: it
        // shows only when it is a name of the sink's own.
        const bool afterSemicolon = part > 0 && query[part - 1] == ';';
        if (afterSemicolon && equals != std::string_view::npos
            && !isSrtSinkParameter(decodePercent(text.substr(0, equals))))
            out += kHidden;
        else if (equals == std::string_view::npos)
            out += text.empty() ? "" : kHidden;
        else if (equals + 1 == text.size() || showsValue(text.substr(0, equals), text.substr(equals + 1)))
            out += text;
        else
            out.append(text.substr(0, equals + 1)).append(kHidden);
        if (end < query.size())
            out += query[end];
        part = end + 1;
    }
    return out;
}

// An SRT form as the parser lays it out: the authority's password, the path
// (which nobody reads, and which may hold what was meant for the query), the
// query's values and the fragment are hidden.
std::string redactSrt(const std::string& url)
{
    SrtUrlLayout layout;
    if (locateSrtUrl(url, layout) != STATUS_OK)
        return kHidden;
    std::string out = url.substr(0, layout.authorityEnd);
    size_t end = layout.authorityEnd;
    hideUserInfo(out, layout.authority, end);
    const size_t fragment = std::min(url.find('#', layout.authority), url.size());
    const size_t pathEnd = layout.query == std::string_view::npos ? fragment : layout.query - 1;
    if (pathEnd > layout.authorityEnd)
        out += pathEnd == layout.authorityEnd + 1 ? "/" : "/****";
    if (layout.query != std::string_view::npos)
        out.append("?").append(hideQueryValues(std::string_view(url).substr(layout.query, fragment - layout.query)));
    if (fragment < url.size())
        out.append("#").append(kHidden);
    return out;
}

} // namespace

std::string redactStreamUrl(const std::string& url)
{
    if (streamUrlScheme(url.c_str(), StreamProtocol::RTMP) == StreamProtocol::SRT)
        return redactSrt(url);
    std::string out = url;
    const size_t authority = rtmpAuthorityOf(out);
    const size_t start = authority == std::string::npos ? 0 : authority;
    size_t end = std::min(out.find_first_of("/?#", start), out.size());
    hideUserInfo(out, start, end);
    if (end >= out.size())
        return out;
    // Without "scheme://" the parts cannot be told apart (a user and password
    // may stand after the first slash): only the text before it shows.
    if (out[end] != '/' || authority == std::string::npos)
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
