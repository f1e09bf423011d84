#include "stream_url/stream_url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "util/hex_value.h"
#include "util/log.h"

namespace {

constexpr std::string_view kSeparator = "://";

bool startsWith(const char* text, std::string_view prefix)
{
    return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Port texts end before their first '/' or blank.
std::string_view cutAtSlashOrBlank(std::string_view text)
{
    return text.substr(0, text.find_first_of("/ "));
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
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
            LOG_ERROR << "Port number is out of range";
            return STATUS_INVALID_PARAMETER;
        }
    }
    port = static_cast<uint16_t>(value);
    return STATUS_OK;
}

// Calls part(name, value) for each part of a query, split at '&' alone, in
// order, names and values as written; a part without '=' has an empty
// value, and empty parts are skipped.
template <class F>
void forEachQueryPart(std::string_view query, F&& part)
{
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        if (!pair.empty()) {
            const size_t equals = pair.find('=');
            part(pair.substr(0, equals),
                 equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        }
        if (end == std::string_view::npos)
            return;
        query.remove_prefix(end + 1);
    }
}

std::string_view queryOf(std::string_view url, const SrtUrlLayout& layout)
{
    return layout.query == std::string_view::npos ? std::string_view()
                                                  : url.substr(layout.query, layout.queryEnd - layout.query);
}

// A '%' without two hex digits after it: the SRT sink's URI reading fails on
// it (in a name it ends the program).
bool hasBrokenEscape(std::string_view text)
{
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        if (at + 2 >= text.size() || hexValue(text[at + 1]) < 0 || hexValue(text[at + 2]) < 0)
            return true;
    }
    return false;
}

// The parameters GStreamer 1.22's SRT sink reads from its URI's query.
constexpr std::string_view kSrtSinkParameters[] = {"mode",     "localaddress", "localport", "passphrase",
                                                   "pbkeylen", "poll-timeout", "latency",   "streamid"};

// A name with its escapes decoded as often as they nest, in lower case, of
// letters and digits alone: how a user may have meant it.
std::string looseName(std::string_view name)
{
    std::string text(name);
    for (int round = 0; round < 8; ++round) {
        std::string decoded = decodePercent(text);
        if (decoded == text)
            break;
        text = std::move(decoded);
    }
    std::string loose;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)))
            loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return loose;
}

// The sink's parameters as a list for a log line.
std::string srtSinkParameterList()
{
    std::string list;
    for (std::string_view known : kSrtSinkParameters)
        list.append(list.empty() ? "" : ", ").append(known);
    return list;
}

// The parameters the sink reads as a number: a value that is not one (a pass
// phrase behind a ';', say) is ignored by it, and the stream goes on without.
bool isNumericSrtSinkParameter(std::string_view name)
{
    return name == "localport" || name == "pbkeylen" || name == "poll-timeout" || name == "latency";
}

bool isControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), isControl);
}

bool isDecimal(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sink's own parameter that a name it ignores stands for, or empty.
std::string_view meantSrtSinkParameter(std::string_view name)
{
    const std::string loose = looseName(name);
    for (std::string_view known : kSrtSinkParameters)
        if (looseName(known) == loose)
            return known;
    return {};
}

} // namespace

bool isSrtSinkParameter(std::string_view name)
{
    for (std::string_view known : kSrtSinkParameters)
        if (name == known)
            return true;
    return false;
}

StatusT locateSrtUrl(std::string_view url, SrtUrlLayout& layout)
{
    layout = SrtUrlLayout();
    const size_t first = url.find(kSeparator);
    if (first == std::string_view::npos || first == 0)
        return STATUS_INVALID_PARAMETER;
    const size_t last = lastChainSeparator(url, first);
    layout.authority = last + kSeparator.size();
    // "rtmp://://h": a separator without a scheme name before it.
    if (url.substr(layout.authority, kSeparator.size()) == kSeparator)
        return STATUS_INVALID_PARAMETER;
    // "rtmp://srt://host" names the SRT scheme behind the RTMP prefix.
    layout.scheme = first == last ? 0 : first + kSeparator.size();
    layout.authorityEnd = std::min(url.find_first_of("/?#", layout.authority), url.size());
    const size_t queryMark = url.find('?', layout.authority);
    const size_t fragment = std::min(url.find('#', layout.authority), url.size());
    if (queryMark < fragment) {
        layout.query = queryMark + 1;
        layout.queryEnd = fragment;
    }
    return STATUS_OK;
}

std::string srtUrlMismatch(std::string_view url)
{
    SrtUrlLayout layout;
    if (locateSrtUrl(url, layout) != STATUS_OK)
        return {};
    const size_t fragment = std::min(url.find('#', layout.authority), url.size());
    const size_t pathEnd = std::min(layout.query == std::string_view::npos ? url.size() : layout.query - 1, fragment);
    if (url.substr(layout.authorityEnd, pathEnd - layout.authorityEnd).find('=') != std::string_view::npos)
        return "parameters in its path, which the SRT sink does not read (they belong in the query)";
    if (url.substr(fragment).find('=') != std::string_view::npos)
        return "parameters after a '#', which the SRT sink does not read (a '#' in a value is written %23)";
    std::string reason;
    std::vector<std::string> names;
    forEachQueryPart(queryOf(url, layout), [&](std::string_view rawName, std::string_view rawValue) {
        if (!reason.empty())
            return;
        if (hasBrokenEscape(rawName) || hasBrokenEscape(rawValue)) {
            reason = "a parameter with a broken %-escape";
            return;
        }
        const std::string name = decodePercent(rawName);
        // The sink hands a value on as a C string: a NUL ends it there (an
        // empty passphrase is no encryption at all), and any other control
        // character is no text a user meant.
        if (hasControlCharacter(name) || hasControlCharacter(decodePercent(rawValue))) {
            reason = "a parameter holding a control character once %-decoded (a NUL, a line break)";
            return;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            // Only a name of the sink's own is shown: any other may be a
            // secret typed where a parameter was meant.
            reason = isSrtSinkParameter(name) ? "the parameter " + name + " twice (the SRT sink takes the last)"
                                              : std::string("a parameter twice (the SRT sink takes the last)");
            return;
        }
        names.push_back(name);
        if (isSrtSinkParameter(name)) {
            if (isNumericSrtSinkParameter(name) && !isDecimal(decodePercent(rawValue)))
                reason = "the parameter " + name + " without a plain number, which the SRT sink ignores";
            return;
        }
        // The name itself is not shown: it may be a secret typed where a
        // parameter was meant.
        const std::string_view meant = meantSrtSinkParameter(name);
        if (!meant.empty())
            reason = "a parameter spelled in a way the SRT sink does not read (it reads " + std::string(meant)
                + ", in lower case, with escapes decoded once)";
        else
            reason = "a parameter the SRT sink does not read (it reads only " + srtSinkParameterList() + ")";
    });
    return reason;
}

std::string srtSinkUri(std::string_view url)
{
    SrtUrlLayout layout;
    if (locateSrtUrl(url, layout) != STATUS_OK)
        return std::string(url);
    std::string uri(url.substr(layout.scheme, layout.authorityEnd - layout.scheme));
    if (layout.query != std::string_view::npos)
        uri.append("?").append(queryOf(url, layout));
    return uri;
}

std::string decodePercent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

StreamProtocol streamUrlScheme(const char* url, StreamProtocol fallback)
{
    if (url == nullptr)
        return fallback;
    if (startsWith(url, "rtmp://srt://"))
        return StreamProtocol::SRT;
    if (startsWith(url, "rtmp://"))
        return StreamProtocol::RTMP;
    if (startsWith(url, "rtmps://"))
        return StreamProtocol::RTMPS;
    if (startsWith(url, "rtsp://"))
        return StreamProtocol::RTSP;
    if (startsWith(url, "srt://"))
        return StreamProtocol::SRT;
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
    SrtUrlLayout layout;
    if (locateSrtUrl(url, layout) != STATUS_OK)
        return STATUS_INVALID_PARAMETER;
    scheme = url.substr(layout.scheme, layout.authority - layout.scheme);
    if (layout.authority == url.size())
        return STATUS_INVALID_PARAMETER;

    const std::string_view rest = url.substr(layout.authority);
    const size_t queryMark = rest.find('?');
    const std::string_view authority = rest.substr(0, layout.authorityEnd - layout.authority);
    const size_t portColon = authority.find(':');

    if (portColon != std::string_view::npos) {
        host = rest.substr(0, portColon);
        const std::string_view portText = rest.substr(
            portColon + 1, queryMark == std::string_view::npos ? std::string_view::npos : queryMark - portColon - 1);
        const StatusT status = parsePort(portText, port);
        if (status != STATUS_OK)
            return status;
    } else {
        host = rest.substr(0, queryMark);
    }

    forEachQueryPart(queryOf(url, layout), [&options](std::string_view name, std::string_view value) {
        options.emplace_back(decodePercent(name), decodePercent(value));
    });

    return host.empty() ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

std::string rtmpUrlProblem(std::string_view url)
{
    if (std::any_of(url.begin(), url.end(), [](char c) { return c == ' ' || isControl(c); }))
        return "a blank or a control character in it";
    // The sink sends the key as written, and a server that decodes it would
    // cut it at a NUL or log a line break: refused as a raw one is.
    if (hasControlCharacter(decodePercent(url)))
        return "a control character in it once %-decoded";
    const size_t separator = url.find(kSeparator);
    std::string scheme(url.substr(0, separator));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (separator == std::string_view::npos || (scheme != "rtmp" && scheme != "rtmps"))
        return "no rtmp:// or rtmps:// at its start";
    const std::string_view rest = url.substr(separator + kSeparator.size());
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':')
        return "no host";
    std::string splitScheme, host, application, key;
    const std::string whole(url);
    if (slash == std::string_view::npos
        || splitStreamUrl(whole.c_str(), splitScheme, host, application, key) != STATUS_OK || host.empty()
        || application.empty() || key.empty())
        return "no application and stream key in its path";
    return {};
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
        const size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) {
            part->clear();
            status = STATUS_FAILED;
            continue;
        }
        *part = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    host = rest;
    return status;
}
