#include "stream_url/stream_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

using Testing::captureLog;

using ::testing::HasSubstr;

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
        const std::string log = captureLog([&] { ParseStreamUrl(c.url, scheme, host, port, options); });
        EXPECT_THAT(log, HasSubstr(std::string("lib/stream_url/stream_url:")));
        EXPECT_THAT(log, HasSubstr(c.line)) << c.url;
    }
}

// URLs that GStreamer's SRT sink would read otherwise than the parser, each
// with the word its refusal gives; and URLs it reads the same.
TEST(SrtUrlMismatch, RefusesWhatTheSinkWouldReadOtherwise)
{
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
    for (const auto& c : cases) {
        const std::string reason = srtUrlMismatch(c.url);
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "") << c.url;
        else
            EXPECT_THAT(reason, HasSubstr(c.reason)) << c.url;
        EXPECT_EQ(reason.find("0123456789"), std::string::npos) << "no value in the reason: " << c.url;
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
        std::string scheme = "stale", host = "stale", application = "stale", key = "stale";
        EXPECT_EQ(splitStreamUrl(c.url, scheme, host, application, key), c.status) << c.url;
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(application, c.application) << c.url;
        EXPECT_EQ(key, c.key) << c.url;
    }
    std::string scheme, host, application, key;
    EXPECT_EQ(splitStreamUrl(nullptr, scheme, host, application, key), STATUS_INVALID_PARAMETER);
}
