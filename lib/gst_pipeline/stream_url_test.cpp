/*
 * Table-driven checks of how a stream URL is recognised, split into parts, compared with what the
 * SRT sink would read, redacted and loaded into a StreamUrlParser record. The free functions come
 * first, then the parser, whose fields are read directly after parse or setDefaultTarget. The
 * tests share no state, so they can run in any order. Where a call has to overwrite or clear its
 * outputs, the test first fills them with stale values. The checks are EXPECT macros, which carry
 * on after a failure, so one bad row does not hide the next.
 */
#include "gst_pipeline/stream_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "util/testing/log_capture.h"
#include "gst_pipeline/stream_url_parser.h"
#include "gst_pipeline/stream_url_redaction.h"

using Testing::captureLog;

using ::testing::HasSubstr;

namespace {

// Goes through the stream operator of StreamUrlParser, so the result is the option text that
// PrintsOptionTexts compares, not the URL kept in mUrl.
std::string text(const StreamUrlParser& url)
{
    std::ostringstream os;
    os << url;
    return os.str();
}

} // namespace

TEST(StreamUrlScheme, PrefixesAreExact)
{
    const struct {
        const char* url;
        StreamProtocol expected;
    } cases[] = {
        {"rtmp://srt://h:9000", StreamProtocol::SRT},
        {"rtmp://h/a/k", StreamProtocol::RTMP},
        {"rtmps://h/a/k", StreamProtocol::RTMPS},
        {"rtsp://h", StreamProtocol::RTSP},
        {"srt://h:9000", StreamProtocol::SRT},
        {"RTMP://h/a/k", StreamProtocol::None},
        {"http://h", StreamProtocol::None},
        {"rtmp:/h", StreamProtocol::None},
        {"", StreamProtocol::None},
        {nullptr, StreamProtocol::None},
    };
    // The second argument is what an unrecognised URL is expected to give back. With None there, a
    // row that matches no prefix cannot be mistaken for a recognised protocol.
    for (const auto& c : cases)
        EXPECT_EQ(streamUrlScheme(c.url, StreamProtocol::None), c.expected) << (c.url ? c.url : "(null)");
}

TEST(ParseStreamUrl, SplitsSrtUrls)
{
    const struct {
        const char* url;
        StatusT status;
        const char* scheme;
        const char* host;
        uint16_t port;
        SrtOptions options;
    } cases[] = {
        {"srt://h:9000?mode=caller&passphrase=p", 0, "srt://", "h", 9000, {{"mode", "caller"}, {"passphrase", "p"}}},
        {"srt://h", 0, "srt://", "h", 0, {}},
        {"srt://h:12ab", 0, "srt://", "h", 12, {}},
        {"srt://h:65535", 0, "srt://", "h", 65535, {}},
        {"srt://h:9000/live", 0, "srt://", "h", 9000, {}},
        {"rtmp://srt://h:9000", 0, "srt://", "h", 9000, {}},
        {"a://b://c://h:1", 0, "b://c://", "h", 1, {}},
        // Colons in the query are not port separators (SRT stream ids).
        {"srt://h?streamid=a:b", 0, "srt://", "h", 0, {{"streamid", "a:b"}}},
        {"srt://h:9000?streamid=%23!::r=x", 0, "srt://", "h", 9000, {{"streamid", "#!::r=x"}}},
        // A '#' ends the query, as in any URI: the stream id is empty.
        {"srt://h:9000?streamid=#!::r=x", 0, "srt://", "h", 9000, {{"streamid", ""}}},
        {"srt://h/p:1?x=y", 0, "srt://", "h/p:1", 0, {{"x", "y"}}},
        // The host comes from the authority; a "://" after it is data.
        {"srt://h:9000?streamid=rtmp://x", 0, "srt://", "h", 9000, {{"streamid", "rtmp://x"}}},
        {"srt://h?passphrase=ab://cd", 0, "srt://", "h", 0, {{"passphrase", "ab://cd"}}},
        {"rtmp://srt://h:9000?streamid=srt://x:1", 0, "srt://", "h", 9000, {{"streamid", "srt://x:1"}}},
        {"srt://h?a=b://c://d", 0, "srt://", "h", 0, {{"a", "b://c://d"}}},
        {"srt://h:9000/x://y", 0, "srt://", "h", 9000, {}},
        {"srt://h/x://y", 0, "srt://", "h/x://y", 0, {}},
        {"a+b.c-1://h://x", 0, "h://", "x", 0, {}},
        // Query parsing as the SRT sink reads it: parts split at '&' alone,
        // names and values percent-decoded, nothing cut; a part without '='
        // is a name without a value.
        {"srt://h?streamid=%23!::r=live/stream,m=publish",
         0,
         "srt://",
         "h",
         0,
         {{"streamid", "#!::r=live/stream,m=publish"}}},
        {"srt://h?passphrase=a/b/c&mode=caller", 0, "srt://", "h", 0, {{"passphrase", "a/b/c"}, {"mode", "caller"}}},
        {"srt://h?a=x/y z&b=2", 0, "srt://", "h", 0, {{"a", "x/y z"}, {"b", "2"}}},
        {"srt://h?mode=listener&pass%70hrase=%41bc",
         0,
         "srt://",
         "h",
         0,
         {{"mode", "listener"}, {"passphrase", "Abc"}}},
        {"srt://h?stream%69D=s&%6d%6F%64%65=caller&a%=1&b%4=2",
         0,
         "srt://",
         "h",
         0,
         {{"streamiD", "s"}, {"mode", "caller"}, {"a%", "1"}, {"b%4", "2"}}},
        {"srt://h?mode=caller;passphrase=p", 0, "srt://", "h", 0, {{"mode", "caller;passphrase=p"}}},
        {"srt://h?a/b=1", 0, "srt://", "h", 0, {{"a/b", "1"}}},
        {"srt://h?a=1&b&c=3", 0, "srt://", "h", 0, {{"a", "1"}, {"b", ""}, {"c", "3"}}},
        {"srt://h?a=1&&c=3", 0, "srt://", "h", 0, {{"a", "1"}, {"c", "3"}}},
        {"srt://h?a=%2B+%20", 0, "srt://", "h", 0, {{"a", "++ "}}},
        {"srt://h?=v", 0, "srt://", "h", 0, {{"", "v"}}},
        {"srt://h?a=b=c", 0, "srt://", "h", 0, {{"a", "b=c"}}},
        {"srt://h?", 0, "srt://", "h", 0, {}},
        // Failures.
        {"ab", 22, "", "", 0, {}},
        {"h:9000", 22, "", "", 0, {}},
        {"://h", 22, "", "", 0, {}},
        {"rtmp://://h", 22, "", "", 0, {}},
        {"rtmp://srt://://h", 22, "", "", 0, {}},
        {"://srt://h", 22, "", "", 0, {}},
        {"srt://1h://x", 22, "srt://", "1h", 0, {}},
        {"srt://", 22, "srt://", "", 0, {}},
        {"srt://:9000", 22, "srt://", "", 9000, {}},
        {"srt://?a=b", 22, "srt://", "", 0, {{"a", "b"}}},
        {"srt://h:70000", 22, "srt://", "h", 0, {}},
        {"srt://h:99999999999999", 22, "srt://", "h", 0, {}},
        {"srt://h:x", 22, "srt://", "h", 0, {}},
        {"srt://h:", 22, "srt://", "h", 0, {}},
        {"srt://h: 9000", 22, "srt://", "h", 0, {}},
        {"srt://h:?a=b", 22, "srt://", "h", 0, {}},
    };
    for (const auto& c : cases) {
        // The outputs start with values that no row expects (7 is not the port of any row), so a
        // path through the parser that leaves one of them unwritten fails here instead of passing
        // by luck.
        std::string scheme = "stale", host = "stale";
        uint16_t port = 7;
        SrtOptions options{{"stale", "stale"}};
        EXPECT_EQ(ParseStreamUrl(c.url, scheme, host, port, options), c.status) << c.url;
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(options, c.options) << c.url;
    }
}

TEST(ParseStreamUrl, LogsBadPorts)
{
    // Two different messages: "x" and the empty port have no digits to read, while 70000 is a
    // number but lies above 65535, the largest a uint16_t port can hold.
    const struct {
        const char* url;
        const char* line;
    } cases[] = {
        {"srt://h:x", "Invalid port number"},
        {"srt://h:", "Invalid port number"},
        {"srt://h:70000", "Port number is out of range"},
    };
    for (const auto& c : cases) {
        std::string scheme, host;
        uint16_t port;
        SrtOptions options;
        // The status is dropped because SplitsSrtUrls already expects 22 for these same three
        // URLs; what counts here is the text logged during the call.
        const std::string log = captureLog([&] { ParseStreamUrl(c.url, scheme, host, port, options); });
        EXPECT_THAT(log, HasSubstr(std::string("lib/gst_pipeline/stream_url:")));
        EXPECT_THAT(log, HasSubstr(c.line)) << c.url;
    }
}

// URLs that GStreamer's SRT sink would read otherwise than the parser, each
// with the word its refusal gives; and URLs it reads the same.
TEST(SrtUrlMismatch, RefusesWhatTheSinkWouldReadOtherwise)
{
    // Names are compared after one round of decoding. "m%6Fde" becomes "mode" and counts as a
    // repeat of it, but "pass%2570hrase" becomes "pass%70hrase", which is not the sink's name and
    // is refused. A repeat is refused even when both values agree. A plain path such as "/live"
    // passes, while one that carries a parameter does not. "mode=caller;passphrase=..." passes
    // because both sides read it as one mode value; the same tail behind latency fails, as that
    // value must be a number.
    const struct {
        const char* url;
        const char* reason; // empty: read the same
    } cases[] = {
        {"srt://h:9000?mode=listener&passphrase=0123456789", ""},
        {"srt://h:9000?mode=listener&pass%70hrase=0123456789&stream%69d=%23!::r=x", ""},
        {"srt://h:9000/?mode=caller&passphrase=0123456789&latency=200&pbkeylen=16", ""},
        {"rtmp://srt://h:9000/live?mode=caller&passphrase=0123456789&localport=5000&poll-timeout=5", ""},
        {"srt://h:9000?mode=caller;passphrase=0123456789", ""},
        // Every name the sink reads, at once.
        {"srt://h:9000?mode=listener&localaddress=h&localport=9000&passphrase=0123456789&pbkeylen=16&poll-timeout=100"
         "&latency=125&streamid=cam&&",
         ""},
        // A name the sink does not know at all: whatever it carries, it is
        // not in force, and the name itself may be the secret.
        {"srt://h:9000?mode=listener&passphrse=0123456789", "does not read (it reads only mode, localaddress"},
        {"srt://h:9000?mode=listener&password=0123456789", "does not read (it reads only"},
        {"srt://h:9000?mode=listener&amp;passphrase=0123456789", "does not read (it reads only"},
        {"srt://h:9000?mode=listener&amp%3Bpassphrase=0123456789", "does not read (it reads only"},
        {"srt://h:9000?mode=caller&passphrase=abcdefghij&foo=bar", "does not read (it reads only"},
        {"srt://h:9000?mode=caller&passphrase=abcdefghij&0123456789", "does not read (it reads only"},
        // A number the sink cannot read is ignored, and what rides behind it.
        {"srt://h:9000?mode=listener&latency=200;passphrase=0123456789", "latency without a plain number"},
        {"srt://h:9000?mode=listener&pbkeylen=", "pbkeylen without a plain number"},
        // Another spelling of a parameter of the sink's: it ignores it.
        {"srt://h:9000?mode=listener&PASSPHRASE=0123456789", "it reads passphrase"},
        {"srt://h:9000?mode=listener&pass%2570hrase=0123456789", "it reads passphrase"},
        {"srt://h:9000?mode=listener&Pass_Phrase=0123456789", "it reads passphrase"},
        {"srt://h:9000?mode=caller&passphrase=0123456789&StreamID=abc", "it reads streamid"},
        {"srt://h:9000?MODE=listener&mode=caller&passphrase=0123456789", "it reads mode"},
        {"srt://h:9000?mode=caller&passphrase=0123456789&poll_timeout=5", "it reads poll-timeout"},
        // Parameters nobody reads: the path is not handed to the sink.
        {"srt://h:9000/passphrase=0123456789?mode=listener", "in its path"},
        {"srt://h:9000/x&passphrase=0123456789", "in its path"},
        {"srt://h:9000?mode=caller&streamid=#!::r=x&passphrase=0123456789", "after a '#'"},
        {"srt://h:9000#mode=caller&passphrase=0123456789", "after a '#'"},
        // A repeated name: the sink takes the last, the checks the first.
        {"srt://h:9000?mode=caller&mode=listener&passphrase=0123456789", "the parameter mode twice"},
        {"srt://h:9000?mode=listener&m%6Fde=caller", "the parameter mode twice"},
        {"srt://h:9000?mode=caller&0123456789&0123456789", "does not read"},
        {"srt://h:9000?mode=caller&mode=caller&mode=caller", "the parameter mode twice"},
        // A broken escape: the sink ends the program on one in a name.
        {"srt://h:9000?mode=caller&%zz=1", "broken %-escape"},
        {"srt://h:9000?mode=caller&passphrase=0123456789%2", "broken %-escape"},
        // A control character once decoded: the sink would cut a NUL's value
        // there (an empty passphrase streams in clear).
        {"srt://h:9000?mode=listener&passphrase=%000123456789", "control character"},
        {"srt://h:9000?mode=listener&passphrase=01234%0056789", "control character"},
        {"srt://h:9000?mode=listener&passphrase=0123456789%00", "control character"},
        {"srt://h:9000?mode=caller&passphrase=0123456789%0A", "control character"},
        {"srt://h:9000?mode=caller&passphrase=0123456789%7f", "control character"},
        {"srt://h:9000?mode=caller&passphrase=0123456789&streamid=cam%1b", "control character"},
        {"srt://h:9000?mode=caller&passphrase=0123456789&latency=1%09", "control character"},
        {"srt://h:9000?mode=caller&passphrase=0123456789&mo%00de=caller", "control character"},
        // Decoded once, as the sink does, "%2500" is the text "%00".
        {"srt://h:9000?mode=listener&passphrase=%25000123456789", ""},
    };
    // One loop serves accepted and refused URLs, so the two checks on leaked text below also run
    // on each refusal.
    for (const auto& c : cases) {
        const std::string reason = srtUrlMismatch(c.url);
        // An accepted URL needs an exact comparison: HasSubstr("") matches any string, so without
        // this branch a wrongly refused URL would still pass.
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "") << c.url;
        else
            EXPECT_THAT(reason, HasSubstr(c.reason)) << c.url;
        // The ten digits stand for the secret in the rows, sometimes as a value, sometimes as a
        // bare name or inside the path. A reason that quoted the offending part of the URL would
        // repeat them wherever the reason is shown.
        EXPECT_EQ(reason.find("0123456789"), std::string::npos) << "no value in the reason: " << c.url;
        // A mistyped name is not quoted either, since the name may itself be the secret. The
        // search is for plain substrings, so it also limits the wording of the reasons: a reason
        // for one of these rows that contained the word "example" would fail on "amp".
        for (const char* unknownName : {"passphrse", "password", "amp", "foo"})
            EXPECT_EQ(reason.find(unknownName), std::string::npos) << "no unknown name in the reason: " << c.url;
    }
}

TEST(SrtSinkUri, KeepsSchemeAuthorityAndQuery)
{
    const std::pair<const char*, const char*> cases[] = {
        {"srt://h:9000?mode=caller&passphrase=a/b", "srt://h:9000?mode=caller&passphrase=a/b"},
        {"rtmp://srt://h:9000/live?mode=caller&streamid=%23!::r=x/y", "srt://h:9000?mode=caller&streamid=%23!::r=x/y"},
        {"srt://h:9000/", "srt://h:9000"},
        {"srt://h:9000#frag", "srt://h:9000"},
        {"srt://u:p@h:9000?mode=caller#x", "srt://u:p@h:9000?mode=caller"},
    };
    for (const auto& [url, uri] : cases)
        EXPECT_EQ(srtSinkUri(url), uri) << url;
}

// Every form the parser accepts, with its secret: the redacted text holds no
// three characters in a row of it.
TEST(StreamUrlRedaction, NoFormThatTheParserAcceptsShowsItsSecret)
{
    const struct {
        const char* url;
        const char* secret;
    } cases[] = {
        {"rtmp://127.0.0.1:1/live/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmp:/127.0.0.1:1/live/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmp:h/app/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmps:/h/app/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmps:h:443/app/QXKEY-7Z9W/", "QXKEY-7Z9W"},
        {"h:1/live/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"h/live/QXKEY-7Z9W?x=1", "QXKEY-7Z9W"},
        {"RTMP://h/live/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"ftp://h/a/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmp://h/a/b/QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmp://h//QXKEY-7Z9W", "QXKEY-7Z9W"},
        {"rtmp:/u:PW-5x8Y@h/live/k", "PW-5x8Y"},
        {"rtmp://u:PW-5x8Y@h/live/k", "PW-5x8Y"},
        {"rtmp:/h/app/QXKEY-7Z9W?u=x://h2/a/b", "QXKEY-7Z9W"},
        {"srt://h:9000?mode=listener&passphrase=QXZJ-4v7W", "QXZJ-4v7W"},
        {"srt://h:9000?mode=listener&PASSPHRASE=QXZJ-4v7W", "QXZJ-4v7W"},
        {"srt://h:9000?mode=listener&pass%2570hrase=QXZJ-4v7W", "QXZJ-4v7W"},
        {"srt://h:9000/passphrase=QXZJ-4v7W?mode=listener", "QXZJ-4v7W"},
        {"srt://h:9000?mode=caller&mode=listener&passphrase=QXZJ-4v7W", "QXZJ-4v7W"},
        {"srt://h:9000?mode=caller;passphrase=QXZJ-4v7W", "QXZJ-4v7W"},
        {"srt://h:9000?streamid=#!::r=QXZJ-4v7W&mode=caller", "QXZJ-4v7W"},
        {"rtmp://srt://QXZJ-4v7W@h:9000/p?mode=caller", "QXZJ-4v7W"},
    };
    for (const auto& c : cases) {
        // Parsing first ties the table to real input: a row that the parser stopped accepting
        // would no longer say anything about the URLs the program runs with, and this expectation
        // would report it.
        StreamUrlParser parser;
        parser.parse(c.url);
        EXPECT_TRUE(parser.mValid) << "a form the parser accepts: " << c.url;
        const std::string logged = redactStreamUrl(c.url);
        const std::string secret = c.secret;
        // Looking for the whole secret would miss a mask that leaves a piece of it. A secret of 7
        // characters such as "PW-5x8Y" gives five windows, from "PW-" to "x8Y". The bound is
        // written as at + 3 because size() - 3 would wrap round for a shorter secret. A new row
        // needs a secret that shares no three characters in a row with the rest of its URL.
        for (size_t at = 0; at + 3 <= secret.size(); ++at)
            EXPECT_EQ(logged.find(secret.substr(at, 3)), std::string::npos) << c.url << " -> " << logged;
    }
}

TEST(SplitStreamUrl, SplitsAtTheLastTwoSlashes)
{
    const struct {
        const char* url;
        StatusT status;
        const char* scheme;
        const char* host;
        const char* application;
        const char* key;
    } cases[] = {
        {"rtmp://a.example:1935/live/abc", 0, "rtmp://", "a.example:1935", "live", "abc"},
        {"h/app/key", 0, "", "h", "app", "key"},
        {"rtmp://h/a/b/c", 0, "rtmp://", "h/a", "b", "c"},
        {"rtmp://h/app/", 0, "rtmp://", "h", "app", ""},
        {"rtmp://h/key", 52, "rtmp://", "h", "", "key"},
        {"rtmp://h", 52, "rtmp://", "h", "", ""},
        {"", 52, "", "", "", ""},
    };
    for (const auto& c : cases) {
        // As in the SRT table, stale contents show that all four outputs are written on status 52
        // as well, for instance emptied for an empty URL.
        std::string scheme = "stale", host = "stale", application = "stale", key = "stale";
        EXPECT_EQ(splitStreamUrl(c.url, scheme, host, application, key), c.status) << c.url;
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(application, c.application) << c.url;
        EXPECT_EQ(key, c.key) << c.url;
    }
    std::string scheme, host, application, key;
    // A null URL has a status of its own, unlike the empty text, which gives 52 in the table.
    EXPECT_EQ(splitStreamUrl(nullptr, scheme, host, application, key), STATUS_INVALID_PARAMETER);
}

TEST(StreamUrlParser, ParsesUrlsByScheme)
{
    const struct {
        const char* url;
        bool valid;
        StreamProtocol scheme;
        const char* host;
        uint16_t port;
        const char* application;
        const char* key;
        SrtOptions options;
    } cases[] = {
        {"rtmp://a.example:1935/live/abc", true, StreamProtocol::RTMP, "a.example:1935", 0, "live", "abc", {}},
        {"rtmp://a.example/abc", false, StreamProtocol::RTMP, "a.example", 0, "", "abc", {}},
        {"ftp://h/a/k", true, StreamProtocol::RTMP, "h", 0, "a", "k", {}},
        {"rtmps://h:443/rtmp/k", true, StreamProtocol::RTMPS, "h:443", 0, "rtmp", "k", {}},
        {"rtsp://anything", true, StreamProtocol::RTSP, "", 0, "", "", {}},
        {"srt://h:9000?mode=caller&passphrase=p",
         true,
         StreamProtocol::SRT,
         "h",
         9000,
         "",
         "",
         {{"mode", "caller"}, {"passphrase", "p"}}},
        {"srt://h", true, StreamProtocol::SRT, "h", 0, "", "", {}},
        {"srt://h:70000", false, StreamProtocol::SRT, "h", 0, "", "", {}},
        {"srt://h:x", false, StreamProtocol::SRT, "h", 0, "", "", {}},
        {"srt://h:12ab", true, StreamProtocol::SRT, "h", 12, "", "", {}},
        {"rtmp://srt://h:9000", true, StreamProtocol::SRT, "h", 9000, "", "", {}},
        {"srt://h?streamid=a:b", true, StreamProtocol::SRT, "h", 0, "", "", {{"streamid", "a:b"}}},
        {"srt://h:9000?streamid=%23!::r=x", true, StreamProtocol::SRT, "h", 9000, "", "", {{"streamid", "#!::r=x"}}},
        {"srt://h:9000?streamid=rtmp://x", true, StreamProtocol::SRT, "h", 9000, "", "", {{"streamid", "rtmp://x"}}},
        {"srt://h?passphrase=ab://cd", true, StreamProtocol::SRT, "h", 0, "", "", {{"passphrase", "ab://cd"}}},
        {"srt://h?streamid=%23!::r=live/stream,m=publish",
         true,
         StreamProtocol::SRT,
         "h",
         0,
         "",
         "",
         {{"streamid", "#!::r=live/stream,m=publish"}}},
    };
    for (const auto& c : cases) {
        StreamUrlParser url;
        // parse must clear these two although no URL sets them; a leftover would make equal
        // destinations differ in compareStreamUrl.
        url.mApplicationOverride = "stale";
        url.mUrlSuffix = "stale";
        url.parse(c.url);
        EXPECT_EQ(url.mValid, c.valid) << c.url;
        // The target becomes CustomURL for refused URLs too, so it says nothing about whether the
        // parse succeeded.
        EXPECT_EQ(url.mTarget, StreamingTarget::CustomURL) << c.url;
        EXPECT_EQ(url.mScheme, c.scheme) << c.url;
        EXPECT_EQ(url.mUrl, c.url);
        EXPECT_EQ(url.mHost, c.host) << c.url;
        EXPECT_EQ(url.mPort, c.port) << c.url;
        EXPECT_EQ(url.mApplication, c.application) << c.url;
        EXPECT_EQ(url.mKey, c.key) << c.url;
        EXPECT_EQ(url.mSrtOptions, c.options) << c.url;
        EXPECT_EQ(url.mApplicationOverride, "") << c.url;
        EXPECT_EQ(url.mUrlSuffix, "") << c.url;
    }
}

namespace {

// Compares field by field, so a failure names the field that differs. This is stricter than
// compareStreamUrl, which passes over mValid, mTarget, mUrl and mSrtOptions. A field added to
// StreamUrlParser has to be added here as well, or a leftover in it goes unnoticed.
void expectSameFields(const StreamUrlParser& a, const StreamUrlParser& b, const std::string& what)
{
    EXPECT_EQ(a.mValid, b.mValid) << what;
    EXPECT_EQ(a.mTarget, b.mTarget) << what;
    EXPECT_EQ(a.mScheme, b.mScheme) << what;
    EXPECT_EQ(a.mUrl, b.mUrl) << what;
    EXPECT_EQ(a.mHost, b.mHost) << what;
    EXPECT_EQ(a.mPort, b.mPort) << what;
    EXPECT_EQ(a.mApplication, b.mApplication) << what;
    EXPECT_EQ(a.mKey, b.mKey) << what;
    EXPECT_EQ(a.mUrlSuffix, b.mUrlSuffix) << what;
    EXPECT_EQ(a.mApplicationOverride, b.mApplicationOverride) << what;
    EXPECT_EQ(a.mSrtOptions, b.mSrtOptions) << what;
    EXPECT_EQ(a.mServerIp, b.mServerIp) << what;
}

} // namespace

// A parser used before gives the same record as a new one: nothing of the
// earlier destination (an SRT port, options, an RTMP application or key, a
// target's application override) makes equal destinations compare different.
TEST(StreamUrlParser, EachParseStartsFromACleanRecord)
{
    // Each entry leaves different remains behind: an RTMP application and key, an SRT port with
    // options, a refused parse, the "live2" override of target 6, and a suffix set by hand.
    const std::function<void(StreamUrlParser&)> earlier[] = {
        [](StreamUrlParser& u) { u.parse("rtmp://a.example:1935/live/abc"); },
        [](StreamUrlParser& u) { u.parse("srt://h:9000?mode=caller&passphrase=p"); },
        [](StreamUrlParser& u) { u.parse("rtmp://srt://g:7000?streamid=s"); },
        [](StreamUrlParser& u) { u.parse("srt://h:70000"); },
        [](StreamUrlParser& u) { u.setDefaultTarget(6, 0, "key"); },
        [](StreamUrlParser& u) { u.mUrlSuffix = "?suffix"; },
    };
    const char* urls[] = {
        "rtmp://a.example:1935/live/abc",
        "rtmp://b.example/app/key",
        "rtmps://h:443/rtmp/k",
        "srt://h:9000?mode=caller",
        "srt://h",
        "rtmp://srt://h:9000",
        "rtsp://cam/stream",
        "srt://h:x",
        "rtmp://h/key",
    };
    // Runs all 6 x 9 = 54 pairs of an earlier state and a following URL, with new parsers for each
    // pair so that one pair cannot affect the next.
    for (size_t i = 0; i < std::size(earlier); ++i) {
        for (const char* url : urls) {
            const std::string what = "earlier " + std::to_string(i) + ", then " + url;
            StreamUrlParser used, fresh;
            earlier[i](used);
            // Both parsers get the same address because mServerIp takes part in compareStreamUrl;
            // a difference found below can then come only from what the earlier use left behind.
            used.setIp("10.0.0.9");
            used.parse(url);
            fresh.setIp("10.0.0.9");
            fresh.parse(url);
            expectSameFields(used, fresh, what);
            EXPECT_TRUE(compareStreamUrl(used, fresh)) << what;
        }
    }
}

TEST(StreamUrlParser, RtspSetsOnlyTheUrl)
{
    // For RTSP the text is kept whole in mUrl and not taken apart, so an empty mHost is normal
    // here and no sign of a failed parse.
    StreamUrlParser url;
    url.parse("rtsp://cam/stream");
    EXPECT_TRUE(url.mValid);
    EXPECT_EQ(url.mScheme, StreamProtocol::RTSP);
    EXPECT_EQ(url.mUrl, "rtsp://cam/stream");
    EXPECT_EQ(url.mHost, "");
    EXPECT_EQ(url.mKey, "");
}

TEST(StreamUrlParser, NullUrlIsInvalid)
{
    // Null is an accepted argument that yields an invalid record with an empty URL.
    StreamUrlParser url;
    url.parse(nullptr);
    EXPECT_FALSE(url.mValid);
    EXPECT_EQ(url.mUrl, "");
}

TEST(StreamUrlParser, DefaultTargets)
{
    const struct {
        unsigned target;
        int protocol;
        const char* application;
        const char* applicationOverride;
        bool hasHost;
        StreamProtocol scheme;
        const char* prefix;
    } cases[] = {
        {1, 0, "", "", false, StreamProtocol::None, "rtmp://srt://"},
        {2, 0, "veltra", "", true, StreamProtocol::RTMP, "rtmp://"},
        {3, 0, "veltra", "", true, StreamProtocol::RTMPS, "rtmps://"},
        {4, 0, "veltra", "", true, StreamProtocol::RTSP, "rtsp://"},
        {5, 0, "rtmp", "", true, StreamProtocol::RTMPS, "rtmps://"},
        {6, 0, "live2/x", "live2", true, StreamProtocol::RTMP, "rtmp://"},
        {7, 0, "app", "", true, StreamProtocol::RTMP, "rtmp://"},
        {8, 0, "before", "", true, StreamProtocol::ZarpCloud, "rtmp://srt://"},
        {9, 0, "before", "", true, StreamProtocol::ZarpLocal, "rtmp://srt://"},
        {10, 0, "app", "", true, StreamProtocol::RTMP, "rtmp://"},
        {11, 0, "", "", false, StreamProtocol::NDI, "rtmp://srt://"},
        {12, 0, "", "", false, StreamProtocol::SRT, "rtmp://srt://"},
        {0, 0, "before", "", false, StreamProtocol::None, "rtmp://srt://"},
        {99, 0, "before", "", false, StreamProtocol::None, "rtmp://srt://"},
        // A protocol given by the caller wins over the target's.
        {2, 2, "veltra", "", true, StreamProtocol::RTMPS, "rtmps://"},
        {7, 3, "app", "", true, StreamProtocol::RTSP, "rtsp://"},
    };
    for (const auto& c : cases) {
        StreamUrlParser url;
        url.mApplication = "before";
        url.mHost = "before";
        // Unlike parse, setDefaultTarget keeps the suffix and appends it to the new URL, so it has
        // to be set before the call.
        url.mUrlSuffix = "?suffix";
        // Success is reported even for 0 and 99, which have no host, so neither the result nor
        // mValid tells whether there is anywhere to connect to.
        EXPECT_TRUE(url.setDefaultTarget(c.target, c.protocol, "k")) << c.target;
        EXPECT_TRUE(url.mValid);
        EXPECT_EQ(url.mTarget, static_cast<StreamingTarget>(c.target));
        EXPECT_EQ(url.mApplication, c.application) << c.target;
        EXPECT_EQ(url.mApplicationOverride, c.applicationOverride) << c.target;
        EXPECT_EQ(!url.mHost.empty(), c.hasHost) << c.target;
        EXPECT_EQ(url.mScheme, c.scheme) << c.target;
        EXPECT_EQ(url.mKey, "k");
        EXPECT_EQ(url.mUrl, c.prefix + url.mHost + "/" + c.application + "/k?suffix") << c.target;
    }
}

TEST(StreamUrlParser, DefaultTargetEndpoints)
{
    // The same parser goes through three targets in turn, so the host and application of one must
    // be fully replaced by those of the next.
    StreamUrlParser url;
    url.setDefaultTarget(2, 0, "k");
    EXPECT_EQ(url.mUrl, "rtmp://localhost/veltra/k");
    url.setDefaultTarget(5, 0, "k");
    // For target 5 the port is part of mHost, just as parse leaves it for an RTMP URL; mPort is
    // not where to look for it.
    EXPECT_THAT(url.mHost, ::testing::EndsWith(":443"));
    EXPECT_EQ(url.mUrl, "rtmps://" + url.mHost + "/rtmp/k");
    url.setDefaultTarget(6, 0, "k");
    EXPECT_EQ(url.mUrl, "rtmp://" + url.mHost + "/live2/x/k");
    StreamUrlParser orvik, orvikLocal;
    orvik.setDefaultTarget(8, 0, "k");
    orvikLocal.setDefaultTarget(9, 0, "k");
    EXPECT_EQ(orvik.mHost, orvikLocal.mHost);
}

TEST(StreamUrlParser, DefaultTargetKeepsKeyWithoutANewOne)
{
    // Null and the empty text both mean "no new key". The cast is needed for the list to have one
    // element type: a bare nullptr beside "" would not compile.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        StreamUrlParser url;
        url.mKey = "old";
        url.setDefaultTarget(2, 0, key);
        EXPECT_EQ(url.mKey, "old");
        EXPECT_EQ(url.mUrl, "rtmp://localhost/veltra/old");
    }
}

TEST(StreamUrlParser, SetIp)
{
    const std::string longAddress(200, '1');
    // An address over 128 characters is cut to its first 128 without a warning, while a space or a
    // control character anywhere refuses the whole address. Null clears the address silently.
    const struct {
        const char* ip;
        std::string expected;
        const char* warning;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", ""},
        {"10.0.0.1 ", "", "setIp: invalid server addr which has space character.\n"},
        {"10.0.0.1 10.0.0.2", "", "setIp: invalid server addr which has space character.\n"},
        {nullptr, "", ""},
        {longAddress.c_str(), longAddress.substr(0, 128), ""},
        // A line break would forge a record of the configuration's log line
        // and of the options file it is kept in.
        {"10.0.0.1\n<3>kormax:FORGED", "", "setIp: invalid server addr which has a control character.\n"},
        {"10.0.0.1\x1b[2J", "", "setIp: invalid server addr which has a control character.\n"},
    };
    for (const auto& c : cases) {
        StreamUrlParser url;
        // Starting from "old" shows that a refused address empties the field; keeping the earlier
        // one would let the program go on with a server that the caller meant to replace.
        url.mServerIp = "old";
        const std::string log = captureLog([&] { url.setIp(c.ip); });
        EXPECT_EQ(url.mServerIp, c.expected);
        // The whole log is compared, line end included, so an accepted address must log nothing at
        // all and a refused one exactly one line.
        EXPECT_EQ(log, c.warning);
    }
}

TEST(StreamUrlParser, PrintsOptionTexts)
{
    // An empty server address leaves out its option together with the separating space; once set,
    // it is printed ahead of the target.
    StreamUrlParser url;
    url.mTarget = StreamingTarget::YouTube;
    EXPECT_EQ(text(url), "--stream-target=YouTube");
    url.mServerIp = "10.0.0.1:5960";
    EXPECT_EQ(text(url), "--ip-server=10.0.0.1:5960 --stream-target=YouTube");
}

TEST(StreamingTarget, Names)
{
    // The position in the list is the numeric value that setDefaultTarget takes, so the order
    // matters: 6 is YouTube. The last entry, 13, lies past the last named target and must print as
    // nothing. A new target needs its name at its own position and a higher loop bound.
    const char* names[] = {"None",   "CustomURL", "LocalRTMP",  "LocalRTMPS", "LocalRTSP", "Facebook", "YouTube",
                           "Twitch", "Orvik",     "OrvikLocal", "Twitter",    "TxNDI",     "TxSRT",    ""};
    for (uint32_t value = 0; value < 14; ++value) {
        std::ostringstream os;
        os << static_cast<StreamingTarget>(value);
        EXPECT_EQ(os.str(), names[value]) << value;
    }
}

TEST(StreamUrlParser, CompareLooksAtTheDestinationOnly)
{
    // A server address is set so that the last change below replaces one real address by another
    // text, and the copy has something to agree on.
    StreamUrlParser base;
    base.parse("srt://h:9000?mode=caller");
    base.mServerIp = "1.2.3.4";

    // These do not take part.
    StreamUrlParser same = base;
    // These four fields are changed together and the records must still compare equal. Two SRT
    // URLs that differ only in their options, such as another mode or passphrase, therefore count
    // as the same destination; a caller who cares about that has to compare mSrtOptions itself.
    same.mValid = !base.mValid;
    same.mTarget = StreamingTarget::TxSRT;
    same.mUrl = "other";
    same.mSrtOptions.clear();
    EXPECT_TRUE(compareStreamUrl(base, same));

    // One change per field that does take part. Each value differs from the base, which has scheme
    // SRT, host "h", port 9000 and empty texts for application, key, suffix and override.
    const std::function<void(StreamUrlParser&)> changes[] = {
        [](StreamUrlParser& u) { u.mScheme = StreamProtocol::RTMP; },
        [](StreamUrlParser& u) { u.mHost = "x"; },
        [](StreamUrlParser& u) { u.mPort = 1; },
        [](StreamUrlParser& u) { u.mApplication = "x"; },
        [](StreamUrlParser& u) { u.mKey = "x"; },
        [](StreamUrlParser& u) { u.mUrlSuffix = "x"; },
        [](StreamUrlParser& u) { u.mApplicationOverride = "x"; },
        [](StreamUrlParser& u) { u.mServerIp = "x"; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        // A new copy of the base for each change keeps the changes from adding up; otherwise the
        // first difference would hide a later field that the comparison ignores.
        StreamUrlParser other = base;
        changes[i](other);
        EXPECT_FALSE(compareStreamUrl(base, other)) << "change " << i;
    }
}
