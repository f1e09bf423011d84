/*
 * Cuts a streaming URL into its parts as plain text. streamUrlScheme picks a protocol number from
 * the prefix; the caller then uses ParseStreamUrl for SRT forms, which walks the scheme chain, the
 * authority and the query in that order, or splitStreamUrl for RTMP forms, which works backwards
 * from the last slash. The functions keep no state between calls: results go to the caller's
 * strings through the output parameters, and the string views used on the way point into the
 * caller's text.
 */
#include "gst_pipeline/stream_url.h"

#include <cstring>

#include "util/log.h"

namespace {

constexpr std::string_view kSeparator = "://";

bool startsWith(const char* text, std::string_view prefix)
{
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Query names and port texts end before their first '/' or blank.
std::string_view cutAtSlashOrBlank(std::string_view text)
{
    return text.substr(0, text.find_first_of("/ "));
}

// Query values may hold '/' (SRT stream ids such as "#!::r=live/stream"
// and passphrases): they end only before a blank.
std::string_view cutAtBlank(std::string_view text)
{
    return text.substr(0, text.find(' '));
}

bool isSchemeName(std::string_view text)
{
    const auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.empty() || !isAlpha(text.front()))
        return false;
    for (char c : text) {
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-')
            return false;
    }
    return true;
}

// Where the last "://" of the chain of bare scheme names that begins at
// first lies: "rtmp://srt://h" gives the second separator. A "://" further on
// (inside a query value, say) is data and never moves the authority.
size_t lastChainSeparator(std::string_view url, size_t first)
{
    size_t last = first;
    while (true) {
        const size_t nameStart = last + kSeparator.size();
        const size_t next = url.find(kSeparator, nameStart);
        if (next == std::string_view::npos || !isSchemeName(url.substr(nameStart, next - nameStart)))
            return last;
        last = next;
    }
}

// The port of an SRT URL: the leading decimal digits of text, at most 65535.
StatusT parsePort(std::string_view text, uint16_t& port)
{
    text = cutAtSlashOrBlank(text);
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        LOG_ERROR << "Invalid port number";
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t value = 0;
    for (char c : text) {
        // Trailing text ends the number without refusing it: "12ab" gives port 12.
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so value is at most 655359 here and the uint32_t cannot wrap,
        // however many digits follow.
        if (value > 65535) {
            LOG_ERROR << "Port number is out of range";
            return STATUS_INVALID_PARAMETER;
        }
    }
    port = static_cast<uint16_t>(value);
    return STATUS_OK;
}

// Appends the name=value pairs of a query; reading stops at the first part
// without '='.
void parseQuery(std::string_view query, SrtOptions& options)
{
    while (true) {
        const size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        // The first '=' divides the pair, so "streamid=a=b" keeps "a=b" as its value.
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return;
        options.emplace_back(decodePercent(cutAtSlashOrBlank(pair.substr(0, equals))),
                             cutAtBlank(pair.substr(equals + 1)));
        if (end == std::string_view::npos)
            return;
        // A trailing '&' leaves an empty query, whose next round finds no '=' and returns.
        query.remove_prefix(end + 1);
    }
}

} // namespace

std::string decodePercent(std::string_view text)
{
    const auto hexValue = [](char c) {
        return c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'  ? c - 'a' + 10
            : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                    : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // i + 2 must still be an index of text, so a "%7" at the end is copied as it is. There is
        // a single pass: "%2570" becomes "%70" and is not decoded again.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

int streamUrlScheme(const char* url, int fallback)
{
    if (url == nullptr)
        return fallback;
    if (startsWith(url, "rtmp://srt://"))
        return 4;
    if (startsWith(url, "rtmp://"))
        return 1;
    if (startsWith(url, "rtmps://"))
        return 2;
    if (startsWith(url, "rtsp://"))
        return 3;
    if (startsWith(url, "srt://"))
        return 4;
    return fallback;
}

StatusT ParseStreamUrl(std::string_view url, std::string& scheme, std::string& host, uint16_t& port,
                       SrtOptions& options)
{
    scheme.clear();
    host.clear();
    port = 0;
    options.clear();

    if (url.size() < 3)
        return STATUS_INVALID_PARAMETER;

    const size_t first = url.find(kSeparator);
    if (first == std::string_view::npos || first == 0)
        return STATUS_INVALID_PARAMETER;
    const size_t last = lastChainSeparator(url, first);
    const size_t authorityStart = last + kSeparator.size();
    // "rtmp://://h": a separator without a scheme name before it.
    if (url.substr(authorityStart, kSeparator.size()) == kSeparator)
        return STATUS_INVALID_PARAMETER;
    // "rtmp://srt://host" names the SRT scheme behind the RTMP prefix.
    scheme = first == last ? url.substr(0, authorityStart) : url.substr(first + kSeparator.size(), last - first);
    if (authorityStart == url.size())
        return STATUS_INVALID_PARAMETER;

    const std::string_view rest = url.substr(authorityStart);
    const size_t queryMark = rest.find('?');
    const std::string_view authority = rest.substr(0, rest.find_first_of("?/"));
    const size_t portColon = authority.find(':');

    if (portColon != std::string_view::npos) {
        host = rest.substr(0, portColon);
        // The colon lies before any '?', so the subtraction cannot wrap: in "h:9000?mode=caller"
        // the colon is at 1 and the mark at 6, which leaves 4 characters, "9000".
        const std::string_view portText = rest.substr(
            portColon + 1, queryMark == std::string_view::npos ? std::string_view::npos : queryMark - portColon - 1);
        const StatusT status = parsePort(portText, port);
        if (status != STATUS_OK)
            return status;
    } else {
        host = rest.substr(0, queryMark);
    }

    if (queryMark != std::string_view::npos)
        parseQuery(rest.substr(queryMark + 1), options);

    return host.empty() ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

StatusT splitStreamUrl(const char* url, std::string& scheme, std::string& host, std::string& application,
                       std::string& key)
{
    if (url == nullptr)
        return STATUS_INVALID_PARAMETER;

    std::string_view rest = url;
    const size_t separator = rest.find(kSeparator);
    if (separator != std::string_view::npos) {
        scheme = rest.substr(0, separator + kSeparator.size());
        rest.remove_prefix(separator + kSeparator.size());
    } else {
        scheme.clear();
    }

    StatusT status = STATUS_OK;
    // The key, then the application, each after the last remaining slash.
    for (std::string* part : {&key, &application}) {
        // For "h/a/b/k" the first round takes "k" as key, the second "b" as application, and the
        // host is left as "h/a".
        const size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) {
            part->clear();
            status = STATUS_FAILED;
            // rest stays uncut, so the host keeps all that was not assigned: "a.example/abc" gives
            // key "abc", no application and host "a.example".
            continue;
        }
        *part = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    host = rest;
    return status;
}
