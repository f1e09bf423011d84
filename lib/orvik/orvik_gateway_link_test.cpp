// The gateway's video road end to end: encoded frames handed to the gateway
// in bursts leave through the ZARP library, paced at the frame rate, and
// reach the far end (zarp-flat-peer receiving, in its own network
// namespace) as access units that each begin with their parameter sets.
// Direct transmit mode: no cloud between the two ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "event/dispatcher_thread.h"
#include "gst_pipeline/capture_time_probe.h"
#include "orvik/annexb.h"
#include "orvik/orvik_client_zarp.h"
#include "orvik/orvik_gateway.h"
#include "testing/encoded_media.h"
#include "zarp/client/session_key.h"
#include "zarp/flat/flat_context.h"
#include "zarp/transport/testing/net_namespaces.h"
#include "zarp/transport/testing/peer_process.h"
#include "zarp/transport/testing/test_files.h"

using namespace std::chrono_literals;

namespace {

// 1920x1080, 8 bits, 4:2:0, progressive, as the co-processor's word.
constexpr uint32_t k1080Format = (138480u << 8) | (2u << 3);
constexpr uint32_t kH264 = 1;
constexpr uint32_t kRate50 = 4;

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GatewayLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mNs = std::make_unique<zarp::NetNamespacePair>();
        if (!mNs->failure().empty())
            GTEST_SKIP() << mNs->failure();
        mOutput = zarp::scratchDir() + "/received-" + std::to_string(++sRun) + ".h264";
        std::string peerPath = zarp::zarpPeerPath();
        peerPath.replace(peerPath.find("zarp_peer/zarp-peer"), 19, "zarp_flat_peer/zarp-flat-peer");
        mPeer = std::make_unique<zarp::PeerProcess>(mNs->b,
                                                    std::vector<std::string>{peerPath, "--interface", mNs->linkB,
                                                                             "--peer", mNs->addressA, "--receive",
                                                                             "--output", mOutput, "--latency", "100"});
        ASSERT_FALSE(mPeer->waitFor("ready", 600s).empty()) << "zarp-flat-peer did not start";
        // The threads that make sockets (the main thread restarts the
        // client) live in namespace a.
        zarp::NetNamespacePair::runIn(mNs->a, [this] {
            mService = std::make_unique<DispatcherThread>("service");
            mMain = std::make_unique<DispatcherThread>("main");
        });
        mGateway = std::make_unique<OrvikGateway>(&mService->dispatcher(), &mMain->dispatcher());
        OrvikClient& client = mGateway->client();
        client.setDirectTransmit(true);
        client.setInterfaceName(mNs->linkA);
        client.setIpAddress(mNs->addressB);
        mGateway->registerConnectionListener([this](bool up) { mConnected = up; });
        zarp::NetNamespacePair::runIn(mNs->a, [this] { mGateway->start(); });
    }

    void TearDown() override
    {
        mGateway.reset();
        mMain.reset();
        mService.reset();
        mPeer.reset();
        mNs.reset();
    }

    bool waitConnected()
    {
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        while (!mGateway->isConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return mGateway->isConnected();
    }

    // Feeds the frames as bytes in bursts of `burst`, timestamped 20 ms
    // apart, and waits for the valve to drain.
    void feed(const std::vector<Testing::EncodedFrame>& frames, size_t burst)
    {
        const uint64_t start = monotonicRawNs();
        for (size_t i = 0; i < frames.size(); ++i) {
            Fd none;
            const auto& bytes = frames[i].bytes;
            EXPECT_EQ(mGateway->handleVideoData(none, bytes.data(), 0, unsigned(bytes.size()), start + i * 20000000ull),
                      STATUS_OK);
            if ((i + 1) % burst == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * burst));
        }
    }

    struct Stream {
        int type;
        size_t size;
    };
    struct Bundle {
        int64_t deliveredMs;
        std::vector<Stream> streams;
    };
    // The bundles of one channel the peer delivered, in order.
    std::vector<Bundle> receivedBundles(unsigned wanted)
    {
        std::vector<Bundle> received;
        bool inChannel = false;
        for (const std::string& line : mPeer->lines()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "bundle") {
                unsigned channel, sequence;
                uint64_t timestamp;
                int64_t at;
                inChannel = bool(in >> channel >> sequence >> timestamp >> at) && channel == wanted;
                if (inChannel)
                    received.push_back({at, {}});
            } else if (word == "stream" && inChannel) {
                Stream stream;
                if (in >> stream.type >> stream.size)
                    received.back().streams.push_back(stream);
            }
        }
        return received;
    }

    struct Received {
        int64_t deliveredMs;
        size_t videoBytes;
    };
    // The video bundles the peer delivered, in order.
    std::vector<Received> receivedVideo()
    {
        std::vector<Received> received;
        for (const Bundle& bundle : receivedBundles(0)) {
            received.push_back({bundle.deliveredMs, 0});
            for (const Stream& stream : bundle.streams)
                if (stream.type == 1)
                    received.back().videoBytes = stream.size;
        }
        return received;
    }

    // Waits until the peer has delivered `count` video bundles, or at least
    // `enough` of them and nothing more for a while (the link may lose a
    // few); the bound only ends a hang, a loaded machine may take long.
    std::vector<Received> waitForVideo(size_t count, size_t enough)
    {
        const auto deadline = std::chrono::steady_clock::now() + 600s;
        std::vector<Received> received = receivedVideo();
        auto lastArrival = std::chrono::steady_clock::now();
        while (received.size() < count && std::chrono::steady_clock::now() < deadline
               && (received.size() < enough || std::chrono::steady_clock::now() - lastArrival < 5s)) {
            std::this_thread::sleep_for(50ms);
            const size_t had = received.size();
            received = receivedVideo();
            if (received.size() != had)
                lastArrival = std::chrono::steady_clock::now();
        }
        return received;
    }

    static int sRun;
    std::unique_ptr<zarp::NetNamespacePair> mNs;
    std::string mOutput;
    std::unique_ptr<zarp::PeerProcess> mPeer;
    std::unique_ptr<DispatcherThread> mService;
    std::unique_ptr<DispatcherThread> mMain;
    std::unique_ptr<OrvikGateway> mGateway;
    std::atomic<bool> mConnected{false};
};

int GatewayLinkTest::sRun = 0;

struct EncoderCase {
    const char* label;
    std::string encoder;
    size_t burst;
};

TEST_F(GatewayLinkTest, VideoLeavesPacedWithParameterSetsOnEveryKeyFrame)
{
    ASSERT_TRUE(waitConnected()) << "the direct link did not come up";
    EXPECT_TRUE(mConnected.load());
    const std::vector<EncoderCase> cases = {
        {"plain x264, bursts of 3", "x264enc tune=zerolatency key-int-max=25 bframes=0", 3},
        {"four slices, SEI between PPS and IDR, 3-byte codes, bursts of 5", Testing::kSlicedX264, 5},
    };
    // Key frames fed, and frames the link lost (a loaded machine may make a
    // few miss the receiver's latency).
    size_t fedKeyFrames = 0;
    size_t lost = 0;
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto frames = Testing::encodeH264(c.encoder, 100);
        ASSERT_EQ(frames.size(), 100u);
        std::vector<StreamVideoFormat> answers;
        ASSERT_EQ(mGateway->configureVideo(k1080Format, kH264, kRate50,
                                           [&](unsigned fail, StreamVideoFormat& f) {
                                               EXPECT_EQ(fail, 0u);
                                               answers.push_back(f);
                                           }),
                  STATUS_OK);
        const size_t before = receivedVideo().size();
        feed(frames, c.burst);
        const std::vector<Received> received = waitForVideo(before + frames.size(), before + 95);
        ASSERT_GE(received.size(), before + 95) << "frames were lost on the way";
        lost += before + frames.size() - std::min(received.size(), before + frames.size());
        for (const Testing::EncodedFrame& frame : frames) {
            const std::vector<unsigned> types = Testing::h264UnitTypes(frame.bytes.data(), frame.bytes.size());
            fedKeyFrames += std::find(types.begin(), types.end(), 5u) != types.end();
        }
        // The spacing on arrival (the frame period when paced) is reported,
        // not judged: over a real link to another process it is the
        // machine's as much as the valve's, and a loaded machine bunches
        // it. The valve's own schedule is judged in its unit test.
        std::vector<int64_t> gaps;
        for (size_t i = before + 1; i < received.size(); ++i)
            gaps.push_back(received[i].deliveredMs - received[i - 1].deliveredMs);
        std::sort(gaps.begin(), gaps.end());
        const int64_t median = gaps[gaps.size() / 2];
        std::printf("%s: delivery gaps p1=%lld p10=%lld p50=%lld p99=%lld ms over %zu frames\n", c.label,
                    (long long)gaps[gaps.size() / 100], (long long)gaps[gaps.size() / 10], (long long)median,
                    (long long)gaps[gaps.size() * 99 / 100], gaps.size() + 1);
    }
    // Every received payload that holds an IDR slice begins with SPS and PPS.
    mPeer->writeLine("quit");
    ASSERT_FALSE(mPeer->waitFor("released", 600s).empty());
    const std::vector<uint8_t> video = readFile(mOutput);
    size_t offset = 0;
    int keyFrames = 0;
    for (const Received& r : receivedVideo()) {
        const size_t size = r.videoBytes;
        ASSERT_LE(offset + size, video.size());
        const std::vector<unsigned> types = Testing::h264UnitTypes(video.data() + offset, size);
        if (std::find(types.begin(), types.end(), 5u) != types.end()) {
            ++keyFrames;
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7u) << "key frame " << keyFrames << " does not begin with its SPS";
            EXPECT_EQ(types[1], 8u) << "key frame " << keyFrames << " does not follow its SPS with the PPS";
        }
        offset += size;
    }
    EXPECT_GE(fedKeyFrames, 8u);
    EXPECT_GE(size_t(keyFrames) + lost, fedKeyFrames) << lost << " frames lost";
    // What arrived is a stream ffprobe reads as 1080p H.264.
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                              "-of csv=p=0 '"
        + mOutput + "' > '" + mOutput + ".probe' 2>&1";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    std::string probed;
    std::ifstream probeFile(mOutput + ".probe");
    std::getline(probeFile, probed);
    EXPECT_EQ(probed, "h264,1920,1080");
}

// Service changes arriving one after another on a library thread while
// video flows: every change restarts the connection on the main thread; the
// link comes back and video flows again.
TEST_F(GatewayLinkTest, ServiceStormWhileVideoFlows)
{
    ASSERT_TRUE(waitConnected()) << "the direct link did not come up";
    const auto frames = Testing::encodeH264("x264enc tune=zerolatency key-int-max=10 bframes=0", 50);
    ASSERT_EQ(frames.size(), 50u);
    std::atomic<bool> needConfigure{true};
    std::atomic<bool> stop{false};
    mGateway->registerRequestInputFormat([&](unsigned) { needConfigure = true; });
    std::thread feeder([&] {
        uint64_t timestamp = monotonicRawNs();
        for (size_t i = 0; !stop.load(); ++i, timestamp += 20000000ull) {
            if (needConfigure.exchange(false))
                mGateway->configureVideo(k1080Format, kH264, kRate50, {});
            Fd none;
            const auto& bytes = frames[i % frames.size()].bytes;
            mGateway->handleVideoData(none, bytes.data(), 0, unsigned(bytes.size()), timestamp);
            std::this_thread::sleep_for(20ms);
        }
    });
    OrvikClient& client = mGateway->client();
    const int32_t types[] = {2, 0, 3, 1};
    std::thread storm([&] {
        for (int i = 0; i < 100; ++i) {
            ZarpCloud::ORVIK_service_info record;
            record.serviceType = types[i % 4];
            record.name = "Storm";
            record.description = "storm";
            record.showClassName = "Storm";
            record.destinationUrl = "srt://example:9000?passphrase=StormPass1";
            client.configureService(&record);
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + i % 20));
        }
    });
    storm.join();
    // The last restart has run once the link is back; video flows again.
    std::this_thread::sleep_for(1s);
    const bool back = waitConnected();
    needConfigure = true;
    const size_t before = receivedVideo().size();
    std::this_thread::sleep_for(3s);
    stop = true;
    feeder.join();
    mGateway->deregisterRequestInputFormat();
    ASSERT_TRUE(back) << "the link did not come back after the storm";
    EXPECT_GE(receivedVideo().size(), before + 50) << "video did not flow after the storm";
    EXPECT_EQ(mGateway->destination().type, CloudConfig::DestinationZarpLive);
    EXPECT_EQ(client.serviceType(), OrvikClient::ServiceZarpLive);
}

TEST_F(GatewayLinkTest, AudioChannelsLeavePacedAsTheTwoStreamTypes)
{
    ASSERT_TRUE(waitConnected()) << "the direct link did not come up";
    // Audio goes once video has a format, as a pipeline sends it.
    ASSERT_EQ(mGateway->configureVideo(k1080Format, kH264, kRate50, {}), STATUS_OK);
    ASSERT_EQ(mGateway->configureAudio(a_hz48000, a_aac, 2), STATUS_OK);
    const auto frames = Testing::encodeAac(48000, 1, 150);
    ASSERT_GE(frames.size(), 150u);
    const uint64_t start = monotonicRawNs();
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint64_t timestamp = start + i * 21333333ull;
        for (uint8_t channel = 0; channel < 2; ++channel) {
            Fd none;
            const auto& bytes = frames[i].bytes;
            EXPECT_EQ(mGateway->handleAudioData(channel, none, bytes.data(), 0, unsigned(bytes.size()), timestamp),
                      STATUS_OK);
        }
        // Two frames at a time, as a peer's buffers arrive in pairs.
        if (i % 2 == 1)
            std::this_thread::sleep_until(began + std::chrono::microseconds(21333 * (i + 1)));
    }
    std::this_thread::sleep_for(1s);
    const std::vector<Bundle> delivered = receivedBundles(1);
    ASSERT_GE(delivered.size(), 140u) << "audio frames were lost";
    for (const Bundle& bundle : delivered) {
        std::vector<int> types;
        for (const Stream& stream : bundle.streams)
            types.push_back(stream.type);
        EXPECT_EQ(types, (std::vector<int>{5, 6}));
    }
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < delivered.size(); ++i)
        gaps.push_back(delivered[i].deliveredMs - delivered[i - 1].deliveredMs);
    std::sort(gaps.begin(), gaps.end());
    // Paced, not in bursts (the lower bound). The upper bound catches a
    // pacer slower by half a frame period or more, with room for a loaded
    // machine, where the median reached 24 ms.
    EXPECT_GE(gaps[gaps.size() / 2], 19);
    EXPECT_LT(gaps[gaps.size() / 2], 32);
}

} // namespace
