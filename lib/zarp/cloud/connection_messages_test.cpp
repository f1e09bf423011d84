// The device and account connections' handling of cloud messages, through
// their callback tables, without a cloud: what is stored, reported and
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarp/cloud/account.h"
#include "zarp/cloud/device.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/testing/call_record.h"

using namespace ZarpCloud;

namespace {

// take() hands over the notes and empties the record, so a test calls it first to drop what an
// earlier one left.
CloudTesting::CallRecord gCalls;

DeviceClientCallbacks recordingTable()
{
    DeviceClientCallbacks table;
    table.storePairingDataCB = [](void*, const PairingDataRecord* r) {
        // Undoes the scrambling so that the rows can state plain text. Device stores the secret
        // with kind 2 and the id and token with kind 1; the key name tells them apart, which ties
        // this table to environment 1.
        std::string key(r->key, r->keyLength);
        int kind = key == pairingKeyName(PairingValue::kDeviceSecret, 1) ? 2 : 1;
        gCalls.note("store " + key + " " + scramblePairingData(std::string(r->data, r->dataLength), kind));
    };
    table.returnThreeWords = [](void*, const char* words) { gCalls.note(std::string("words ") + words); };
    table.didJoinAccount = [](void*) { gCalls.note("join"); };
    table.didLinkToShow = [](void*) { gCalls.note("link"); };
    return table;
}

// Device skips its pairing and join callbacks when this pointer is null, so the tests need a real
// address.
int facade; // stands for the facade: only its address is passed back

DeviceInfo unitInfo()
{
    DeviceInfo info;
    info.deviceType = 31;
    info.identifier = "VX-1";
    info.systemName = "VeltraOS";
    info.systemVersion = "1.0";
    return info;
}

} // namespace

TEST(DeviceMessages, PairingMessagesStoreAndReport)
{
    gCalls.take();
    // One Device takes the rows in order, and each row builds on the state left before it: the
    // first secret is still on offer when the second arrives, so the second is ignored. No
    // connection was made, so the UUID is empty and the stored secret ends in a bare &.
    Device device(&facade, recordingTable(), unitInfo(), 1, 0);
    struct Row {
        const char* label;
        std::string message;
        std::vector<std::string> expected;
    };
    // Longer than the store holds: storeValue skips it, while the device id is still stored and
    // the join still reported.
    const std::string longToken(600, 't');
    const Row rows[] = {
        {"a new secret is stored with the UUID and reported",
         R"({"type":"generated-secret","secret":"red-green-blue"})",
         {"store 735c225384c4qscqa red-green-blue&", "words red-green-blue"}},
        {"a second secret while one is offered changes nothing",
         R"({"type":"generated-secret","secret":"one-two-three"})",
         {}},
        {"malformed messages are dropped whole", R"({"type":5,"secret":"x"})", {}},
        {"not JSON", "type{{", {}},
        {"registered without a token", R"({"type":"registered-to-account","deviceId":"d-1"})", {}},
        {"registered without websocketUrl: id, then token, then the account",
         R"({"type":"registered-to-account","deviceId":"d-1","token":"tk-1"})",
         {"store 599r55432w2qdidqa d-1", "store 21499575982qsatqa tk-1", "join"}},
        {"a token the store cannot hold whole is not stored cut",
         R"({"type":"registered-to-account","deviceId":"d-2","token":")" + longToken + R"("})",
         {"store 599r55432w2qdidqa d-2", "join"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        device.messageFactory(row.message);
        EXPECT_EQ(gCalls.take(), row.expected);
    }
}

TEST(AccountMessages, ShowLinkIsTakenOnlyWhole)
{
    gCalls.take();
    Account account(&facade, recordingTable(), 1, 0);
    // A run of members without braces, so that a row can put the type before it and its own
    // websocketUrl after it.
    const std::string link =
        R"("showId":"s","deviceId":"d","zarpID":77,"createdAt":1.5,"token":"show-tk","name":"n","slot":"a")";
    struct Row {
        const char* label;
        std::string message;
        bool linked;
        std::string url;
    };
    // The rows share one Account, so the two refused messages expect the URL that the dev row left
    // behind. The last row keeps the members before zarpID and then gives it as a string where a
    // number is due.
    const Row rows[] = {
        {"a wss URL is followed", R"({"type":"link-to-show",)" + link + R"(,"websocketUrl":"wss://show.example/x"})",
         true, "wss://show.example/x"},
        {"null falls back to the environment's", R"({"type":"link-to-show",)" + link + R"(,"websocketUrl":null})", true,
         ""},
        {"another scheme falls back too", R"({"type":"link-to-show",)" + link + R"(,"websocketUrl":"ws://plain/"})",
         true, ""},
        {"inside a dev wrapper",
         R"({"type":"dev","freeform":{"type":"link-to-show",)" + link + R"(,"websocketUrl":"wss://inner/"}})", true,
         "wss://inner/"},
        {"a missing member leaves everything as it was",
         R"({"type":"link-to-show","showId":"s","websocketUrl":"wss://other/"})", false, "wss://inner/"},
        {"zarpID of another type",
         R"({"type":"link-to-show",)" + link.substr(0, link.find("\"zarpID\""))
             + R"("zarpID":"77","createdAt":1.5,"token":"t","name":"n","slot":"a","websocketUrl":"wss://z/"})",
         false, "wss://inner/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        account.messageFactory(row.message);
        EXPECT_EQ(gCalls.take(), row.linked ? std::vector<std::string>{"link"} : std::vector<std::string>{});
        EXPECT_EQ(account.showWebsocketUrl(), row.url);
        // The last row carries the token t, so finding show-tk here shows that a refused message
        // did not replace the token.
        EXPECT_EQ(account.showToken(), "show-tk");
        EXPECT_EQ(account.zarpID(), 77);
    }
}

TEST(AccountMessages, DevMessageWithoutInnerTypeIsShownCut)
{
    Account account(&facade, recordingTable(), 1, 0);
    const std::string small = R"({"type":"dev","freeform":{"note":"hi"}})";
    const std::string huge = R"({"type":"dev","freeform":{"note":")" + std::string(200000, 'x') + R"("}})";
    testing::internal::CaptureStdout();
    account.messageFactory(small);
    account.messageFactory(huge);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Orvik.DevMsg: " + small + "\n"), std::string::npos) << "a short one whole";
    // Searching from the end of the first line finds the second message's prefix and not the first
    // one again.
    const size_t second = out.find("Orvik.DevMsg: ", out.find('\n'));
    ASSERT_NE(second, std::string::npos);
    const std::string line = out.substr(second, out.find('\n', second) - second);
    // The message has 200,037 bytes, 34 before the filler and 3 after it. The printed line must
    // stay within 300 characters, prefix included, yet name the full size.
    EXPECT_LE(line.size(), 300u);
    EXPECT_NE(line.find("... (" + std::to_string(huge.size()) + " bytes)"), std::string::npos) << line;
    EXPECT_TRUE(gCalls.take().empty());
}
