// The facade's own rules that need no cloud: direct-view clients, the
// connection-level table, environments and delegate forwarding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarp/cloud/orvik_device_client.h"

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
    OrvikDeviceClient client(1, unitInfo(), 0, 1, 0);
    RecordingHost host;
    client.setCloudConnDelegate(&host, false, false);
    client.connect();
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
    EXPECT_EQ(host.calls, (std::vector<std::string>{"read 735c225384c4qscqa", "words four-five-six",
                                                    "remove 21499575982qsatqa"}));
}
