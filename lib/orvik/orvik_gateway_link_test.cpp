// The gateway's video road end to end: encoded frames handed to the gateway
// in bursts leave through the ZARP library, paced at the frame rate, and
// reach the far end (zarp-flat-peer receiving, in its own network
// namespace) as access units that each begin with their parameter sets.
// Direct transmit mode: no cloud between the two ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "event/dispatcher_thread.h"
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
        mPeer = std::make_unique<zarp::PeerProcess>(
            mNs->b, std::vector<std::string>{peerPath, "--interface", mNs->linkB, "--peer", mNs->addressA,
                                             "--receive", "--output", mOutput, "--latency", "100"});
        ASSERT_FALSE(mPeer->waitFor("ready", 10s).empty()) << "zarp-flat-peer did not start";
        mService = std::make_unique<DispatcherThread>("service");
        mMain = std::make_unique<DispatcherThread>("main");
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
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!mGateway->isConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return mGateway->isConnected();
    }

    // Feeds the frames as bytes in bursts of `burst`, timestamped 20 ms
    // apart, and waits for the valve to drain.
    void feed(const std::vector<Testing::EncodedFrame>& frames, size_t burst)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_RAW, &now);
        const uint64_t start = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
        for (size_t i = 0; i < frames.size(); ++i) {
            Fd none;
            const auto& bytes = frames[i].bytes;
            EXPECT_EQ(mGateway->handleVideoData(none, bytes.data(), 0, unsigned(bytes.size()), start + i * 20000000ull),
                      STATUS_OK);
            if ((i + 1) % burst == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * burst));
        }
        std::this_thread::sleep_for(500ms);
    }

    struct Received {
        int64_t deliveredMs;
        size_t videoBytes;
    };
    // The video bundles the peer delivered, in order.
    std::vector<Received> receivedVideo()
    {
        std::vector<Received> received;
        bool inVideo = false;
        for (const std::string& line : mPeer->lines()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "bundle") {
                unsigned channel, sequence;
                uint64_t timestamp;
                int64_t at;
                inVideo = bool(in >> channel >> sequence >> timestamp >> at) && channel == 0;
                if (inVideo)
                    received.push_back({at, 0});
            } else if (word == "stream" && inVideo) {
                int type;
                size_t size;
                if (in >> type >> size && type == 1)
                    received.back().videoBytes = size;
            }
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
        const std::vector<Received> received = receivedVideo();
        ASSERT_GE(received.size(), before + 95) << "frames were lost on the way";
        // Paced: the median spacing is the frame period, and no two frames
        // arrive on top of each other.
        std::vector<int64_t> gaps;
        for (size_t i = before + 1; i < received.size(); ++i)
            gaps.push_back(received[i].deliveredMs - received[i - 1].deliveredMs);
        std::sort(gaps.begin(), gaps.end());
        const int64_t median = gaps[gaps.size() / 2];
        EXPECT_GE(median, 18) << "median gap " << median;
        EXPECT_LE(median, 22) << "median gap " << median;
        EXPECT_GT(gaps[gaps.size() / 10], 5) << "frames arrive in bursts";
    }
    // Every received payload that holds an IDR slice begins with SPS and PPS.
    mPeer->writeLine("quit");
    ASSERT_FALSE(mPeer->waitFor("released", 10s).empty());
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
    EXPECT_GE(keyFrames, 8);
    // What arrived is a stream ffprobe reads as 1080p H.264.
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                              "-of csv=p=0 '" + mOutput + "' > '" + mOutput + ".probe' 2>&1";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    std::string probed;
    std::ifstream probeFile(mOutput + ".probe");
    std::getline(probeFile, probed);
    EXPECT_EQ(probed, "h264,1920,1080");
}

} // namespace
