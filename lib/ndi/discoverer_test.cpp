// NDI discovery through the NDI stand-in's finder, whose configuration text
// the stand-in keeps in the registry directory: by direct calls, and once
// through a real router with the buffers of the co-processor simulator.
#include "ndi/discoverer.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "Processing.NDI.Lib.h"
#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "message_router/ipi_driver.h"
#include "message_router/message_catalogue.h"
#include "message_router/router.h"
#include "message_router/testing/recording_router.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// The text createFinder puts before and after a valid server list; the tests build the expected
// configurations from these two.
const char* const kPrefix = "{ \"ndi\": {\"networks\": {\"discovery\": \"";
const char* const kSuffix = "\"}}}";

// NDI names a source after its host.
std::string sourceName(const std::string& name)
{
    // The buffer is zeroed and its last byte kept out of the call, so the name is terminated even
    // when it is cut.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string(host) + " (" + name + ")";
}

// Gives each test a registry directory of its own, so that finders of other tests do not show up,
// and a router that only records, so that the handlers can be called directly.
class DiscovererTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(mTemp.path().empty());
        setenv("VELTRA_NDI_DIR", mTemp.path().c_str(), 1);
        // The tests search the captured log for LOG_INFO lines, so the level is raised until
        // TearDown.
        setLogLevel(6);
    }
    void TearDown() override { setLogLevel(4); }

    // The configuration texts of the finders that live now.
    std::vector<std::string> finderConfigs()
    {
        // The directory is read afresh at each call. Its order is unspecified, so comparing the
        // whole result works only with at most one finder alive, which is what one Discoverer
        // keeps.
        std::vector<std::string> configs;
        for (const auto& entry : fs::directory_iterator(mTemp.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("finder-", 0) == 0 && entry.path().extension() == ".config") {
                std::ifstream in(entry.path());
                std::ostringstream text;
                text << in.rdbuf();
                configs.push_back(text.str());
            }
        }
        return configs;
    }
    // Builds a request with values the handler has to normalise or overwrite: useServers 9 must
    // come back as 1, and the 77 sources must give way to the true count. A list of 128 bytes or
    // more fills the field and leaves no terminator.
    NdiRx::msg_ndi_discoverer_info info(bool wanted, bool useServers, const std::string& servers)
    {
        NdiRx::msg_ndi_discoverer_info message{};
        message.state = wanted ? 0xFFFFFFF1u : 0xFFFFFFF0u; // only bit 0 counts
        message.sources = 77;
        memcpy(message.servers, servers.data(), std::min(servers.size(), sizeof message.servers));
        message.useServers = useServers ? 9 : 0;
        return message;
    }

    Testing::TempDirectory mTemp{"ndi-discovery"};
    Testing::RecordingRouter mRouter;
};

TEST_F(DiscovererTest, FinderFollowsTheWishAndTheServerList)
{
    NdiRx::Discoverer discoverer(mRouter);
    struct Row {
        const char* label;
        bool wanted;
        bool useServers;
        std::string servers;
        uint32_t state;
        std::vector<std::string> configs;
    };
    const std::string list = "192.168.0.10:5959,10.0.0.2";
    // The rows run in order on one Discoverer, each starting from the state the last one left. The
    // first wish changes no setting but finds no finder, so it creates one; the second finds it
    // running and gives 1. In configs, {""} means one finder with empty text and {} means no
    // finder. The semicolon makes the fourth row's list invalid. The last row repeats the settings
    // kept while off, and the missing finder alone makes it start again.
    const Row rows[] = {
        {"first wish, no list", true, false, "", 3, {""}},
        {"the same again", true, false, "", 1, {""}},
        {"a valid list", true, true, list, 3, {kPrefix + list + kSuffix}},
        {"an invalid list", true, true, "1.2.3.4;5.6.7.8", 3, {""}},
        {"switched off", false, true, "1.2.3.4;5.6.7.8", 2, {}},
        {"off again", false, true, "1.2.3.4;5.6.7.8", 0, {}},
        {"on with the list flag kept", true, true, "1.2.3.4;5.6.7.8", 3, {""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto message = info(row.wanted, row.useServers, row.servers);
        std::string log = Testing::captureLog(
            [&] { EXPECT_EQ(STATUS_OK, discoverer.onDiscovererInfo(mRouter, message)); });
        EXPECT_EQ(row.state, message.state);
        EXPECT_EQ(0u, message.sources);
        EXPECT_EQ(row.useServers ? 1 : 0, message.useServers);
        EXPECT_EQ(row.configs, finderConfigs());
        if (row.state == 2) {
            EXPECT_NE(std::string::npos, log.find("stop searching for ndi sources.")) << log;
        }
    }
    EXPECT_TRUE(mRouter.sent().empty()) << "answers go back in the buffer, not as messages";
}

TEST_F(DiscovererTest, SourcesAreListedWithTheUrlChecksum)
{
    // Pins the checksum to a fixed value, so a changed start value or algorithm shows.
    EXPECT_EQ(0x359A672Fu, NdiRx::Discoverer::urlChecksum("abc", 3));
    ASSERT_TRUE(NDIlib_initialize());
    const std::string longName(200, 'n');
    NDIlib_send_create_t first{"Camera A", nullptr, false, false};
    NDIlib_send_create_t second{longName.c_str(), nullptr, false, false};
    // Both senders exist before the finder, so that the first info message can already count them.
    NDIlib_send_instance_t a = NDIlib_send_create_v2(&first, nullptr);
    NDIlib_send_instance_t b = NDIlib_send_create_v2(&second, nullptr);
    ASSERT_TRUE(a && b);

    NdiRx::Discoverer discoverer(mRouter);
    auto message = info(true, false, "");
    discoverer.onDiscovererInfo(mRouter, message);
    EXPECT_EQ(3u, message.state);
    ASSERT_EQ(2u, message.sources);

    NdiRx::msg_ndi_discovered_src source{};
    source.index = 0;
    // Stale bytes in the request must not show up in the answer.
    memset(source.name, 'x', sizeof source.name);
    discoverer.onDiscoveredSrc(mRouter, source);
    EXPECT_EQ(0u, source.index);
    EXPECT_EQ(sourceName("Camera A"), source.name);
    EXPECT_NE(0u, strlen(source.url));
    EXPECT_EQ(NdiRx::Discoverer::urlChecksum(source.url, strlen(source.url)), source.checksum);
    EXPECT_EQ('\0', source.name[sizeof source.name - 1]);

    source = {};
    source.index = 1;
    discoverer.onDiscoveredSrc(mRouter, source);
    // A name built on 200 characters cannot fit: the field keeps the first 127 and the closing
    // bracket is lost.
    EXPECT_EQ(sourceName(longName).substr(0, 127), std::string(source.name));

    source = {};
    // Two sources have the indices 0 and 1, so 2 is the first one refused.
    source.index = 2;
    memset(source.url, 'x', sizeof source.url);
    const std::string log = Testing::captureLog([&] { discoverer.onDiscoveredSrc(mRouter, source); });
    EXPECT_EQ(0xFFFFFFFFu, source.index);
    // Comparing whole structs shows that the url bytes set above were cleared and only the index
    // is set.
    NdiRx::msg_ndi_discovered_src zero{};
    zero.index = 0xFFFFFFFFu;
    EXPECT_EQ(0, memcmp(&zero, &source, sizeof zero));
    EXPECT_NE(std::string::npos, log.find("Tried to query source 2 but num sources = 2")) << log;

    NDIlib_send_destroy(a);
    NDIlib_send_destroy(b);
    NDIlib_destroy();
}

// The answers travel back in the co-processor's own buffers.
TEST_F(DiscovererTest, AnswersThroughTheSimulatorsBuffers)
{
    ASSERT_TRUE(NDIlib_initialize());
    NDIlib_send_create_t settings{"Stage", nullptr, false, false};
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings, nullptr);
    ASSERT_TRUE(sender);

    const std::string channel = mTemp.path() + "/copro_comms_ctrl";
    Copro::Simulator simulator(channel);
    DispatcherThread thread("kormax");
    // Declared before the interface and so destroyed after it, as Router requires.
    Router router;
    IpiInterface interface(channel.c_str(), &thread.dispatcher());
    // Registers its handlers before the interface is drained and started, so the first message
    // finds them.
    NdiRx::Discoverer discoverer(router);
    router.setInterface(&interface);
    interface.drain();
    interface.start();
    ASSERT_TRUE(simulator.waitForConnections(1));

    auto message = info(true, true, "10.1.2.3");
    const uint32_t infoKey = simulator.sendBuffer(CoproCtrl::NDI_DISCOVERER_INFO, {}, &message, sizeof message);
    // The buffer is sure to hold the answer only once it has been returned; read earlier, it could
    // still hold the request.
    ASSERT_TRUE(simulator.waitForReturn(infoKey));
    const std::vector<uint8_t> answer = simulator.readBuffer(infoKey, 0, sizeof message);
    NdiRx::msg_ndi_discoverer_info back{};
    memcpy(&back, answer.data(), sizeof back);
    EXPECT_EQ(3u, back.state);
    EXPECT_EQ(1u, back.sources);
    EXPECT_EQ(std::vector<std::string>{kPrefix + std::string("10.1.2.3") + kSuffix}, finderConfigs());

    // The zeroed query asks for index 0, the one sender.
    NdiRx::msg_ndi_discovered_src query{};
    const uint32_t sourceKey = simulator.sendBuffer(CoproCtrl::NDI_DISCOVERED_SOURCE, {}, &query, sizeof query);
    ASSERT_TRUE(simulator.waitForReturn(sourceKey));
    const std::vector<uint8_t> found = simulator.readBuffer(sourceKey, 0, sizeof query);
    memcpy(&query, found.data(), sizeof query);
    EXPECT_EQ(sourceName("Stage"), query.name);
    EXPECT_EQ(NdiRx::Discoverer::urlChecksum(query.url, strlen(query.url)), query.checksum);

    NDIlib_send_destroy(sender);
    NDIlib_destroy();
}

} // namespace
