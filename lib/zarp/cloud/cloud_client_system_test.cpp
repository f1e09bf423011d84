// The cloud client against the test cloud, in the sandbox: pairing, the
// account connection, its losses and the back-off, and the chunked upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/testing/cloud_sandbox.h"
#include "zarp/cloud/testing/hex_text.h"

using namespace CloudTesting;

namespace {

// The values below are fixed so that the tests can search for them literally, both in requests and
// in whatever the processes wrote.
const char kSecret[] = "apple-banana-cherry";
const char kRegisterToken[] = "tok-register-1";
const char kAccountToken[] = "acct-token-XYZ";
const char kDeviceId[] = "dev-77";
const char kUuid[] = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

// No secret reaches anything the processes wrote.
void expectNoSecrets(CloudSandbox& cloud, const TestSupport::RunResult& result)
{
    // Joins standard output, standard error and the syslog records, so that one search per secret
    // covers all three. Only the plain text is looked for; the ids are not secrets and may appear.
    std::string everything = result.out + result.err;
    for (const auto& record : cloud.sandbox().syslogRecords())
        everything += record + "\n";
    for (const char* secret : {kSecret, kRegisterToken, kAccountToken})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " was written out";
}

// Scripts the cloud's side of a first pairing. When the first device connection opens, it sends
// the secret and then the register token with the device id. The second rule answers the client's
// "registertoaccount" request with the account token, which is what lets the client move on to the
// account socket.
Json pairingScenario()
{
    return {
        {"timeout", 150},
        {"rules",
         {{{"endpoint", "device"},
           {"conn", 0},
           {"on", "open"},
           {"do",
            {{{"wait", 0.1}},
             {{"send", {{"type", "generated-secret"}, {"secret", kSecret}}}},
             {{"wait", 0.1}},
             {{"send", {{"type", "register-to-account"}, {"token", kRegisterToken}, {"deviceId", kDeviceId}}}}}}},
          {{"endpoint", "device"},
           {"on", "action:registertoaccount"},
           {"do",
            {{{"send", {{"type", "registered-to-account"}, {"deviceId", kDeviceId}, {"token", kAccountToken}}}}}}}}}};
}

// Keeps the order of the record, so neighbouring entries can be subtracted to get the gap between
// attempts. Callers also use the size as the number of attempts, refused ones included.
std::vector<double> handshakeTimes(const std::vector<Json>& record, const std::string& endpoint)
{
    std::vector<double> times;
    for (const auto& entry : select(record, {{"event", "handshake"}, {"endpoint", endpoint}}))
        times.push_back(entry["t"].get<double>());
    return times;
}

// The delay (microseconds) the library logs after each back-off wait, in
// order: the steps it took, however long the handshakes between them.
std::vector<long> backoffDelays(const std::vector<Json>& logs)
{
    std::vector<long> delays;
    const std::string marker = "current delay: ";
    // Entries without a message, or without the marker, are passed over. For "current delay:
    // 300000" the text after the marker is parsed to 300000, and stol stops at the first character
    // that is not a digit.
    for (const Json& entry : logs) {
        const std::string message = entry.value("message", "");
        const size_t at = message.find(marker);
        if (at != std::string::npos)
            delays.push_back(std::stol(message.substr(at + marker.size())));
    }
    return delays;
}

// Packs each reported state and reason into one number, state times 1000 plus reason, so a whole
// sequence can be compared at once. State 3 with reason 255 becomes 3255, and state 0 with reason
// 1 becomes 1.
std::vector<int> states(const std::vector<Json>& calls)
{
    std::vector<int> out;
    for (const auto& call : select(calls, {{"call", "cloudConnectionCallback"}}))
        out.push_back(call["state"].get<int>() * 1000 + call["reason"].get<int>());
    return out;
}

} // namespace

// Covers two runs in one sandbox: the first has no pairing data and goes through the device
// socket, the second starts from what the first one stored. The later part therefore depends on
// everything before it.
TEST(CloudClientSystem, PairsAfreshThenRestartsStraightToAccount)
{
    CloudSandbox cloud("cloud_pairing");
    auto result = cloud.runHost(pairingScenario(), {"--until", "state:3"});
    // Asserted rather than expected, because a failed run leaves nothing useful to check below;
    // the host's error output is shown instead.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectNoSecrets(cloud, result);
    auto record = cloud.record();
    auto calls = cloud.calls();

    // The device socket opens with the UUID and the device information.
    auto deviceHandshakes = select(record, {{"event", "handshake"}, {"endpoint", "device"}});
    ASSERT_EQ(deviceHandshakes.size(), 1u);
    const Json& query = deviceHandshakes[0]["query"];
    EXPECT_EQ(deviceHandshakes[0]["path"], "/qa");
    EXPECT_EQ(query["dv"], "BranteqUpgraded");
    EXPECT_EQ(query["sv"], "2.4.1");
    EXPECT_EQ(query["mv"], "1.17.2");
    EXPECT_EQ(query["sn"], "VeltraOS");
    EXPECT_EQ(query["di"], "VX-0042");
    // There is no stored secret on a first start, so the query must not carry one.
    EXPECT_FALSE(query.contains("secret"));
    std::string uuid = query["uuid"];
    // The text form has 32 hex digits and 4 hyphens. Index 14 is the first digit of the third
    // group, after 8 digits, a hyphen, 4 digits and another hyphen, and holds the version: 4 for a
    // random UUID. The size is asserted first so that the index is valid.
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');

    // The secret reaches the host, stored scrambled under the QA key.
    auto words = select(calls, {{"call", "returnThreeWords"}, {"words", kSecret}});
    EXPECT_EQ(words.size(), 1u);
    auto secretStores = select(calls, {{"call", "storePairingData"}, {"key", "731f825179c2wagdd"}});
    ASSERT_EQ(secretStores.size(), 1u);
    std::string stored = bytesOf(secretStores[0]["data"]);
    // First the secret must not be readable in the stored bytes; then scrambling them once more
    // with the same second argument must give the text back. The secret is stored joined to the
    // UUID by "&", using 2, while the id and the token below use 1.
    EXPECT_EQ(stored.find(kSecret), std::string::npos);
    EXPECT_EQ(ZarpCloud::scramblePairingData(stored, 2), std::string(kSecret) + "&" + uuid);
    // A zero byte inside the data would cut it short wherever it is handled as a C string.
    EXPECT_EQ(stored.find('\0'), std::string::npos);
    auto idStores = select(calls, {{"call", "storePairingData"}, {"key", "599r55432w2qdidqa"}});
    ASSERT_EQ(idStores.size(), 1u);
    EXPECT_EQ(ZarpCloud::scramblePairingData(bytesOf(idStores[0]["data"]), 1), kDeviceId);
    auto tokenStores = select(calls, {{"call", "storePairingData"}, {"key", "21499575982qsatqa"}});
    ASSERT_EQ(tokenStores.size(), 1u);
    EXPECT_EQ(ZarpCloud::scramblePairingData(bytesOf(tokenStores[0]["data"]), 1), kAccountToken);

    // The pairing request, exactly.
    auto requests = select(record, {{"event", "frame"}, {"endpoint", "device"}, {"opcode", 1}});
    ASSERT_EQ(requests.size(), 1u);
    // The device information is JSON text held inside a JSON string, hence the doubled escapes.
    // The comparison is exact, so member order counts too. The token is the register token, since
    // the account token only arrives in the answer to this request.
    EXPECT_EQ(
        requests[0]["text"],
        std::string("{\"action\":\"registertoaccount\",\"deviceInfo\":\"{\\\"identifier\\\":\\\"VX-0042\\\","
                    "\\\"model\\\":\\\"unknown\\\",\\\"name\\\":\\\"unknown\\\",\\\"systemName\\\":\\\"VeltraOS\\\","
                    "\\\"systemVersion\\\":\\\"2.4.1\\\"}\",\"deviceType\":\"BranteqUpgraded\",\"secret\":\"")
            + kSecret + "\",\"token\":\"" + kRegisterToken + "\"}");

    // The device socket closes for the account socket, which asks for the link.
    auto closes = select(record, {{"event", "frame"}, {"endpoint", "device"}, {"opcode", 8}});
    // Opcode 8 is the WebSocket close frame, and 1000 is the normal closure code.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["code"], 1000);
    EXPECT_EQ(closes[0]["reason"], "we-are-moving-to-account-ws");
    auto accountHandshakes = select(record, {{"event", "handshake"}, {"endpoint", "account"}});
    ASSERT_EQ(accountHandshakes.size(), 1u);
    EXPECT_EQ(accountHandshakes[0]["query"]["token"], kAccountToken);
    EXPECT_EQ(accountHandshakes[0]["query"]["di"], "VX-0042");
    // The close frame must be recorded before the account handshake, which shows that the client
    // leaves one socket before it opens the other.
    EXPECT_GT(accountHandshakes[0]["t"].get<double>(), closes[0]["t"].get<double>());
    auto links = select(record, {{"event", "frame"}, {"endpoint", "account"}, {"text", "{\"action\":\"get-link\"}"}});
    EXPECT_EQ(links.size(), 1u);
    // The complete list of reports: state 2, then state 3, each with reason 255, and no loss in
    // between.
    EXPECT_EQ(states(calls), (std::vector<int>{2255, 3255}));

    // A restart with the stored pairing data goes straight to the account.
    auto restart = cloud.runHost({{"timeout", 150}, {"rules", Json::array()}}, {"--until", "state:3"});
    ASSERT_EQ(restart.exitCode, 0) << restart.err;
    expectNoSecrets(cloud, restart);
    record = cloud.record();
    // The record covers both runs. One device handshake in total means the restart made none, and
    // the two account handshakes below are one from each run.
    EXPECT_EQ(select(record, {{"event", "handshake"}, {"endpoint", "device"}}).size(), 1u);
    accountHandshakes = select(record, {{"event", "handshake"}, {"endpoint", "account"}});
    ASSERT_EQ(accountHandshakes.size(), 2u);
    EXPECT_EQ(accountHandshakes[1]["query"]["token"], kAccountToken);
}

// Sends a file of three parts and has the cloud refuse the middle one. The refused part must go
// through the clean-up exchange: reported missing, offered again with a new URL, sent a second
// time, and only then counted as complete.
TEST(CloudClientSystem, UploadsThreePartsAndAsksAgainForTheRefusedOne)
{
    CloudSandbox cloud("cloud_upload");
    // The pairing data is put in place beforehand, so the host starts directly on the account
    // connection.
    cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
    // 4 MiB, or 4194304 bytes, so the parts start at 0, 4194304 and 8388608. The 403 in the
    // scenario is tied to the second of these.
    const uint64_t part = 4 * 1024 * 1024;
    Json scenario = {{"timeout", 300}, {"rules", Json::array()}, {"upload", {{{"offset", part}, {"status", 403}}}}};
    auto result = cloud.runHost(scenario, {"--upload-parts", "3", "--timeout-s", "240"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectNoSecrets(cloud, result);
    auto record = cloud.record();
    auto calls = cloud.calls();

    auto urlRequests = select(record, {{"event", "frame"}, {"endpoint", "account"}, {"opcode", 1}});
    int partRequests = 0;
    for (const auto& frame : urlRequests) {
        // The account socket carries other requests as well, so each text frame is parsed and
        // those with another action are skipped.
        Json request = Json::parse(frame["text"].get<std::string>());
        if (request["action"] != "signed-part-url")
            continue;
        EXPECT_EQ(request["deviceID"], kDeviceId);
        EXPECT_EQ(request["size"], part);
        ++partRequests;
    }
    // Three and not four, although there are four PUTs: the URL for the repeated part comes with
    // the clean-up answer and is not asked for.
    EXPECT_EQ(partRequests, 3);

    // Every part's stored object is the part; the refused PUT gave no
    // uploadComplete until the part was sent again.
    for (uint64_t offset : {uint64_t(0), part, 2 * part}) {
        auto parts = select(calls, {{"call", "part"}, {"offset", offset}});
        ASSERT_EQ(parts.size(), 1u);
        auto stored = select(record, {{"event", "put"}, {"offset", offset}, {"status", 200}});
        // Exactly one successful PUT per offset. For the middle part that is the second try, as
        // the refused one has status 403 and is filtered out.
        ASSERT_EQ(stored.size(), 1u) << offset;
        EXPECT_EQ(stored[0]["sha256"], parts[0]["sha256"]);
        EXPECT_EQ(stored[0]["size"], part);
        // As a post of the bytes carries it: the storage's signed URLs are
        // made for that request.
        EXPECT_EQ(stored[0]["content_type"], "application/x-www-form-urlencoded");
    }
    // The host called uploadChunk twice for this offset. The first result only has to be non-zero,
    // whatever the code; the second must be 0.
    auto refused = select(calls, {{"call", "uploadChunkResult"}, {"offset", part}});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0]["status"], 0);
    EXPECT_EQ(refused[1]["status"], 0);
    auto completes = select(calls, {{"call", "uploadComplete"}, {"offset", part}});
    ASSERT_EQ(completes.size(), 1u);
    auto missing = select(calls, {{"call", "listOfMissingChunks"}});
    ASSERT_EQ(missing.size(), 1u);
    // The missing list names the refused part alone, at offset 4194304 and with its full size.
    EXPECT_EQ(missing[0]["ranges"], Json::parse("[{\"offset\":4194304,\"size\":4194304}]"));
    // The part is complete only after it was reported missing, so the single uploadComplete
    // belongs to the second PUT.
    EXPECT_LT(missing[0]["t"].get<double>(), completes[0]["t"].get<double>());
    // Two verdicts are expected: first not done, with exactly one part's bytes remaining, then
    // done.
    auto verdicts = select(calls, {{"call", "fileUploadComplete"}});
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[0]["done"], 0);
    EXPECT_EQ(verdicts[0]["remaining"], part);
    EXPECT_EQ(verdicts[1]["done"], 1);
}

namespace {

// One row of the table below: the pairing data to start from, the cloud's script, the options that
// end the host's run, and the checks on what the cloud recorded and the host was called with.
struct MatrixRow {
    const char* label;
    bool paired; // the host holds device secret, id and token
    Json rules;
    std::vector<std::string> hostOptions;
    // Called after the host has exited, so both lists are complete.
    std::function<void(const std::vector<Json>& record, const std::vector<Json>& calls)> check;
    // When given, the delays the library logs after its back-off waits.
    std::optional<std::vector<long>> delays = std::nullopt;
};

} // namespace

// Runs each way of losing a connection as its own row, with its own sandbox. The rows differ in
// what must happen to the token, whether the loss is reported, and whether the client waits before
// it connects again.
TEST(CloudClientSystem, CloseAndFailureMatrix)
{
    const std::vector<MatrixRow> rows = {
        {"account going away reconnects at once and asks for the link again",
         true,
         {{{"endpoint", "account"}, {"conn", 0}, {"on", "open"}, {"do", {{{"wait", 0.3}}, {{"close", {1001, ""}}}}}}},
         {"--until", "state:3", "--until-count", "2"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             EXPECT_EQ(handshakeTimes(record, "account").size(), 2u);
             // Reconnected at once: no back-off step through the pairing data.
             EXPECT_EQ(select(calls, {{"call", "readPairingDataRequest"}}).size(), 3u);
             // Connections are counted from 0, so conn 1 is the second one, and it must ask for
             // the link like the first.
             EXPECT_EQ(select(record, {{"event", "frame"}, {"conn", 1}, {"text", "{\"action\":\"get-link\"}"}}).size(),
                       1u);
             EXPECT_EQ(states(calls), (std::vector<int>{3255, 3255}));
         }},
        {"account abnormal close waits one step, then reconnects",
         true,
         {{{"endpoint", "account"}, {"conn", 0}, {"on", "open"}, {"do", {{{"wait", 0.3}}, {{"abort", true}}}}},
          {{"endpoint", "account"}, {"conn", 1}, {"on", "open"}, {"do", {{{"finish", true}}}}}},
         {"--until", "never"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             auto times = handshakeTimes(record, "account");
             ASSERT_EQ(times.size(), 2u);
             auto closed = select(record, {{"event", "closed"}, {"endpoint", "account"}, {"conn", 0}});
             ASSERT_EQ(closed.size(), 1u);
             // Measured from the recorded end of the first connection, because the time it stayed
             // open must not count as waiting. It is only a lower bound, since a busy machine can
             // stretch the gap.
             EXPECT_GE(times[1] - closed[0]["t"].get<double>(), 0.2);
             // The first loss of a working connection is not reported, nor
             // the first attempt's success.
             EXPECT_EQ(states(calls), (std::vector<int>{3255}));
             // An abnormal close says nothing about the token, so the pairing data must stay.
             EXPECT_TRUE(select(calls, {{"call", "removePairingData"}}).empty());
         },
         // One 200 ms step from the first delay, read from the library's
         // log: the gap above also holds a handshake, however long it takes.
         std::vector<long>{300000}},
        {"account closed with 1000 unpaired: token removed, back to pairing",
         true,
         {{{"endpoint", "account"},
           {"conn", 0},
           {"on", "open"},
           {"do", {{{"wait", 0.3}}, {{"close", {1000, "unpaired"}}}}}}},
         {"--until", "state:2"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             // Only the token is given up. The secret and UUID survive, and the device handshake
             // below must present both of them.
             EXPECT_EQ(select(calls, {{"call", "removePairingData"}, {"key", "21499575982qsatqa"}}).size(), 1u);
             auto device = select(record, {{"event", "handshake"}, {"endpoint", "device"}});
             ASSERT_EQ(device.size(), 1u);
             EXPECT_EQ(device[0]["query"]["secret"], kSecret);
             EXPECT_EQ(device[0]["query"]["uuid"], kUuid);
         }},
        {"account handshake answered 401: FailedAuth, token removed, back to pairing",
         true,
         {{{"endpoint", "account"}, {"conn", 0}, {"on", "handshake"}, {"do", {{{"reject", 401}}}}}},
         {"--until", "state:2"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             // 1 is state 0 with reason 1, the failed authentication; 2255 is the device socket
             // opening afterwards.
             EXPECT_EQ(states(calls), (std::vector<int>{1, 2255}));
             EXPECT_EQ(select(calls, {{"call", "removePairingData"}, {"key", "21499575982qsatqa"}}).size(), 1u);
             // One attempt only: after a 401 the same token must not be tried again.
             EXPECT_EQ(handshakeTimes(record, "account").size(), 1u);
             EXPECT_EQ(select(record, {{"event", "open"}, {"endpoint", "device"}}).size(), 1u);
         }},
        {"missing pongs: the account closes with 1012 and reconnects, token kept",
         true,
         {{{"endpoint", "account"}, {"conn", 0}, {"on", "handshake"}, {"do", {{{"stop_reading", 12}}}}},
          {{"endpoint", "account"}, {"conn", 1}, {"on", "open"}, {"do", {{{"finish", true}}}}}},
         {"--until", "never", "--timeout-s", "40"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             auto closes = select(record, {{"event", "frame"}, {"endpoint", "account"}, {"conn", 0}, {"opcode", 8}});
             // The cloud stops reading, so no pongs come back, and it is the client that has to
             // give up and send this close frame with its own code and reason.
             ASSERT_EQ(closes.size(), 1u);
             EXPECT_EQ(closes[0]["code"], 1012);
             EXPECT_EQ(closes[0]["reason"], "reason_AccountPongTimeOut");
             EXPECT_EQ(handshakeTimes(record, "account").size(), 2u);
             // A silent connection is no sign of a bad token, so nothing is removed and the second
             // handshake can use the same data.
             EXPECT_TRUE(select(calls, {{"call", "removePairingData"}}).empty());
             EXPECT_EQ(states(calls), (std::vector<int>{3255}));
         }},
        {"the device closes: local-normal, nothing reported, no reconnect",
         true,
         Json::array(),
         {"--close-all-when", "state:3", "--until", "never", "--timeout-s", "4"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             auto closes = select(record, {{"event", "frame"}, {"endpoint", "account"}, {"opcode", 8}});
             // With no rules in the scenario, the cloud never starts a close; this frame comes
             // from the host's request.
             ASSERT_EQ(closes.size(), 1u);
             EXPECT_EQ(closes[0]["code"], 1000);
             EXPECT_EQ(closes[0]["reason"], "local-normal");
             // The run lasts until its time-out, so a reconnect would have had time to show up as
             // a second handshake.
             EXPECT_EQ(handshakeTimes(record, "account").size(), 1u);
             EXPECT_EQ(states(calls), (std::vector<int>{3255}));
         }},
        {"device socket lost while unpaired: reported, reconnected after a step",
         false,
         {{{"endpoint", "device"}, {"conn", 0}, {"on", "open"}, {"do", {{{"wait", 0.2}}, {{"abort", true}}}}}},
         {"--until", "state:2", "--until-count", "2"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             // Unlike a working account connection, a lost device socket is reported: state 0 with
             // reason 0, then state 1 and state 2 again, both with reason 255.
             EXPECT_EQ(states(calls), (std::vector<int>{2255, 0, 1255, 2255}));
             auto times = handshakeTimes(record, "device");
             ASSERT_EQ(times.size(), 2u);
             auto closed = select(record, {{"event", "closed"}, {"endpoint", "device"}, {"conn", 0}});
             ASSERT_EQ(closed.size(), 1u);
             EXPECT_GE(times[1] - closed[0]["t"].get<double>(), 0.2);
         }},
        {"device secret refused with 401: dropped, paired anew after a step",
         false,
         {{{"endpoint", "device"}, {"conn", 0}, {"on", "handshake"}, {"do", {{{"reject", 401}}}}}},
         {"--until", "state:2"},
         [](const std::vector<Json>& record, const std::vector<Json>& calls) {
             // The refused value is the secret, so its key is the one removed, where the account
             // rows remove the token's.
             EXPECT_EQ(select(calls, {{"call", "removePairingData"}, {"key", "731f825179c2wagdd"}}).size(), 1u);
             auto device = select(record, {{"event", "handshake"}, {"endpoint", "device"}});
             ASSERT_EQ(device.size(), 2u);
             EXPECT_EQ(device[0]["query"]["secret"], kSecret);
             // The second attempt carries no secret, which makes it a fresh pairing like that of a
             // device never paired before.
             EXPECT_FALSE(device[1]["query"].contains("secret"));
             // A refused handshake never becomes an open connection, so the wait is measured from
             // one handshake to the next.
             EXPECT_GE(device[1]["t"].get<double>() - device[0]["t"].get<double>(), 0.2);
         }},
    };
    for (const auto& row : rows) {
        // Names the row in every failure message, since all rows share the same check lines.
        SCOPED_TRACE(row.label);
        // Created inside the loop so that no row sees pairing data or records left by another.
        CloudSandbox cloud("cloud_matrix");
        if (row.paired)
            cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
        else
            cloud.storePairing(kSecret, kUuid, "", "");
        std::vector<std::string> options = row.hostOptions;
        options.insert(options.end(), {"--log-all", cloud.path("log-all.jsonl")});
        auto result = cloud.runHost({{"timeout", 150}, {"rules", row.rules}}, options);
        // The device-closes row runs until its time-out: nothing follows the close.
        bool waitsForTimeout = std::find(row.hostOptions.begin(), row.hostOptions.end(), "--close-all-when")
            != row.hostOptions.end();
        // 3 is the exit code of a run that ended by its time-out. Two other rows also say "--until
        // never", but their second connection has a "finish" step, so they are expected to exit
        // with 0.
        EXPECT_EQ(result.exitCode, waitsForTimeout ? 3 : 0) << result.err;
        expectNoSecrets(cloud, result);
        row.check(cloud.record(), cloud.calls());
        if (row.delays) {
            EXPECT_EQ(backoffDelays(cloud.logs()), *row.delays);
        }
    }
}

TEST(CloudClientSystem, BackoffStepsBetweenRefusedHandshakes)
{
    // Seven refused handshakes: five 200 ms steps, then 1 s steps.
    CloudSandbox cloud("cloud_backoff");
    cloud.storePairing(kSecret, kUuid, kDeviceId, kAccountToken);
    // One rule per connection number, 0 to 6, so the eighth attempt meets no rule, is accepted and
    // ends the run at state 3.
    Json rules = Json::array();
    for (int conn = 0; conn < 7; ++conn)
        rules.push_back({{"endpoint", "account"}, {"conn", conn}, {"on", "handshake"}, {"do", {{{"reject", 503}}}}});
    auto result = cloud.runHost({{"timeout", 150}, {"rules", rules}},
                                {"--until", "state:3", "--log-all", cloud.path("log-all.jsonl")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto times = handshakeTimes(cloud.record(), "account");
    // Seven refused and one accepted. Asserted, because the loop below reads times[i + 1] up to
    // index 7.
    ASSERT_EQ(times.size(), 8u);
    const double steps[] = {0.2, 0.2, 0.2, 0.2, 0.2, 1.0, 1.0};
    // Every step is waited out before the next handshake.
    for (int i = 0; i < 7; ++i)
        EXPECT_GE(times[i + 1] - times[i], steps[i]) << "after refusal " << i;
    // The schedule moves from 200 ms to 1 s steps after the fifth attempt:
    // the delay the library records after each step grows by 200 ms five
    // times, then by 1 s. (The gaps above cannot tell the steps apart on a
    // busy machine: each also holds a TLS handshake and three reads of the
    // pairing data, which there outgrow the difference between the steps.)
    EXPECT_EQ(backoffDelays(cloud.logs()),
              (std::vector<long>{300000, 500000, 700000, 900000, 1100000, 2100000, 3100000}));
    auto calls = cloud.calls();
    // Reported from the second attempt on: Connecting, then each loss.
    auto reported = states(calls);
    // Asserted because back() on an empty vector is undefined.
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 3255);
    // 1255 is state 1 with reason 255, and 0 is state 0 with reason 0. Exact counts are compared,
    // so both an extra and a dropped report fail the test.
    EXPECT_EQ(std::count(reported.begin(), reported.end(), 1255), 6);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), 0), 5);
}
