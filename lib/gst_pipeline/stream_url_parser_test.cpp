/*
 * Checks which fields a destination gets from a URL, from a named target and from an earlier
 * destination, and that a secret in a URL does not survive redaction. Tables of cases drive the
 * larger tests: each row goes through the same calls and is named in the failure message, so a new
 * case is usually one more row. The expected values follow the parser's split rules and its
 * endpoint table, so a change to either has to be matched here.
 */
#include "gst_pipeline/stream_url_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "stream_url/stream_url_redaction.h"
#include "util/testing/log_capture.h"

using Testing::captureLog;

using ::testing::HasSubstr;

namespace {

std::string text(const StreamUrlParser& url)
{
    std::ostringstream os;
    os << url;
    return os.str();
}

} // namespace

// Each row is also shown to parse, because a URL that is refused would prove nothing about
// accepted forms. The rows vary what stands around the secret: a missing "//", an unknown scheme,
// text after the key, user info, other query separators.
TEST(StreamUrlRedaction, NoFormThatTheParserAcceptsShowsItsSecret)
{
    // A secret should share no three-character run with the rest of its URL, or the search below
    // could fail on harmless text that the log may show.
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
        EXPECT_TRUE(StreamUrlParser::parse(c.url)) << "a form the parser accepts: " << c.url;
        const std::string logged = redactStreamUrl(c.url);
        const std::string secret = c.secret;
        // Looks for each run of three characters, so a partly shown secret fails too: "QXKEY-7Z9W"
        // has 10 characters and gives the 8 starts 0 to 7. Adding 3 to at avoids a subtraction
        // that would wrap for a secret shorter than 3.
        for (size_t at = 0; at + 3 <= secret.size(); ++at)
            EXPECT_EQ(logged.find(secret.substr(at, 3)), std::string::npos) << c.url << " -> " << logged;
    }
}

// Covers the three ways through parse: RTMP forms split at their last slashes, RTSP kept whole,
// and SRT forms with port and options.
TEST(StreamUrlParser, ParsesUrlsByScheme)
{
    // For a refused row the fields after valid are not compared. In an RTMP form the port stays 0,
    // because ":1935" remains in the host as "a.example:1935".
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
        const std::optional<StreamUrlParser> parsed = StreamUrlParser::parse(c.url);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.url;
        // A refused URL has no value to look at; going on would dereference an empty optional.
        if (!parsed)
            continue;
        const StreamUrlParser& url = *parsed;
        EXPECT_EQ(url.mTarget, StreamingTarget::CustomURL) << c.url;
        EXPECT_EQ(url.mScheme, c.scheme) << c.url;
        EXPECT_EQ(url.mUrl, c.url);
        EXPECT_EQ(url.mHost, c.host) << c.url;
        EXPECT_EQ(url.mPort, c.port) << c.url;
        EXPECT_EQ(url.mApplication, c.application) << c.url;
        EXPECT_EQ(url.mKey, c.key) << c.url;
        EXPECT_EQ(url.mSrtOptions, c.options) << c.url;
        EXPECT_EQ(url.mApplicationOverride, "") << c.url;
    }
}

namespace {

// Compares all ten fields. compareStreamUrl would not do here, since it leaves out the target, the
// URL and the SRT options. The text in what names the case in a failure.
void expectSameFields(const StreamUrlParser& a, const StreamUrlParser& b, const std::string& what)
{
    EXPECT_EQ(a.mTarget, b.mTarget) << what;
    EXPECT_EQ(a.mScheme, b.mScheme) << what;
    EXPECT_EQ(a.mUrl, b.mUrl) << what;
    EXPECT_EQ(a.mHost, b.mHost) << what;
    EXPECT_EQ(a.mPort, b.mPort) << what;
    EXPECT_EQ(a.mApplication, b.mApplication) << what;
    EXPECT_EQ(a.mKey, b.mKey) << what;
    EXPECT_EQ(a.mApplicationOverride, b.mApplicationOverride) << what;
    EXPECT_EQ(a.mSrtOptions, b.mSrtOptions) << what;
    EXPECT_EQ(a.mServerIp, b.mServerIp) << what;
}

} // namespace

// A destination made from another (a server address added, a named target
// over it) is a new one: the one it was made from stays as it was, whoever
// still holds it.
TEST(StreamUrlParser, MadeFromAnotherLeavesItAsItWas)
{
    const char* urls[] = {
        "rtmp://a.example:1935/live/abc",
        "srt://h:9000?mode=caller&passphrase=p",
        "rtmp://srt://g:7000?streamid=s",
        "rtsp://cam/stream",
    };
    for (const char* url : urls) {
        const std::optional<StreamUrlParser> earlier = StreamUrlParser::parse(url);
        ASSERT_TRUE(earlier) << url;
        // A full copy with its own strings and option list, so it still shows the state before the
        // two calls below.
        const StreamUrlParser kept = *earlier;
        const StreamUrlParser withIp = earlier->setIp("10.0.0.9");
        // Target 6 is YouTube: it replaces host, application, override, key and URL, so a write
        // through to earlier would show.
        const StreamUrlParser named = StreamUrlParser::setDefaultTarget(6, 0, "key", &*earlier);
        expectSameFields(*earlier, kept, url);
        EXPECT_EQ(withIp.mServerIp, "10.0.0.9") << url;
        EXPECT_EQ(named.mKey, "key") << url;
        EXPECT_EQ(earlier->mServerIp, "") << url;
        EXPECT_EQ(earlier->mUrl, url);
    }
}

// Nothing of an earlier destination (an SRT port, options, an RTMP
// application or key, a target's application override) reaches a parsed
// one: equal URLs make equal destinations.
TEST(StreamUrlParser, EachParseStartsFromACleanRecord)
{
    const char* urls[] = {
        "rtmp://a.example:1935/live/abc",
        "rtmp://b.example/app/key",
        "rtmps://h:443/rtmp/k",
        "srt://h:9000?mode=caller",
        "srt://h",
        "rtmp://srt://h:9000",
        "rtsp://cam/stream",
    };
    // Its override is "live2", which gives the check below a value that a parsed destination must
    // not have.
    const StreamUrlParser youTube = StreamUrlParser::setDefaultTarget(6, 0, "key");
    for (const char* url : urls) {
        const std::optional<StreamUrlParser> first = StreamUrlParser::parse(url);
        const std::optional<StreamUrlParser> second = StreamUrlParser::parse(url);
        ASSERT_TRUE(first && second) << url;
        expectSameFields(*first, *second, url);
        EXPECT_EQ(first->mApplicationOverride, "") << url;
        EXPECT_NE(first->mApplicationOverride, youTube.mApplicationOverride) << url;
        EXPECT_TRUE(compareStreamUrl(*first, *second)) << url;
    }
}

// The RTSP path returns before any splitting, so "cam" is not stored as host even though the URL
// contains it.
TEST(StreamUrlParser, RtspSetsOnlyTheUrl)
{
    const std::optional<StreamUrlParser> parsed = StreamUrlParser::parse("rtsp://cam/stream");
    ASSERT_TRUE(parsed);
    const StreamUrlParser& url = *parsed;
    EXPECT_EQ(url.mScheme, StreamProtocol::RTSP);
    EXPECT_EQ(url.mUrl, "rtsp://cam/stream");
    EXPECT_EQ(url.mHost, "");
    EXPECT_EQ(url.mKey, "");
}

TEST(StreamUrlParser, NullUrlIsInvalid)
{
    EXPECT_FALSE(StreamUrlParser::parse(nullptr));
}

// Runs each target number over one earlier destination, to show what the endpoint replaces and
// what it leaves.
TEST(StreamUrlParser, DefaultTargets)
{
    // Target and protocol are plain numbers, as setDefaultTarget takes them; 0 and 99 both reach
    // the default endpoint, which has no host and keeps the earlier application.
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
    // The application a target without its own keeps.
    const std::optional<StreamUrlParser> before = StreamUrlParser::parse("rtmp://before/before/old");
    ASSERT_TRUE(before);
    for (const auto& c : cases) {
        // Host "before" must disappear from each result, application "before" stays only for
        // targets 8, 9, 0 and 99, and key "old" gives way to "k".
        const StreamUrlParser url = StreamUrlParser::setDefaultTarget(c.target, c.protocol, "k", &*before);
        EXPECT_EQ(url.mTarget, static_cast<StreamingTarget>(c.target));
        EXPECT_EQ(url.mApplication, c.application) << c.target;
        EXPECT_EQ(url.mApplicationOverride, c.applicationOverride) << c.target;
        // The table says only whether a host is set, not which. A host kept from the earlier
        // destination would show up for targets 1, 11, 12, 0 and 99, whose endpoints have an empty
        // one.
        EXPECT_EQ(!url.mHost.empty(), c.hasHost) << c.target;
        EXPECT_EQ(url.mScheme, c.scheme) << c.target;
        EXPECT_EQ(url.mKey, "k");
        EXPECT_EQ(url.mUrl, c.prefix + url.mHost + "/" + c.application + "/k") << c.target;
    }
}

// No earlier destination is given, so each value comes from the endpoint table, the key or an
// empty record.
TEST(StreamUrlParser, DefaultTargetEndpoints)
{
    EXPECT_EQ(StreamUrlParser::setDefaultTarget(2, 0, "k").mUrl, "rtmp://localhost/veltra/k");
    const StreamUrlParser facebook = StreamUrlParser::setDefaultTarget(5, 0, "k");
    EXPECT_THAT(facebook.mHost, ::testing::EndsWith(":443"));
    EXPECT_EQ(facebook.mUrl, "rtmps://" + facebook.mHost + "/rtmp/k");
    const StreamUrlParser youTube = StreamUrlParser::setDefaultTarget(6, 0, "k");
    // The URL holds "live2/x" and not the override "live2", which is a separate field.
    EXPECT_EQ(youTube.mUrl, "rtmp://" + youTube.mHost + "/live2/x/k");
    const StreamUrlParser orvik = StreamUrlParser::setDefaultTarget(8, 0, "k");
    const StreamUrlParser orvikLocal = StreamUrlParser::setDefaultTarget(9, 0, "k");
    EXPECT_EQ(orvik.mHost, orvikLocal.mHost);
}

TEST(StreamUrlParser, DefaultTargetKeepsKeyWithoutANewOne)
{
    // Null and "" must behave alike. The cast gives the list one element type, const char*; a bare
    // nullptr beside the literal would not let the type be deduced.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        const std::optional<StreamUrlParser> earlier = StreamUrlParser::parse("rtmp://h/app/old");
        ASSERT_TRUE(earlier);
        const StreamUrlParser url = StreamUrlParser::setDefaultTarget(2, 0, key, &*earlier);
        EXPECT_EQ(url.mKey, "old");
        EXPECT_EQ(url.mUrl, "rtmp://localhost/veltra/old");
    }
}

TEST(StreamUrlParser, SetIp)
{
    // Longer than kMaxServerIpLength, so 128 of the 200 digits are kept, and no warning is
    // expected for the cut.
    const std::string longAddress(200, '1');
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
        // Starts with a server address set, so an empty result shows that a refusal removes the
        // old one.
        const StreamUrlParser old = StreamUrlParser::setDefaultTarget(2, 0, "k").setIp("old");
        std::optional<StreamUrlParser> url;
        // The fields are const, so a destination cannot be assigned: emplace builds it inside the
        // lambda while the log is being captured.
        const std::string log = captureLog([&] { url.emplace(old.setIp(c.ip)); });
        EXPECT_EQ(url->mServerIp, c.expected);
        EXPECT_EQ(log, c.warning);
    }
}

TEST(StreamUrlParser, PrintsOptionTexts)
{
    const StreamUrlParser url = StreamUrlParser::setDefaultTarget(6, 0, "k");
    EXPECT_EQ(text(url), "--stream-target=YouTube");
    // The address comes first, with one blank after it; a colon and a port in it are passed
    // through.
    EXPECT_EQ(text(url.setIp("10.0.0.1:5960")), "--ip-server=10.0.0.1:5960 --stream-target=YouTube");
}

TEST(StreamingTarget, Names)
{
    // One entry more than there are targets: value 13 lies past the name table and must print
    // nothing.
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
    const StreamUrlParser base = StreamUrlParser::parse("srt://h:9000?mode=caller")->setIp("1.2.3.4");
    const StreamUrlParser youTube = StreamUrlParser::setDefaultTarget(6, 1, "k");

    // These do not take part: the full URL, the SRT options, the target.
    const StreamUrlParser same = StreamUrlParser::parse("rtmp://srt://h:9000?mode=listener&x=y")->setIp("1.2.3.4");
    // Both have scheme SRT, host "h", port 9000 and the same server address; only the prefix and
    // the query differ.
    EXPECT_TRUE(compareStreamUrl(base, same));
    // CustomURL and TxSRT both have an empty host and application, so with protocol 4 given only
    // the target differs.
    EXPECT_TRUE(
        compareStreamUrl(StreamUrlParser::setDefaultTarget(1, 4, "k"), StreamUrlParser::setDefaultTarget(12, 4, "k")));

    // In each row just one compared field differs, so a field dropped from compareStreamUrl fails
    // its own row and no other. Twitch made over youTube ends with the same host, application
    // "app" and key as plain Twitch, but still carries "live2".
    const struct {
        const char* change;
        StreamUrlParser a;
        StreamUrlParser b;
    } cases[] = {
        {"scheme", StreamUrlParser::setDefaultTarget(1, 4, "k"), StreamUrlParser::setDefaultTarget(1, 1, "k")},
        {"host", base, StreamUrlParser::parse("srt://x:9000?mode=caller")->setIp("1.2.3.4")},
        {"port", base, StreamUrlParser::parse("srt://h:1?mode=caller")->setIp("1.2.3.4")},
        {"application", *StreamUrlParser::parse("rtmp://h/a/k"), *StreamUrlParser::parse("rtmp://h/x/k")},
        {"key", *StreamUrlParser::parse("rtmp://h/a/k"), *StreamUrlParser::parse("rtmp://h/a/x")},
        // A target after YouTube keeps its override, as any field the
        // target does not set.
        {"application override", StreamUrlParser::setDefaultTarget(7, 1, "k", &youTube),
         StreamUrlParser::setDefaultTarget(7, 1, "k")},
        {"server address", base, base.setIp("1.2.3.5")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(compareStreamUrl(c.a, c.b)) << c.change;
}
