// The facade's own rules that need no cloud: direct-view clients, the
// connection-level table, environments and delegate forwarding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarp/cloud/device.h"
#include "zarp/cloud/orvik_device_client.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/service_info.h"
#include "zarp/transport/run_flags.h"

using namespace ZarpCloud;

namespace {

DeviceInfo unitInfo()
{
    DeviceInfo info;
    info.deviceType = 31;
    info.identifier = "VX-1";
    info.systemName = "VeltraOS";
    info.systemVersion = "1.0";
    return info;
}

// Logs its calls to one list, so a test can check their order and that nothing arrived. Keys are
// rebuilt from pointer and length, without relying on a closing NUL.
struct RecordingHost : DeviceClientCloudConnDelegate {
    std::vector<std::string> calls;
    void readPairingDataRequest(const char* key, uint32_t length) override
    {
        calls.push_back("read " + std::string(key, length));
    }
    void returnThreeWords(const char* words) override { calls.push_back(std::string("words ") + words); }
    void removePairingData(const char* key, uint32_t length) override
    {
        calls.push_back("remove " + std::string(key, length));
    }
};

} // namespace

TEST(OrvikDeviceClient, DirectViewHasNoCloudConnection)
{
    // The fourth argument is the connection type: the 1 given here is what getConnectType returns
    // below, while later tests pass 0 for a client that uses the cloud.
    OrvikDeviceClient client(1, unitInfo(), 0, 1, 0);
    RecordingHost host;
    client.setCloudConnDelegate(&host, false, false);
    client.connect();
    // With type 0, connect asks the delegate for pairing data, as a later test shows; the empty
    // list proves that type 1 does not.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(client.getConnectType(), 1);
    EXPECT_EQ(client.getDeviceType(), 31);
    const uint8_t data[4] = {1, 2, 3, 4};
    // No transfer can happen: never the 0 of a finished upload.
    EXPECT_EQ(client.uploadChunk("file", data, 0, sizeof data), 255);
}

TEST(OrvikDeviceClient, ConnectionLevelTransitions)
{
    OrvikDeviceClient client(1, unitInfo(), 0, 1, 0);
    auto update = client.callbacks().updateConnLevelCallback;
    struct Step {
        int32_t requested, expected;
    };
    // All steps run on one client, so each starts from the level the previous one left and their
    // order matters. Request 3 is ignored at level 1 but taken at level 2; requests 10 and 7 both
    // end at level 4, from which 2 and 1 are taken again.
    const Step steps[] = {{1, 1}, {3, 1}, {2, 2}, {3, 3}, {10, 4}, {2, 2}, {7, 4}, {1, 1}};
    for (const auto& step : steps) {
        update(&client, step.requested);
        EXPECT_EQ(client.getWebsoketConnLevel(), step.expected) << "request " << step.requested;
    }
}

TEST(OrvikDeviceClient, EnvironmentsAndTheirEndpoints)
{
    std::string device, account, show;
    ASSERT_TRUE(OrvikDeviceClient::environmentUrls(0, device, account, show));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(device.rfind("wss://", 0), 0u);
    EXPECT_EQ(device.back(), '/');
    ASSERT_TRUE(OrvikDeviceClient::environmentUrls(1, device, account, show));
    EXPECT_NE(account.find(":443/qa"), std::string::npos);
    ASSERT_TRUE(OrvikDeviceClient::environmentUrls(2, device, account, show));
    EXPECT_NE(show.find(":443/dev"), std::string::npos);
    EXPECT_FALSE(OrvikDeviceClient::environmentUrls(3, device, account, show));
    OrvikDeviceClient invalid(3, unitInfo(), 0, 1, 0);
    EXPECT_TRUE(invalid.deviceWebsocketUrl().empty());
}

TEST(OrvikDeviceClient, ForwardsToTheDelegateOnlyWhenOneIsSet)
{
    OrvikDeviceClient client(1, unitInfo(), 0, 0, 0);
    const auto& table = client.callbacks();
    table.returnThreeWords(&client, "one-two-three"); // no delegate yet: nothing
    RecordingHost host;
    client.setCloudConnDelegate(&host, false, false);
    client.connect(); // starts the pairing-data read chain
    table.returnThreeWords(&client, "four-five-six");
    client.removePairingDataCB("21499575982qsatqa", 17);
    // The host only records the read request and never answers it, so just the chain's first key
    // appears, the device secret's for environment 1. The words sent before a delegate was set are
    // absent: they are not kept for later delivery.
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"read 735c225384c4qscqa", "words four-five-six", "remove 21499575982qsatqa"}));
}

namespace {

// Plays both delegates with one list, so the order of calls across them is visible.
// returnThreeWords stays empty so that the words appear only where didConnectToShow passes them
// on.
struct ShowHost : DeviceClientCloudConnDelegate, DeviceClientZARPShowDelegate {
    std::vector<std::string> calls;
    void didConnectToShow(int32_t deviceType, const char* ip, int32_t zarpID, const char*, const char*, int32_t,
                          int32_t, uint8_t update, int32_t, uint8_t, uint8_t, const char* words) override
    {
        calls.push_back("start " + std::to_string(deviceType) + " " + ip + " " + std::to_string(zarpID)
                        + " update=" + std::to_string(update) + " words=" + words);
    }
    void didDisConnectFromShow(const char*, int32_t) override { calls.push_back("disconnect"); }
    void serviceInfo(const void* info) override
    {
        calls.push_back("service " + std::to_string(static_cast<const ORVIK_service_info*>(info)->serviceType));
    }
    void returnThreeWords(const char*) override { }
    void storePairingData(const PairingDataRecord* r) override
    {
        std::string key(r->key, r->keyLength);
        // The device secret is scrambled with kind 2 and the other values with kind 1; applying
        // the same kind again gives the clear text. The comparison uses environment 1, so a client
        // tested with this host must use it too, or its secret would be read with kind 1.
        int kind = key == pairingKeyName(PairingValue::kDeviceSecret, 1) ? 2 : 1;
        calls.push_back("store " + key + " " + scramblePairingData(std::string(r->data, r->dataLength), kind));
    }
};

} // namespace

TEST(OrvikDeviceClient, ShowStartsReachTheShowDelegateWhileZarpIsLive)
{
    OrvikDeviceClient client(1, unitInfo(), 0, 0, 0);
    ShowHost host;
    client.setCloudConnDelegate(&host, false, false);
    const auto& table = client.callbacks();
    table.returnThreeWords(&client, "red-green-blue");
    auto fire = [&](uint8_t update) {
        table.readyToFireZARP(&client, "203.0.113.7", 42, "k", "debug", 1, 500, update, 3, 0, 0);
    };
    fire(0); // no show delegate yet
    client.setZARPShowDelegate(&host, true, false);
    fire(0);
    table.removedFromShow(&client);
    ORVIK_service_info none;
    none.serviceType = kServiceNone;
    table.serviceInfoCallback(&client, &none); // ends the live service
    EXPECT_FALSE(OrvikDeviceClient::isZARPLive());
    // Neither this start nor the removal after it may leave an entry, because the service is no
    // longer live.
    fire(1);
    table.removedFromShow(&client);
    client.setIsZARPLive(true);
    zarp::debugZarpLocalRx = true; // a direct-view stream runs
    fire(0);
    // The flag is global, so it is cleared before the last start, which then gives the only
    // "update=1" entry.
    zarp::debugZarpLocalRx = false;
    fire(1);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"start 31 203.0.113.7 42 update=0 words=red-green-blue", "disconnect",
                                        "service 255", "start 31 203.0.113.7 42 update=1 words=red-green-blue"}));
    // The live flag is read through a static call and outlasts this client, so it is reset for
    // later tests. EXPECT checks do not leave the test, so this runs even after a mismatch.
    client.setIsZARPLive(false);
}

TEST(OrvikDeviceClient, EndpointsTimeOutAndStatisticsWithoutAShow)
{
    OrvikDeviceClient client(1, unitInfo(), 0, 0, 0);
    EXPECT_TRUE(client.setNewWebsocketUrls("wss://d.example/", "wss://a.example/", "wss://s.example/"));
    EXPECT_EQ(client.deviceWebsocketUrl(), "wss://d.example/");
    EXPECT_EQ(client.showWebsocketUrl(), "wss://s.example/");
    client.callbacks().updateConnLevelCallback(&client, 2); // the account is open
    // At level 2 new addresses are refused, and the account address read next is still the one
    // accepted at the start.
    EXPECT_FALSE(client.setNewWebsocketUrls("wss://x/", "wss://y/", "wss://z/"));
    EXPECT_EQ(client.accountWebsocketUrl(), "wss://a.example/");
    EXPECT_FALSE(client.setNewWebsocketUrls(nullptr, "wss://y/", "wss://z/"));
    client.updateConnTimeoutValue(5);
    client.debugGoingAwayClose(3); // nothing open: nothing happens
    client.debugGoingAwayClose(2);
    // The record is taken and freed even when nothing can be sent.
    client.postStats(new LinkStatsReport);
    // A client of connection type 2 has no show object, so this postStats call has to deal with
    // the record without one.
    OrvikDeviceClient direct(1, unitInfo(), 0, 2, 0);
    EXPECT_EQ(direct.show(), nullptr);
    direct.postStats(new LinkStatsReport);
}

TEST(LightweightDevice, ImportsPairingDataThroughTheHost)
{
    ShowHost host;
    DeviceClientCallbacks table;
    // The user pointer is the ShowHost address given to Device below. It must be cast back to
    // exactly that type: ShowHost has two bases, and a cast from void straight to one of them
    // could give a wrong address.
    table.storePairingDataCB = [](void* user, const PairingDataRecord* record) {
        static_cast<ShowHost*>(user)->storePairingData(record);
    };
    {
        Device device(1, table, &host);
        device.migrationStoreDeviceSecret("sun-moon-star", "1b4e28ba-2fa1-4d2b-883f-0016d3cca427");
        device.setDeviceIdAndToken("dev-5", "tok.en.x");
        device.storeDeviceID();
        device.storeAccountToken();
        EXPECT_EQ(device.threeWords(), "sun-moon-star");
    }
    // The host unscrambles before it logs, so clear text here also shows that each value was
    // scrambled with the kind its key calls for. The secret's record joins the three words and the
    // identifier with "&".
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"store 735c225384c4qscqa sun-moon-star&1b4e28ba-2fa1-4d2b-883f-0016d3cca427",
                                        "store 599r55432w2qdidqa dev-5", "store 21499575982qsatqa tok.en.x"}));
    // The process's own device connection is left alone.
    EXPECT_FALSE(Device::alive());
}
