// The flat interface against the test cloud, through flat_test_host: the
// ZARP client released and started again while the show keeps pushing its
// server list (and started anew by the next announcement), a chunk upload
// with its completion, a refused certificate, and pairing with the three
// words and their reset. Run under the sandbox.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox_run.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/testing/cloud_sandbox.h"

using namespace CloudTesting;

namespace {

const char kSecret[] = "apple-banana-cherry";
const char kUuid[] = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
const char kDeviceId[] = "dev-77";
const char kAccountToken[] = "acct-token-XYZ";

// A session key long enough for every datagram (1,100 bytes, base64).
std::string longKey() {
  std::string key;
  for (int i = 0; i < 1468; ++i)
    key += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 37 + 11) % 64];
  return key;
}

std::vector<std::string> host(CloudSandbox& cloud, std::vector<std::string> options) {
  std::vector<std::string> command{TestSupport::buildPath("lib/zarp/flat/flat_test_host"), "--store",
                                   cloud.path("pairing.json"), "--calls", cloud.path("calls.jsonl")};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

Json zarpConfig() {
  return {{"type", "get-device-service-config-return"},
          {"deviceServiceConfig",
           {{"profileLUT", Json::object()},
            {"encoderProfiles", Json::object()},
            {"services",
             {{"svc",
               {{"id", "zarp-1"},
                {"type", "ZARP"},
                {"userReadableService", "Live"},
                {"showClass", "Live"},
                {"stats", {{"level", "none"}, {"interval", 3}}}}}}}}}};
}

Json servers() {
  return {
      {"type", "server-return"},
      {"servers",
       {{{"serverId", "srv-1"}, {"ipv4", "127.0.0.1"}, {"state", "running"}, {"zarpEncryptionKeyBase64", longKey()}}}}};
}

// The account links the show; the show answers the chain and then pushes
// its server list again and again.
Json pushingShow(int pushes, int timeoutS) {
  Json link = {
      {"type", "link-to-show"}, {"showId", "show-31"}, {"deviceId", kDeviceId},
      {"zarpID", 4242},         {"createdAt", 1.5e9},  {"token", "show-token"},
      {"name", "Camera 1"},     {"slot", "A"},         {"websocketUrl", "wss://show.qa.orvikcloud.com:443/qa"}};
  Json capabilities = {
      {"type", "connection-context-message"},
      {"capabilities",
       Json({{"talkback", {{"talkbackConfig", {{"enabled", true}}}}}, {"receiving", {{"enabled", true}}}}).dump()}};
  Json devices = {{"type", "device-return"},
                  {"devices", {{{"deviceId", kDeviceId}, {"name", "Camera 1"}, {"slot", "A"}}}}};
  Json show = {{"type", "show-return"}, {"show", {{"title", "Evening News"}, {"showId", "show-31"}}}};
  return {{"timeout", timeoutS},
          {"rules",
           {{{"endpoint", "account"}, {"on", "action:get-link"}, {"do", {{{"send", link}}}}},
            {{"endpoint", "show"},
             {"on", "open"},
             {"do",
              {{{"wait", 0.1}},
               {{"send", capabilities}},
               {{"wait", 1.0}},
               {{"repeat", {{"times", pushes}, {"every", 0.003}, {"do", {{{"send", servers()}}}}}}}}}},
            {{"endpoint", "show"}, {"on", "action:get-device-service-config"}, {"do", {{{"send", zarpConfig()}}}}},
            {{"endpoint", "show"}, {"on", "action:show"}, {"do", {{{"send", show}}}}},
            {{"endpoint", "show"}, {"on", "action:devices"}, {"do", {{{"send", devices}}}}},
            {{"endpoint", "show"}, {"on", "action:servers"}, {"do", {{{"send", servers()}}}}}}}};
}

}  // namespace

// Three hundred rounds of release and start against the pushes show the
// race (a few dozen already did); the host's and the cloud's time-outs only
// bound a hang, far beyond the rounds' time on a loaded machine. The last
// start needs an announcement after the rounds, so the show pushes for as
// long as the host may run (every 3 ms for 600 s), not for the rounds' time
// on a quiet machine.
TEST(FlatCloudSystem, ReleaseWhileTheShowPushesAndTheNextAnnouncementStartsAgain) {
  CloudSandbox cloud("flat_release");
  cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
  auto result = cloud.runUnderCloud(pushingShow(200000, 660),
                                    host(cloud, {"--mode", "release", "--rounds", "300", "--timeout-s", "600"}));
  ASSERT_EQ(result.exitCode, 0) << result.err.substr(result.err.size() > 4000 ? result.err.size() - 4000 : 0);
  auto calls = cloud.calls();
  ASSERT_EQ(select(calls, {{"call", "rounds"}, {"n", 300}}).size(), 1u);
  EXPECT_EQ(select(calls, {{"call", "restarted"}, {"ok", true}}).size(), 1u);
  EXPECT_GE(select(calls, {{"call", "didStart"}}).size(), 2u);
}

// zarp-peer plays the show's ZARP server. It takes bundles only from a client
// it counts as connected (after the client's first heartbeat), so the host
// sends once the peer says so, not merely once its own side connected.
TEST(FlatCloudSystem, TalkbackRequestsReachTheZarpServerAndABurstSurvivesTheRelease) {
  CloudSandbox cloud("flat_talkback");
  cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
  std::vector<std::string> command{
      "/bin/bash", "-c",
      "cd " + cloud.path("") + " && echo " + longKey() + " | base64 -d > key.bin || exit 2; " +
          TestSupport::buildPath("platform/zarp_peer/zarp-peer") +
          " --interface lo --zarp-id 4242 --key-file key.bin > peer.out 2> peer.err & peer=$!; "
          // Polls peer.out for a line while the program named stays alive.
          "await() { while kill -0 $2 2>/dev/null; do grep -q \"^$1\" peer.out && return 0; sleep 0.05; done; "
          "return 1; }; "
          "await ready $peer; \"$@\" --go-file go & host=$!; await connected $host && touch go; "
          "wait $host; status=$?; kill $peer; wait $peer; exit $status",
      "host"};
  auto hostCommand = host(cloud, {"--mode", "talkback", "--timeout-s", "240"});
  command.insert(command.end(), hostCommand.begin(), hostCommand.end());
  auto result = cloud.runUnderCloud(pushingShow(3000, 300), command);
  auto text = [&](const char* name) {
    std::ifstream file(cloud.path(name));
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return all.substr(0, 3000);
  };
  ASSERT_EQ(result.exitCode, 0) << result.err.substr(0, 3000) << text("peer.out") << text("peer.err")
                                << text("calls.jsonl") << text("record.jsonl");
  EXPECT_EQ(select(cloud.calls(), {{"call", "requestsSent"}}).size(), 1u);
  std::vector<std::string> netio;
  std::ifstream in(cloud.path("peer.out"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("netio ", 0) == 0) netio.push_back(line.substr(6));
  ASSERT_GE(netio.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(netio.begin(), netio.begin() + 4),
            (std::vector<std::string>{R"([{"m":{"r":{"r":0}},"t":9}])", R"([{"m":{"r":{"p":{"fv":0.5},"r":8}},"t":9}])",
                                      R"([{"m":{"r":{"p":{"bv":true,"ch":3},"r":11}},"t":9}])",
                                      R"([{"m":{"r":{"p":{"iv":5},"r":1}},"t":9}])"}));
}

TEST(FlatCloudSystem, UploadsAnEightMebibyteChunkAndCompletesTheFile) {
  CloudSandbox cloud("flat_upload");
  cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
  Json scenario = {{"timeout", 300}, {"rules", Json::array()}};
  auto result =
      cloud.runUnderCloud(scenario, host(cloud, {"--mode", "upload", "--part-mib", "8", "--timeout-s", "240"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto calls = cloud.calls();
  auto parts = select(calls, {{"call", "part"}});
  ASSERT_EQ(parts.size(), 1u);
  auto stored = select(cloud.record(), {{"event", "put"}, {"offset", 0}, {"status", 200}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["sha256"], parts[0]["sha256"]);
  EXPECT_EQ(stored[0]["size"], 8u << 20);
  EXPECT_EQ(select(calls, {{"call", "uploadChunkResult"}, {"status", 0}}).size(), 1u);
  auto verdicts = select(calls, {{"call", "fileUploadComplete"}});
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["done"], true);
}

TEST(FlatCloudSystem, AnUntrustedCertificateRefusesTheUpload) {
  CloudSandbox cloud("flat_upload_untrusted");
  cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
  // The websockets keep the test CA's certificate; the upload store shows
  // one no trusted CA signed. The host ends at the refusal: the time-outs
  // only bound a hang.
  Json scenario = {
      {"timeout", 300},
      {"rules", Json::array()},
      {"uploadCertificate", {{"cert", cloud.path("pki/untrusted.pem")}, {"key", cloud.path("pki/untrusted.key")}}}};
  auto result =
      cloud.runUnderCloud(scenario, host(cloud, {"--mode", "upload", "--part-mib", "1", "--timeout-s", "240"}));
  EXPECT_NE(result.exitCode, 0);
  auto calls = cloud.calls();
  auto results = select(calls, {{"call", "uploadChunkResult"}});
  ASSERT_GE(results.size(), 1u);
  for (const auto& r : results) EXPECT_NE(r["status"], 0) << r.dump();
  EXPECT_TRUE(select(cloud.record(), {{"event", "put"}}).empty());
  EXPECT_TRUE(select(calls, {{"call", "fileUploadComplete"}}).empty());
}

TEST(FlatCloudSystem, PairsWithThreeWordsAndResetsThem) {
  CloudSandbox cloud("flat_pairing");
  Json scenario = {
      {"timeout", 300},
      {"rules",
       {{{"endpoint", "device"},
         {"conn", 0},
         {"on", "open"},
         {"do",
          {{{"wait", 0.1}},
           {{"send", {{"type", "generated-secret"}, {"secret", kSecret}}}},
           {{"wait", 0.1}},
           {{"send", {{"type", "register-to-account"}, {"token", "tok-r"}, {"deviceId", kDeviceId}}}}}}},
        {{"endpoint", "device"},
         {"on", "action:registertoaccount"},
         {"do",
          {{{"send", {{"type", "registered-to-account"}, {"deviceId", kDeviceId}, {"token", kAccountToken}}}}}}}}}};
  auto result = cloud.runUnderCloud(scenario, host(cloud, {"--mode", "pair", "--timeout-s", "240"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto calls = cloud.calls();
  EXPECT_EQ(select(calls, {{"call", "returnThreeWords"}, {"words", kSecret}}).size(), 1u);
  EXPECT_EQ(select(calls, {{"call", "threeWords"}, {"words", kSecret}}).size(), 1u);
  using ZarpCloud::PairingValue;
  for (auto value : {PairingValue::kDeviceSecret, PairingValue::kDeviceId, PairingValue::kAccountToken}) {
    const std::string key = ZarpCloud::pairingKeyName(value, 1);
    EXPECT_GE(select(calls, {{"call", "storePairingData"}, {"key", key}}).size(), 1u) << key;
    EXPECT_EQ(select(calls, {{"call", "removePairingData"}, {"key", key}}).size(), 1u) << key;
  }
  EXPECT_EQ(select(calls, {{"call", "reset"}, {"ok", true}}).size(), 1u);
}
