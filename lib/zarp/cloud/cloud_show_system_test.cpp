// The cloud client joined to a show of the test cloud, in the sandbox: the
// show chain from the pushed connection context to the ZARP start, the
// records the host receives, post-stats, and the facade's destruction while
// the cloud keeps pushing.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "zarp/cloud/testing/cloud_sandbox.h"
#include "zarp/cloud/testing/hex_text.h"

using namespace CloudTesting;

namespace {

const char kSecret[] = "apple-banana-cherry";
const char kAccountToken[] = "acct-token-XYZ";
const char kDeviceId[] = "dev-77";
const char kUuid[] = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
const char kShowToken[] = "show-token-Q7x";
const char kZarpKey[] = "WmFycEtleVNlY3JldDEyMw==";
// The value after auth= is also searched for by itself in expectNoSecrets, so output that holds
// only the query part of this URL still fails the test.
const char kRtmpUrl[] = "rtmp://ingest.example/live?auth=RtmpUrlPass";
const char kRtmpKey[] = "rtmpStreamKey-998";

// The host's call records carry secrets as digests, in fields such as keySha256, so a test hashes
// the value it expects and compares the two hex texts.
std::string sha256Hex(const std::string& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hexOf(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string slurp(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// No secret reaches standard output, standard error, the syslog or any
// log call of the library (printed or not).
void expectNoSecrets(CloudSandbox& cloud, const TestSupport::RunResult& result)
{
    // The file name must be the one the run was given with --log-all, as it is in both tests that
    // call this.
    std::string everything = result.out + result.err + slurp(cloud.path("log-all.jsonl"));
    for (const auto& record : cloud.sandbox().syslogRecords())
        everything += record + "\n";
    // A plain substring search, so a secret is found inside a longer line or URL too. The failure
    // message names which one it was.
    for (const char* secret : {kSecret, kAccountToken, kShowToken, kZarpKey, kRtmpUrl, kRtmpKey, "RtmpUrlPass"})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " was written out";
}

// The first test expects these values back in returnAccountIDAndNickname, with updateAvailable
// turned into status 1.
Json accountContext()
{
    return {{"type", "connection-context-message"},
            {"firmwareUpdateStatus", "updateAvailable"},
            {"user", {{"accountName", "Studio North"}}},
            {"userId", "user-5"},
            {"device", {{"name", "Camera 1"}}}};
}

// An encoder profile is found in two steps: the service's profileId picks an entry of profileLUT,
// and that entry's encoderProfileLUT maps a picture format to a key of encoderProfiles. With P1,
// 1080p29.97 leads to "7", the HEVC profile of 8000000, and 1080i25 to "8", the H.264 profile of
// 6000000.
Json profileTables()
{
    return {{"profileLUT",
             {{"P1",
               {{"name", "Standard"},
                {"canAllowFrameRateConforming", false},
                {"encoderProfileLUT", {{"1080p29.97", "7"}, {"1080i25", "8"}}}}}}},
            {"encoderProfiles",
             {{"7",
               {{"bFrames", 2},
                {"bitrate", 8000000},
                {"CBR", true},
                {"gopLength", 60},
                {"videoCodec", "hevc"},
                {"audioBitrate", 128000},
                {"audioChannels", 2},
                {"audioEncoding", "aac"},
                {"audioSample", 48000},
                {"bpp", 10},
                {"colorSpace", "cs_420"}}},
              {"8",
               {{"bFrames", 0},
                {"bitrate", 6000000},
                {"CBR", false},
                {"gopLength", 50},
                {"videoCodec", "h264"},
                {"audioBitrate", 96000},
                {"audioChannels", 2},
                {"audioEncoding", "aac"},
                {"audioSample", 44100},
                {"bpp", 8},
                {"colorSpace", "cs_422"}}}}}};
}

// Each service travels with the profile tables, so its profileId "P1" can be resolved within the
// same message. The scenario uses this message both as the answer to a request on the show
// connection and as an unrequested push on the account connection.
Json serviceConfig(const Json& service)
{
    Json config = profileTables();
    config["services"] = {{"svc", service}};
    return {{"type", "get-device-service-config-return"}, {"deviceServiceConfig", config}};
}

// The stats settings and customLatencyMS are checked in didConnectToShow, where they must arrive
// as "debug", 3 and 650; the names, class and recording mode are checked in the serviceInfo
// record.
Json zarpConfig()
{
    return serviceConfig({{"id", "zarp-1"},
                          {"type", "ZARP"},
                          {"userReadableService", "Live show"},
                          {"userReadableServiceDescription", "Streams to the show"},
                          {"showClass", "Live"},
                          {"showClassName", "Main"},
                          {"profileId", "P1"},
                          {"recordingMode", "SingleRecording"},
                          {"stats", {{"level", "debug"}, {"interval", 3}}},
                          {"zarp", {{"customLatencyMS", 650}}}});
}

// The location is the URL without its query, so the test can compare it as plain text while url
// and key are compared as digests.
Json rtmpConfig()
{
    return serviceConfig({{"id", "rtmp-1"},
                          {"type", "RTMP"},
                          {"userReadableService", "Restream"},
                          {"userReadableServiceDescription", "To the platform"},
                          {"url", kRtmpUrl},
                          {"key", kRtmpKey},
                          {"location", "rtmp://ingest.example/live"},
                          {"profileId", "P1"}});
}

// avpsOutputFormatId selects fmt-a from avpsOutputFormats. Its output format (HEVC 4:2:0,
// progressive, 29.97) and its one allowed input (H.264 4:2:2, interlaced, 25) differ in codec,
// rate, scan and audio, so mixing them up shows in the expected records.
Json showReply()
{
    Json format = {
        {"audioFormat", {{"format", "aac"}, {"sampleRate", "hz48000"}, {"channels", 2}}},
        {"videoFormat",
         {{"format", "hevc_420"}, {"framerate", "fps29_97"}, {"frameSize", "size_1080"}, {"scan", "progressive"}}},
        {"allowableInputFormats",
         {{{"audioFormat", {{"format", "aac"}, {"sampleRate", "hz44100"}, {"channels", 1}}},
           {"videoFormat",
            {{"format", "h264_422"},
             {"framerate", "fps25"},
             {"frameSize", "size_1080"},
             {"scan", "topFieldFirst_serialSuccessive"}}}}}}};
    return {{"type", "show-return"},
            {"show",
             {{"title", "Evening News"},
              {"showId", "show-31"},
              {"avpsOutputFormatId", "fmt-a"},
              {"showPackageDescription", {{"avpsOutputFormats", {{"fmt-a", format}}}}}}}};
}

Json capabilities(bool tally, bool talkback, bool receiving)
{
    Json inner = {{"tally", {{"enabled", tally}}},
                  {"talkback", {{"talkbackConfig", {{"enabled", talkback}}}}},
                  {"receiving", {{"enabled", receiving}}}};
    // The capabilities are sent as JSON text inside the JSON message, hence the dump: the receiver
    // has to parse the string a second time to reach the flags.
    return {{"type", "connection-context-message"}, {"capabilities", inner.dump()}};
}

// The account links the show; the show answers the chain's requests.
Json showScenario(int timeout)
{
    // The answer to the account connection's get-link action. Its websocketUrl and token must
    // reappear in the show's handshake, and its zarpID, 4242, in didConnectToShow.
    Json link = {
        {"type", "link-to-show"}, {"showId", "show-31"}, {"deviceId", kDeviceId},
        {"zarpID", 4242},         {"createdAt", 1.5e9},  {"token", kShowToken},
        {"name", "Camera 1"},     {"slot", "A"},         {"websocketUrl", "wss://show.qa.orvikcloud.com:443/qa"}};
    Json servers = {
        {"type", "server-return"},
        {"servers",
         {{{"serverId", "srv-0"}, {"ipv4", "198.51.100.4"}, {"state", "stopped"}, {"zarpEncryptionKeyBase64", "old"}},
          {{"serverId", "srv-1"},
           {"ipv4", "203.0.113.7"},
           {"state", "running"},
           {"zarpEncryptionKeyBase64", kZarpKey}}}}};
    Json devices = {{"type", "device-return"},
                    {"devices", {{{"deviceId", kDeviceId}, {"name", "Camera 1"}, {"slot", "A"}}}}};
    // A rule with "conn" 0 applies to the first connection of its endpoint, so the account context
    // and the RTMP service are sent once even if the account reconnects. The other rules have no
    // "conn" and also serve later connections, which the reconnect tests rely on. The show's
    // context, sent 0.1 after its socket opens, sets off the four requests that the last rules
    // answer.
    return {{"timeout", timeout},
            {"rules",
             {{{"endpoint", "account"},
               {"conn", 0},
               {"on", "open"},
               {"do", {{{"send", accountContext()}}, {{"send", rtmpConfig()}}}}},
              {{"endpoint", "account"}, {"on", "action:get-link"}, {"do", {{{"send", link}}}}},
              {{"endpoint", "show"},
               {"on", "open"},
               {"do", {{{"wait", 0.1}}, {{"send", capabilities(true, false, true)}}}}},
              {{"endpoint", "show"}, {"on", "action:get-device-service-config"}, {"do", {{{"send", zarpConfig()}}}}},
              {{"endpoint", "show"}, {"on", "action:show"}, {"do", {{{"send", showReply()}}}}},
              {{"endpoint", "show"}, {"on", "action:devices"}, {"do", {{{"send", devices}}}}},
              {{"endpoint", "show"}, {"on", "action:servers"}, {"do", {{{"send", servers}}}}}}}};
}

// Keeps the recorded order, so that positions in the result can be compared as before and after.
std::vector<std::string> callNames(const std::vector<Json>& calls)
{
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call["call"]);
    return names;
}

} // namespace

TEST(CloudShowSystem, ChainFromContextToZarpStart)
{
    CloudSandbox cloud("cloud_show_chain");
    // With the pairing already stored the client can go straight to the account, which is why
    // showScenario needs no rule for the device endpoint.
    cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
    // The look-ups and post-stats are tied to didConnectToShow because they depend on what the
    // show chain has delivered by then. The linger gives a repeated call time to arrive, and the
    // exact counts below would then fail.
    auto result = cloud.runHost(showScenario(150),
                                {"--zarp-live", "--until", "lookupsDone", "--post-stats-when", "didConnectToShow",
                                 "--lookups-when", "didConnectToShow", "--linger-ms", "700", "--log-all",
                                 cloud.path("log-all.jsonl")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectNoSecrets(cloud, result);
    auto record = cloud.record();
    auto calls = cloud.calls();

    // The show socket opens on the linked URL with the show token.
    auto handshakes = select(record, {{"event", "handshake"}, {"endpoint", "show"}});
    ASSERT_GE(handshakes.size(), 1u);
    // The link's URL ends in "/qa"; the handshake is expected with a slash after it, ahead of the
    // query.
    EXPECT_EQ(handshakes[0]["path"], "/qa/");
    EXPECT_EQ(handshakes[0]["query"]["token"], kShowToken);
    EXPECT_EQ(handshakes[0]["query"]["di"], "VX-0042");

    // The pushed context starts the chain, in order.
    std::vector<std::string> texts;
    // Opcode 1 is a WebSocket text frame; selecting it keeps pings and close frames out of the
    // numbered sequence.
    for (const auto& frame : select(record, {{"event", "frame"}, {"endpoint", "show"}, {"opcode", 1}}))
        texts.push_back(frame["text"]);
    // Four chain requests and one post-stats. The assertion stops the test before the indexing
    // below could run past the end.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], std::string(R"({"action":"get-device-service-config","deviceID":")") + kDeviceId + "\"}");
    EXPECT_EQ(texts[1], R"({"action":"show"})");
    EXPECT_EQ(texts[2], R"({"action":"devices"})");
    EXPECT_EQ(texts[3], R"({"action":"servers"})");
    // post-stats: compact, two decimals truncated in single precision.
    EXPECT_EQ(texts[4],
              R"({"action":"post-stats","stats":{"bo":4.35,"cq":87,"fr":12.34,"la":-0.01,"lr":0.29,)"
              R"("mi":4,"mx":1200,"re":29.97,"su":1.15,"wm":"none"}})");

    // The account's information and its RTMP service reach the host.
    auto account = select(calls, {{"call", "returnAccountIDAndNickname"}});
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0]["userId"], "user-5");
    EXPECT_EQ(account[0]["accountName"], "Studio North");
    EXPECT_EQ(account[0]["deviceName"], "Camera 1");
    EXPECT_EQ(account[0]["status"], 1);
    // The serviceType tells the records apart: 2 is the RTMP service, 0 the ZARP service, and 255
    // stands for no service in the last test.
    auto rtmp = select(calls, {{"call", "serviceInfo"}, {"serviceType", 2}});
    ASSERT_EQ(rtmp.size(), 1u);
    EXPECT_EQ(rtmp[0]["urlSha256"], sha256Hex(kRtmpUrl));
    EXPECT_EQ(rtmp[0]["keySha256"], sha256Hex(kRtmpKey));
    EXPECT_EQ(rtmp[0]["location"], "rtmp://ingest.example/live");
    EXPECT_EQ(rtmp[0]["destinationFlag"], 1);

    // The ZARP service record, field by field.
    auto zarp = select(calls, {{"call", "serviceInfo"}, {"serviceType", 0}});
    ASSERT_EQ(zarp.size(), 1u);
    const Json& s = zarp[0];
    EXPECT_EQ(s["name"], "Live show");
    EXPECT_EQ(s["id"], "zarp-1");
    EXPECT_EQ(s["showClass"], 0);
    EXPECT_EQ(s["showClassName"], "Main");
    // zarpConfig gives no url or key. The record then holds the text "none", so the digest
    // expected here is that of the word, not of an empty string.
    EXPECT_EQ(s["urlSha256"], sha256Hex("none"));
    EXPECT_EQ(s["keySha256"], sha256Hex("none"));
    EXPECT_EQ(s["location"], "none");
    EXPECT_EQ(s["spare"], "none");
    EXPECT_EQ(s["description"], "Streams to the show");
    EXPECT_EQ(s["destinationFlag"], 255);
    EXPECT_EQ(s["uploadType"], 255);
    EXPECT_EQ(s["recordingMode"], 0);
    // One [size, rate, scan] entry for each key of P1's encoderProfileLUT, in ascending key order:
    // 1080i25 gives [2,2,2] and 1080p29.97 gives [2,3,0].
    EXPECT_EQ(s["allowed"], Json::parse("[[2,2,2],[2,3,0]]"));
    EXPECT_EQ(s["connectionText"], "");
    EXPECT_EQ(s["presetProfileName"], "Standard");
    EXPECT_EQ(s["canAllowFrameRateConforming"], 0);

    // The show information.
    auto infos = select(calls, {{"call", "zarpShowInfo"}});
    ASSERT_EQ(infos.size(), 1u);
    const Json& i = infos[0];
    EXPECT_EQ(i["showName"], "Evening News");
    EXPECT_EQ(i["deviceName"], "Camera 1");
    EXPECT_EQ(i["deviceSlotLabel"], "A");
    EXPECT_EQ(i["serverAvailable"], 1);
    // From capabilities(true, false, true): tally is on and talkback off. The third flag,
    // receiving, is checked as receivingEnabled in the start below.
    EXPECT_EQ(i["isTallyEnabled"], 1);
    EXPECT_EQ(i["isTalkbackEnabled"], 0);
    EXPECT_EQ(i["deviceOperationMode"], 1);
    EXPECT_EQ(i["outputFormat"], Json::parse("[2,3,0]"));
    // Codec first, chroma second, and rate, size and scan as the last three: hevc_420 gives 1 and
    // 0, then fps29_97 is 3, size_1080 is 2 and progressive is 0.
    EXPECT_EQ(i["outputVideo"], Json::parse("[1,0,0,3,2,0]"));
    EXPECT_EQ(i["outputAudio"], Json::parse("[0,0,2]"));
    EXPECT_EQ(i["showClass"], 0);
    EXPECT_EQ(i["showClassName"], "Main");
    EXPECT_EQ(i["emptyText"], "");
    // The allowed input in the same layouts: h264_422 gives 0 and 1, and fps25, size_1080 and top
    // field first each give 2. In the audio triple 44100 Hz is 1, AAC is 0, and the last number is
    // the channel count.
    EXPECT_EQ(i["inputs"], Json::parse(R"([{"video":[0,1,0,2,2,2],"audio":[1,0,1],"flag":0}])"));

    // Last, the start with the server's address, zarpID, key and settings.
    auto starts = select(calls, {{"call", "didConnectToShow"}});
    ASSERT_EQ(starts.size(), 1u);
    const Json& d = starts[0];
    EXPECT_EQ(d["deviceType"], 31);
    EXPECT_EQ(d["ipv4"], "203.0.113.7");
    EXPECT_EQ(d["zarpID"], 4242);
    EXPECT_EQ(d["keySha256"], sha256Hex(kZarpKey));
    EXPECT_EQ(d["statsLevel"], "debug");
    EXPECT_EQ(d["interval"], 3);
    EXPECT_EQ(d["latency"], 650);
    // The first start on this server, so it is a full one. The debug close in the last test
    // expects 1 here after reconnecting to the same server.
    EXPECT_EQ(d["settingsUpdateOnly"], 0);
    EXPECT_EQ(d["frameRate"], 3);
    EXPECT_EQ(d["receivingEnabled"], 1);
    EXPECT_EQ(d["triggerDidStart"], 0);
    EXPECT_EQ(d["wordsSha256"], sha256Hex(kSecret));
    auto names = callNames(calls);
    // Gives the position of the first call with that name. A name that was never recorded gets the
    // position past the end, so a missing left-hand call fails its comparison.
    auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("serviceInfo"), at("zarpShowInfo"));
    EXPECT_LT(at("zarpShowInfo"), at("didConnectToShow"));

    // The host's encoder-profile questions after the start.
    auto encoders = select(calls, {{"call", "encoderInfo"}});
    ASSERT_EQ(encoders.size(), 2u);
    EXPECT_EQ(encoders[0]["found"], 1);
    // Encoder profile 7 as numbers: 2 B-frames, the bit rate, CBR as 1, GOP length 60, HEVC as 1,
    // then the audio bit rate and channels, and at the end 10 bits and cs_420 as 0.
    EXPECT_EQ(encoders[0]["profile"], Json::parse("[2,8000000,1,60,1,128000,2,0,0,10,0]"));
    EXPECT_EQ(encoders[1]["found"], 0);
    EXPECT_TRUE(encoders[1]["profile"].is_null());
    auto preferred = select(calls, {{"call", "zarpPreferredEncoderSettings"}});
    ASSERT_EQ(preferred.size(), 1u);
    EXPECT_EQ(preferred[0]["found"], 1);
    EXPECT_EQ(preferred[0]["ownFormat"], true);
    // Encoder profile 8, the one that 1080i25 leads to, which is also the show's allowed input
    // format. Against profile 7, CBR off and H.264 read as 0, while 44100 Hz and cs_422 read as 1.
    EXPECT_EQ(preferred[0]["profile"], Json::parse("[0,6000000,0,50,0,96000,2,0,1,8,1]"));
}

// Destroys the client in the middle of traffic. The account and show rules repeat 2000 times at
// 0.002, about four seconds of pushing, while the run ends at the 20th serviceInfo, so frames are
// still arriving during and after the destructor. A host call made after that point is marked
// late.
TEST(CloudShowSystem, DestroyedWhileTheCloudPushesMakesNoLateCall)
{
    CloudSandbox cloud("cloud_show_destroy");
    // Fresh pairing: the device socket is pushed to while it pairs; then
    // the account and the show are pushed to without pause.
    Json scenario = showScenario(150);
    Json message = {{"type", "message"}};
    // No pairing is stored in this test, so the client has to pair first. The 20 small messages,
    // spread over about 0.1 seconds, fall between the generated secret and the order to register.
    scenario["rules"].push_back(
        {{"endpoint", "device"},
         {"conn", 0},
         {"on", "open"},
         {"do",
          {{{"send", {{"type", "generated-secret"}, {"secret", kSecret}}}},
           {{"repeat", {{"times", 20}, {"every", 0.005}, {"do", {{{"send", message}}}}}}},
           {{"send", {{"type", "register-to-account"}, {"token", "tok-r"}, {"deviceId", kDeviceId}}}}}}});
    // Completes the pairing: this reply hands over the device id and account token that the other
    // tests put into the store beforehand.
    scenario["rules"].push_back(
        {{"endpoint", "device"},
         {"on", "action:registertoaccount"},
         {"do", {{{"send", {{"type", "registered-to-account"}, {"deviceId", kDeviceId}, {"token", kAccountToken}}}}}}});
    scenario["rules"].push_back(
        {{"endpoint", "account"},
         {"on", "open"},
         {"do", {{{"repeat", {{"times", 2000}, {"every", 0.002}, {"do", {{{"send", accountContext()}}}}}}}}}});
    // The wait is longer than the 0.1 in showScenario's own show rule, so the normal context goes
    // out before the flood. The capabilities here are the reverse of that context's, so the pushes
    // change the state instead of only repeating it.
    scenario["rules"].push_back(
        {{"endpoint", "show"},
         {"on", "open"},
         {"do",
          {{{"wait", 0.2}},
           {{"repeat",
             {{"times", 2000},
              {"every", 0.002},
              {"do", {{{"send", zarpConfig()}}, {{"send", capabilities(false, true, false)}}}}}}}}}});
    auto result = cloud.runHost(scenario,
                                {"--zarp-live", "--until", "serviceInfo", "--until-count", "20", "--destroy-at-end",
                                 "--linger-ms", "800", "--log-all", cloud.path("log-all.jsonl")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectNoSecrets(cloud, result);
    auto calls = cloud.calls();
    // showScenario sends the account context once, so a second call shows that the repeated pushes
    // were reaching the host.
    EXPECT_GE(select(calls, {{"call", "returnAccountIDAndNickname"}}).size(), 2u);
    // Of the 20 serviceInfo calls that end the run, one is the account's RTMP service, which
    // leaves at least 19 for ZARP.
    EXPECT_GE(select(calls, {{"call", "serviceInfo"}, {"serviceType", 0}}).size(), 19u);
    // The host's own "end", after the destructor, is the one late call.
    auto late = select(calls, {{"late", true}});
    ASSERT_EQ(late.size(), 1u) << Json(late).dump();
    EXPECT_EQ(late[0]["call"], "end");
    // The cloud was still pushing when the client went: its sockets closed
    // under it, never by a close of the client's own. Each connection the
    // cloud pushed on is accounted for, with what its close said.
    auto record = cloud.record();
    for (const char* endpoint : {"account", "show"}) {
        auto closed = select(record, {{"event", "closed"}, {"endpoint", endpoint}});
        ASSERT_FALSE(closed.empty()) << endpoint << ": the cloud saw its connection end";
        for (const auto& close : closed)
            EXPECT_NE(close["reason"], "local-normal") << close.dump();
    }
    // Opcode 8 is a WebSocket close frame. No endpoint is given here, so the device connection is
    // covered as well.
    for (const auto& frame : select(record, {{"event", "frame"}, {"opcode", 8}}))
        EXPECT_NE(frame["reason"], "local-normal") << frame.dump();
}

TEST(CloudShowSystem, LossesOfTheShowConnection)
{
    struct Row {
        const char* label;
        Json rules;
        std::vector<std::string> hostOptions;
        size_t handshakes;
        bool backoff; // the second handshake waits at least one back-off step
        const char* ending; // the last host call the row expects
    };
    // The faults made by the cloud are limited to connection 0, so a second connection meets the
    // normal scenario and can reach didConnectToShow. Close code 1001 means going away and must
    // lead to a reconnect; 1000 is a normal close and must not. In the last row the three
    // serviceInfo calls are the RTMP service, the ZARP service and the final "no service" record.
    const Row rows[] = {
        {"a refused handshake is tried again after a back-off step",
         {{{"endpoint", "show"}, {"conn", 0}, {"on", "handshake"}, {"do", {{{"reject", 503}}}}}},
         {"--until", "didConnectToShow"},
         2,
         true,
         "didConnectToShow"},
        {"a dropped connection is linked again after a back-off step",
         {{{"endpoint", "show"}, {"conn", 0}, {"on", "open"}, {"do", {{{"abort", true}}}}}},
         {"--until", "didConnectToShow"},
         2,
         true,
         "didConnectToShow"},
        {"a going-away close reconnects to the same show",
         {{{"endpoint", "show"}, {"conn", 0}, {"on", "open"}, {"do", {{{"close", {1001, "moving"}}}}}}},
         {"--until", "didConnectToShow"},
         2,
         false,
         "didConnectToShow"},
        {"the debug going-away close reconnects to the same show",
         Json::array(),
         {"--until", "didConnectToShow", "--until-count", "2", "--debug-close-when", "didConnectToShow"},
         2,
         false,
         "didConnectToShow"},
        {"a normal close by the cloud ends the show and its service",
         {{{"endpoint", "show"},
           {"conn", 0},
           {"on", "action:servers"},
           {"do", {{{"wait", 0.3}}, {{"close", {1000, "removed"}}}}}}},
         {"--until", "serviceInfo", "--until-count", "3", "--linger-ms", "800"},
         1,
         false,
         "serviceInfo"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets its own sandbox and pairing, so connection numbers and recorded calls
        // start afresh.
        CloudSandbox cloud("cloud_show_losses");
        cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
        Json scenario = showScenario(150);
        // The row's rules come first: a rejected handshake answers nothing else.
        Json rules = row.rules;
        for (const auto& rule : scenario["rules"])
            rules.push_back(rule);
        scenario["rules"] = rules;
        std::vector<std::string> options = {"--zarp-live"};
        options.insert(options.end(), row.hostOptions.begin(), row.hostOptions.end());
        auto result = cloud.runHost(scenario, options);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto record = cloud.record();
        auto calls = cloud.calls();
        auto handshakes = select(record, {{"event", "handshake"}, {"endpoint", "show"}});
        // The count is exact, so a needless reconnect fails as well as a missing one. It also
        // guarantees that handshakes[1] exists for the back-off rows, which all expect two.
        ASSERT_EQ(handshakes.size(), row.handshakes);
        for (const auto& handshake : handshakes) {
            EXPECT_EQ(handshake["path"], "/qa/");
            // Holds for the second handshake too: a reconnect must use the same path and show
            // token as the first.
            EXPECT_EQ(handshake["query"]["token"], kShowToken);
        }
        if (row.backoff) {
            // Checks a lower bound alone, so a slow machine cannot fail the row.
            EXPECT_GE(handshakes[1]["t"].get<double>() - handshakes[0]["t"].get<double>(), 0.19);
        }
        auto named = select(calls, {{"call", row.ending}});
        ASSERT_FALSE(named.empty());
        bool debugClose = std::find(row.hostOptions.begin(), row.hostOptions.end(), "--debug-close-when")
            != row.hostOptions.end();
        if (debugClose) {
            // In this row the client itself closes the socket, so the cloud's record must hold its
            // close frame with the going-away code and the debug reason.
            auto closes = select(record, {{"event", "frame"}, {"endpoint", "show"}, {"opcode", 8}});
            ASSERT_FALSE(closes.empty());
            EXPECT_EQ(closes[0]["code"], 1001);
            EXPECT_EQ(closes[0]["reason"], "Debug_GoingAway_Close");
            EXPECT_EQ(named.back()["settingsUpdateOnly"], 1); // the same server: settings only
        }
        if (std::string(row.ending) == "serviceInfo") {
            // The last record must replace the ended service with an explicit "no service" entry,
            // and the host must be told of the disconnect exactly once, even with the 800 ms
            // linger.
            EXPECT_EQ(named.back()["serviceType"], 255);
            EXPECT_EQ(named.back()["description"], "no service");
            EXPECT_EQ(select(calls, {{"call", "didDisConnectFromShow"}}).size(), 1u);
        }
    }
}
