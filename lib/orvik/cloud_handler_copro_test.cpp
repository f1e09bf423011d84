// The co-processor cloud handler behind the real mailbox device and router,
// played against by the co-processor simulator through its by-name cloud
// commands, as a person at copro-sim's console would.
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "copro/cloud_messages.h"
#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/ipi_driver.h"
#include "orvik/cloud_handler.h"
#include "testing/fake_handler_gateway.h"
#include "util/testing/log_capture.h"

namespace OrvikCloud {
namespace {

// Joins the simulator, the interface, the router and the handler into one chain that ends in a
// fake gateway. Tests drive it from both ends: command() sends a message as the co-processor and
// returns the answer, while direct calls on mHandler play the cloud client, whose pushes sentOn()
// then picks up on the simulator's side. The gateway's public fields set what the handler reads
// and record what it asked for.
class CloudHandlerCoproTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char pattern[] = "/tmp/cloud-handler-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDirectory = pattern;
        const std::string path = mDirectory + "/copro_comms_app3";
        // The simulator comes first because IpiInterface opens the path it serves.
        mSimulator = std::make_unique<Copro::Simulator>(path);
        ASSERT_TRUE(mSimulator->valid());
        mMain = std::make_unique<DispatcherThread>("main");
        mInterface = std::make_unique<IpiInterface>(path.c_str(), &mMain->dispatcher());
        ASSERT_GE(mInterface->fd(), 0);
        mRouter.setInterface(mInterface.get());
        ASSERT_TRUE(mSimulator->waitForConnections(1));
        mHandler = std::make_unique<Handler>(mRouter, mGateway, &mMain->dispatcher());
        mInterface->drain();
        // Started last, once the handler's constructor has registered its callbacks, so that no
        // message is read before there is something to receive it.
        mInterface->start();
    }
    // GoogleTest runs this even when an ASSERT in SetUp has failed, so some of these pointers may
    // still be null; reset does nothing then.
    void TearDown() override
    {
        // The handler's and the interface's events before the loop that
        // holds them: an event outliving its base unlinks itself from freed
        // memory.
        mInterface.reset();
        mHandler.reset();
        mMain.reset();
        mSimulator.reset();
        // rmdir removes only an empty directory, so it has to follow the simulator's reset.
        rmdir(mDirectory.c_str());
    }

    // One copro-sim command line and its answer, once the handler's loop is
    // done with it: the simulator learns that a buffer came back from its
    // closing, an order no thread checker sees, so a turn of the loop orders
    // what the handler did with the gateway before what the test does next.
    std::string command(const std::string& line)
    {
        // Only the first word is taken off here; the stream goes on to cloudCommand with the
        // fields still unread.
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::string answer;
        EXPECT_TRUE(Copro::cloudCommand(*mSimulator, verb, in, [&](const std::string& said) { answer = said; }));
        Testing::onLoop(*mMain, [] {});
        return answer;
    }
    // The words of the last message the program sent on the id, once one
    // beyond `count` of them has arrived.
    std::vector<uint32_t> sentOn(uint16_t id, size_t count = 0)
    {
        std::vector<uint32_t> words;
        EXPECT_TRUE(Testing::waitUntil([&] {
            // Counted afresh on each poll, since sent() returns the whole list. With count 1 the
            // first match is passed over and the wait lasts until a second one arrives. Messages
            // with bit 0x80 in their flags do not count.
            size_t seen = 0;
            for (const Copro::SentMessage& message : mSimulator->sent())
                if (message.id == id && !(message.flags & 0x80) && ++seen > count)
                    words.assign(message.words.begin(), message.words.end());
            return seen > count;
        })) << id;
        return words;
    }
    // Compares whole words, so that "count=1" is not found in "count=10".
    static bool has(const std::string& answer, const std::string& field)
    {
        std::istringstream words(answer);
        for (std::string word; words >> word;)
            if (word == field)
                return true;
        return false;
    }

    std::string mDirectory;
    std::unique_ptr<Copro::Simulator> mSimulator;
    // The router and the gateway are declared before mHandler, which keeps references to both, so
    // they outlive it.
    Router mRouter;
    std::unique_ptr<DispatcherThread> mMain;
    std::unique_ptr<IpiInterface> mInterface;
    Testing::FakeHandlerGateway mGateway;
    std::unique_ptr<Handler> mHandler;
};

TEST_F(CloudHandlerCoproTest, StatusDirectModeEnvironmentAndTalkbackAnswers)
{
    mGateway.state = OrvikClient::ConnectedPaired;
    const std::string status = command("cloud-set 197 environment=5 one=9");
    EXPECT_TRUE(has(status, "connection=2")) << status;
    EXPECT_TRUE(has(status, "environment=5")) << "a query leaves word 2 as sent: " << status;

    std::vector<unsigned> environments;
    mHandler->setEnvironmentFunction([&](unsigned value) { environments.push_back(value); });
    EXPECT_TRUE(has(command("cloud-set 204 environment=9"), "environment=9"));
    // The reply repeats the 9 as sent, but the function receives 0: an unknown environment is
    // taken as 0.
    EXPECT_EQ(std::vector<unsigned>{0}, environments);

    // The mode set here stays in force for the rest of the test; the push checked at the end
    // depends on it.
    EXPECT_TRUE(has(command("cloud-set 225 mode=2"), "mode=2"));
    EXPECT_TRUE(has(command("cloud-set 225 mode=2"), "result=1"));
    EXPECT_EQ(1, mGateway.restarts) << "the same mode again restarts nothing";

    // The fake's return value decides the answer: a failing status becomes result 1, STATUS_OK
    // becomes result 0.
    mGateway.talkbackResult = STATUS_INVALID_PARAMETER;
    EXPECT_TRUE(has(command("cloud-set 215 channel=255 control=1 value=1"), "result=1"));
    mGateway.talkbackResult = STATUS_OK;
    EXPECT_TRUE(has(command("cloud-set 215 channel=3 control=2 value=1"), "result=0"));
    EXPECT_TRUE(has(command("cloud-set 193 enable=1"), "result=1"));

    mHandler->onConnectionStatus(OrvikClient::ConnectedUnpaired);
    const std::vector<uint32_t> push = sentOn(197);
    EXPECT_EQ(1u, push[1]);
    // Two 16-bit halves share the word: 1 in the lower and 2, the mode set by message 225, in the
    // upper, together 0x00020001.
    EXPECT_EQ(1u | 2u << 16, push[3]) << "direct receive in force";
}

TEST_F(CloudHandlerCoproTest, CodecRequestTableAndVideoFormatOnTheWire)
{
    std::string answer = command("cloud-set 209 width=1920 height=1080 fps_num=24000 fps_den=1001 destination=4");
    EXPECT_TRUE(has(answer, "status=0")) << answer;
    mGateway.changeSelection([](auto& selection) { selection.serviceType = OrvikClient::ServiceZarpLive; });
    const std::vector<uint32_t> format = sentOn(210);
    // Width sits in the lower half and height in the upper, giving 0x04380780; the rate's
    // numerator and denominator are packed the same way. The destination word is not compared.
    EXPECT_EQ(1920u | 1080u << 16, format[0]);
    EXPECT_EQ(24000u | 1001u << 16, format[1]);
    EXPECT_TRUE(has(command("cloud-set 209 width=1921 height=1080 fps_num=25 fps_den=1"), "status=1"));

    // The profile is in place before the interlaced request below, so its status 2 can only come
    // from the interlace check and not from missing encoder settings.
    mGateway.hasProfile = true;
    mGateway.profile.bitrate = 8000000;
    mGateway.profile.videoCodec = 0;
    mGateway.profile.bpp = 8;
    mGateway.changeSelection([](auto& selection) { selection.downscaleResolution = 138480; });
    // The percent sign comes back as %25 in the answer's text.
    mGateway.destinationValue.selectedQuality = "Best%Quality";
    answer = command("cloud-set 211 width=1920 height=1080 fps_num=50 fps_den=1 interlaced=1 destination=2");
    EXPECT_TRUE(has(answer, "status=2")) << answer;
    // The same request without interlace succeeds. The fields show the conversions: bitrate
    // 8000000 becomes 8000, codec 0 becomes 1, and the output size comes from the downscale
    // resolution set above.
    answer = command("cloud-set 211 width=1920 height=1080 fps_num=50 fps_den=1 destination=2");
    for (const char* field : {"status=1", "count=1", "bitrate=8000", "codec=1", "out_width=1920", "out_height=1080",
                              "preset=Best%25Quality", "out_fps_num=50"})
        EXPECT_TRUE(has(answer, field)) << field << " in " << answer;
}

TEST_F(CloudHandlerCoproTest, StreamingServiceForRtmpSrtAndZarpLiveNeverLogsTheSecret)
{
    struct Row {
        const char* label;
        int32_t type;
        int32_t showClass;
        const char* code;
    };
    // RTMP and SRT share code 2. The two live rows differ only in show class, so the step from 4
    // to 5 is due to that alone.
    const Row rows[] = {
        {"RTMP", CloudConfig::DestinationRtmp, 0, "destination_code=2"},
        {"SRT", CloudConfig::DestinationSrt, 0, "destination_code=2"},
        {"ZARP live", CloudConfig::DestinationZarpLive, 1, "destination_code=4"},
        {"ZARP live direct", CloudConfig::DestinationZarpLive, 3, "destination_code=5"},
    };
    // The same passphrase is placed in the key and inside the URL, so a log line with either field
    // would be caught by the search below.
    mGateway.destinationValue.streamKey = "s3cretPassphrase";
    mGateway.destinationValue.url = "srt://ingest.test:9000?passphrase=s3cretPassphrase";
    for (const Row& row : rows) {
        // Written from the test's thread without a lock; this relies on command() having waited
        // until the handler's loop was done with the previous row.
        mGateway.destinationValue.type = row.type;
        mGateway.destinationValue.showClass = row.showClass;
        // Raised so that the handler's info and debug lines are really captured; with them
        // filtered out, a search for the secret would prove nothing.
        setLogLevel(7);
        std::string answer;
        const std::string log = Testing::captureLog([&] { answer = command("cloud-get 196"); });
        setLogLevel(4);
        EXPECT_TRUE(has(answer, row.code)) << row.label << ": " << answer;
        // The key must still reach the co-processor in full; only the log has to do without it.
        EXPECT_TRUE(has(answer, "stream_key=s3cretPassphrase")) << row.label;
        EXPECT_TRUE(has(answer, "status=0")) << row.label;
        // Shows that the service line was logged, which gives the next check its meaning.
        EXPECT_NE(std::string::npos, log.find("getStreamingService:")) << row.label;
        EXPECT_EQ(std::string::npos, log.find("s3cret")) << row.label;
    }
}

TEST_F(CloudHandlerCoproTest, PairingDataRoundTripThroughTheCoprocessorStore)
{
    // The library hands data over: 201 names the key, 202 fetches the data.
    const std::string data("tok\0en", 6);
    // The data is six bytes with a zero in the middle. Treating it as a C string anywhere on the
    // way would cut it to three, and both data_length=6 and the final comparison would fail.
    ASSERT_EQ(STATUS_OK, mHandler->requestStorePairingData("vx_qsat_dev", data.data(), data.size()));
    const std::vector<uint32_t> store = sentOn(201);
    EXPECT_EQ(0u | 11u << 16, store[0]) << "kind 0, key length 11";
    std::string answer = command("cloud-set 202 key=vx_qsat_dev key_length=11");
    for (const char* field : {"result=0", "kind=0", "data_length=6", "data=tok%00en"})
        EXPECT_TRUE(has(answer, field)) << field << " in " << answer;
    // A successful fetch takes the data out of the pending stores, so the same key finds nothing
    // the second time.
    EXPECT_TRUE(has(command("cloud-set 202 key=vx_qsat_dev key_length=11"), "result=1")) << "fetched once";

    // The library asks for it back: 199 names the key, 200 answers.
    ASSERT_EQ(STATUS_OK, mHandler->requestReadPairingData("vx_qsat_dev"));
    sentOn(199);
    answer = command("cloud-set 200 found=1 key=vx_qsat_dev key_length=11 data=tok%00en data_length=6");
    EXPECT_TRUE(has(answer, "result=0")) << answer;
    ASSERT_EQ(1u, mGateway.pairingReplies.size());
    EXPECT_EQ(data, mGateway.pairingReplies[0].data);
    // A stated data length of 600 is refused, and the next line checks that the gateway heard
    // nothing of it.
    EXPECT_TRUE(has(command("cloud-set 200 found=1 key=vx_qsat_dev key_length=11 data_length=600"), "result=1"));
    EXPECT_EQ(1u, mGateway.pairingReplies.size());

    // Device information completes the connection.
    ASSERT_EQ(STATUS_OK, mHandler->requestDeviceInfo());
    sentOn(205);
    answer = command("cloud-set 206 zid=ZX-1 model=Fellyx user_name=cam version=10.2 flags=1");
    EXPECT_TRUE(has(answer, "result=0")) << answer;
    // The arrival of message 206 is what makes the handler call connectCloud; asking for the
    // information does not.
    EXPECT_EQ(1, mGateway.connects);
    ASSERT_EQ(1u, mGateway.deviceInfos.size());
    EXPECT_EQ("ZX-1", mGateway.deviceInfos[0].zid);
}

TEST_F(CloudHandlerCoproTest, LyingBuffersAreRefusedAndComeBackUntouched)
{
    // A pairing answer in a buffer shorter than its structure.
    std::vector<uint8_t> shortAnswer(100, 0x41);
    // Sent as raw bytes: 100 of them are too few for the pairing structure, so the handler must
    // refuse the buffer without writing a result into it. A returned key of 0 would mean that
    // nothing was sent.
    const uint32_t key = mSimulator->sendBuffer(200, {}, shortAnswer.data(), shortAnswer.size());
    ASSERT_NE(0u, key);
    ASSERT_TRUE(mSimulator->waitForReturn(key));
    EXPECT_EQ(shortAnswer, mSimulator->readBuffer(key, 0, shortAnswer.size()));
    // A payload said to reach beyond its buffer.
    Copro::BufferPlacement beyond;
    beyond.bufferSize = 300;
    beyond.placeWords = false;
    std::vector<uint8_t> info(108, 'z');
    // Word 5 claims 4000 bytes, while the buffer has 300 and the content only 108.
    const uint32_t second = mSimulator->sendBuffer(206, {0, 0, 0, 0, 0, 4000, 0}, info.data(), info.size(), beyond);
    ASSERT_NE(0u, second);
    ASSERT_TRUE(mSimulator->waitForReturn(second));
    EXPECT_TRUE(mGateway.pairingReplies.empty());
    EXPECT_TRUE(mGateway.deviceInfos.empty());
    // Still serving afterwards.
    EXPECT_TRUE(has(command("cloud-get 197"), "one=0"));
}

TEST_F(CloudHandlerCoproTest, TallyAndTalkbackPushesFollowTheTables)
{
    const char redGreen[2] = {1, 1};
    mHandler->onTally(true, redGreen);
    // The state equals the last one sent, so this call must send nothing; the count at the end
    // checks it.
    mHandler->onTally(true, redGreen);
    EXPECT_EQ(0x00010101u, sentOn(212)[0]);
    mHandler->onTalkBackControlConfigUpdated(static_cast<unsigned>(-1), true, true, false, 100);
    // Read from the lowest byte, the first word holds the channel, where -1 is cut to 0xFF, then
    // subscribed 1, microphone 1 and listen 0. The level, 100, has the next word to itself.
    EXPECT_EQ((std::vector<uint32_t>{0x000101FFu, 100, 0, 0, 0, 0, 0}), sentOn(214));
    mHandler->onTalkbackSupported(true);
    EXPECT_EQ(1u, sentOn(213)[0]);
    const char off[2] = {0, 0};
    mHandler->onTally(false, off);
    // The count of 1 skips the first tally and waits for the one that switches it off.
    EXPECT_EQ(0u, sentOn(212, 1)[0]);
    // A message that should not come cannot be waited for, so a surplus tally gets 50 ms to show
    // up before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t tallies = 0;
    for (const Copro::SentMessage& message : mSimulator->sent())
        tallies += message.id == 212;
    EXPECT_EQ(2u, tallies) << "a repeated tally is not sent";
}

} // namespace
} // namespace OrvikCloud
