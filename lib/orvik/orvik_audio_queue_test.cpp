#include "orvik/orvik_audio_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "gst_pipeline/capture_time_probe.h"
#include "orvik/adts_header.h"
#include "testing/encoded_media.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

// Several of the messages checked here are told at info priority.
const int kVerbose = (setLogLevel(6), 6);

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// The gateway's side: state flags the test sets, and every frame sent.
class Gateway : public OrvikAudioQueue::Delegate {
public:
    struct Sent {
        Bytes channel1, channel2, talkback;
        bool hasChannel1 = false, hasChannel2 = false, hasTalkback = false;
        uint64_t timestamp = 0;
        SteadyClock::time_point at;
    };

    bool isConnected() override { return connected; }
    bool deviceTransmits() override { return transmits; }
    bool showTakesTalkback() override { return talkback; }
    StatusT sendAudio(const uint8_t* c1, const uint8_t* c2, const uint8_t* tb, int l1, int l2, int l3,
                      uint64_t timestamp) override
    {
        Sent sent;
        sent.hasChannel1 = c1 != nullptr;
        sent.hasChannel2 = c2 != nullptr;
        sent.hasTalkback = tb != nullptr;
        if (c1)
            sent.channel1.assign(c1, c1 + l1);
        if (c2)
            sent.channel2.assign(c2, c2 + l2);
        if (tb)
            sent.talkback.assign(tb, tb + l3);
        sent.timestamp = timestamp;
        sent.at = SteadyClock::now();
        if (slowSends > 0) {
            --slowSends;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard<std::mutex> lock(mutex);
        sends.push_back(std::move(sent));
        return STATUS_OK;
    }
    std::optional<int64_t> showConnectedTime() override
    {
        const int64_t value = showConnected;
        return value ? std::optional<int64_t>(value) : std::nullopt;
    }
    std::optional<uint64_t> lastVideoTimestamp() override { return std::nullopt; }

    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sends;
    }
    bool waitForSends(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(600))
    {
        return Testing::waitUntil([&] { return sent().size() >= count; }, timeout);
    }

    std::atomic<bool> connected{true};
    std::atomic<bool> transmits{true};
    std::atomic<bool> talkback{false};
    std::atomic<int64_t> showConnected{0};
    std::atomic<int> slowSends{0};
    std::mutex mutex;
    std::vector<Sent> sends;
};

// Sends leave at least 15.333 ms apart by the pacer's clock. The gateway
// stamps each send a little after the pacer decided it, by however long this
// thread was kept from running, so a gap may look shorter by that much: each
// gap and each send's distance from the first are allowed 5 ms of it. A burst,
// or a pacer spacing sends closer than it should, still fails.
void expectPaced(const std::vector<Gateway::Sent>& sends)
{
    constexpr int64_t kSpacingUs = 15333;
    constexpr int64_t kStampSlackUs = 5000;
    const auto since = [](SteadyClock::time_point from, SteadyClock::time_point to) {
        return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
    };
    for (size_t i = 1; i < sends.size(); ++i) {
        EXPECT_GE(since(sends[i - 1].at, sends[i].at), kSpacingUs - kStampSlackUs) << "gap before send " << i;
        EXPECT_GE(since(sends[0].at, sends[i].at), static_cast<int64_t>(i) * kSpacingUs - kStampSlackUs)
            << "send " << i << " from the first";
    }
}

struct Fixture {
    Fixture()
        : service("service"),
          audio(&service.dispatcher(), gateway)
    { }
    // Channel buffers of one frame, `channels` of them, captured `ageMs` ago.
    void frame(uint64_t timestamp, std::initializer_list<uint8_t> channels)
    {
        for (uint8_t channel : channels) {
            const Bytes bytes = {0xA0, channel, static_cast<uint8_t>(timestamp)};
            Fd none;
            EXPECT_EQ(audio.handleAudioData(channel, none, bytes.data(), 0, 3, timestamp), STATUS_OK);
        }
    }
    uint64_t past(int ms) { return monotonicRawNs() - static_cast<uint64_t>(ms) * 1000000; }

    Gateway gateway;
    DispatcherThread service;
    OrvikAudioQueue audio;
};

TEST(OrvikAudioQueue, LayoutsFollowThePeersValue)
{
    EXPECT_EQ(OrvikAudioQueue::layoutFor(MultiMonoChannels), 2u);
    EXPECT_EQ(OrvikAudioQueue::layoutFor(TalkbackMixerWithLine), 3u);
    EXPECT_EQ(OrvikAudioQueue::layoutFor(TalkbackMixerOnly), 1u);
    EXPECT_EQ(OrvikAudioQueue::layoutFor(NoAudio), 2u);
}

// Each layout's slots reach the sender as the layout names them.
TEST(OrvikAudioQueue, SlotsReachTheSenderAsTheLayoutSays)
{
    struct Row {
        const char* label;
        AudioOutputExpectedChannels layout;
        bool talkback;
        std::initializer_list<uint8_t> channels;
        bool channel1, channel2, talkbackSent;
    };
    const Row rows[] = {
        {"two mono channels", MultiMonoChannels, false, {0, 1}, true, true, false},
        {"mixer with line and talkback", TalkbackMixerWithLine, true, {0, 1, 2}, true, true, true},
        {"mixer with line, show without talkback", TalkbackMixerWithLine, false, {0, 1, 2}, true, true, false},
        {"mixer only: its one slot is talkback", TalkbackMixerOnly, true, {0}, false, false, true},
    };
    for (const Row& row : rows) {
        Fixture f;
        f.gateway.talkback = row.talkback;
        f.audio.setAudioOutputExpectedChannels(row.layout);
        for (int i = 0; i < 5; ++i)
            f.frame(f.past(50 - i), row.channels);
        ASSERT_TRUE(f.gateway.waitForSends(5)) << row.label;
        const Gateway::Sent sent = f.gateway.sent()[0];
        EXPECT_EQ(sent.hasChannel1, row.channel1) << row.label;
        EXPECT_EQ(sent.hasChannel2, row.channel2) << row.label;
        EXPECT_EQ(sent.hasTalkback, row.talkbackSent) << row.label;
        if (row.channel1) {
            EXPECT_EQ(sent.channel1[1], 0) << row.label;
        }
        if (row.channel2) {
            EXPECT_EQ(sent.channel2[1], 1) << row.label;
        }
        if (row.talkbackSent) {
            EXPECT_EQ(sent.talkback[1], row.layout == TalkbackMixerOnly ? 0 : 2) << row.label;
        }
    }
}

TEST(OrvikAudioQueue, AOneSlotLayoutOnAShowWithoutTalkbackIsRefusedOnce)
{
    Fixture f;
    f.audio.setAudioOutputExpectedChannels(TalkbackMixerOnly);
    const std::string log = Testing::captureLog([&] {
        for (int i = 0; i < 50; ++i)
            f.frame(f.past(100 - i), {0});
    });
    EXPECT_EQ(Testing::occurrences(log, "the show takes no talkback"), 1u) << log;
    EXPECT_EQ(f.audio.queuedFrames(), 0u);
    EXPECT_FALSE(f.audio.pacerRunning());

    // Once the show takes talkback the slot is queued again.
    f.gateway.talkback = true;
    f.frame(f.past(10), {0});
    EXPECT_EQ(f.audio.queuedFrames(), 1u);
}

// The refused slot's audio comes with every block, between the slots that
// are queued: told once per interval all the same, and at once again for a
// new layout.
TEST(OrvikAudioQueue, TheRefusedTalkbackSlotIsToldOncePerIntervalBesideQueuedSlots)
{
    Fixture f;
    f.audio.setAudioOutputExpectedChannels(TalkbackMixerWithLine);
    const std::string log = Testing::captureLog([&] {
        for (int i = 0; i < 50; ++i)
            f.frame(f.past(100 - i), {0, 1, 2});
    });
    EXPECT_EQ(Testing::occurrences(log, "Audio for the talkback slot of a 3-slot layout"), 1u) << log.substr(0, 500);

    const std::string again = Testing::captureLog([&] {
        f.audio.setAudioOutputExpectedChannels(TalkbackMixerOnly);
        for (int i = 0; i < 50; ++i)
            f.frame(f.past(40 - i / 2), {0});
    });
    EXPECT_EQ(Testing::occurrences(again, "Audio for the talkback slot of a 1-slot layout"), 1u) << again;
}

TEST(OrvikAudioQueue, BuffersThatCannotBeSentAreDropped)
{
    Fixture f;
    const uint64_t t = f.past(5);
    f.frame(t, {0, 2}); // layout 2: channel 2 has no slot
    f.frame(t, {0}); // a second channel 0 of the same time is dropped
    f.gateway.connected = false;
    f.frame(f.past(4), {0, 1});
    f.gateway.connected = true;
    f.gateway.transmits = false;
    f.frame(f.past(3), {0, 1});
    EXPECT_EQ(f.audio.queuedFrames(), 1u);

    Fd none;
    EXPECT_EQ(f.audio.handleAudioData(0, none, nullptr, 0, 3, t), STATUS_FAILED);
    Fd empty = Testing::memfdHolding({});
    EXPECT_EQ(f.audio.handleAudioData(0, empty, nullptr, 0, 16, t), STATUS_FAILED);
}

TEST(OrvikAudioQueue, ThePacerStartsAtTheFifthCompleteFrameAndSpacesItsSends)
{
    Fixture f;
    // An older frame still missing a channel.
    f.frame(f.past(200), {0});
    for (int i = 0; i < 4; ++i)
        f.frame(f.past(100 - i), {0, 1});
    EXPECT_FALSE(f.audio.pacerRunning());
    f.frame(f.past(90), {0, 1});
    EXPECT_TRUE(f.audio.pacerRunning());
    for (int i = 0; i < 5; ++i)
        f.frame(f.past(80 - i), {0, 1});

    ASSERT_TRUE(f.gateway.waitForSends(10));
    const auto sends = f.gateway.sent();
    for (size_t i = 1; i < sends.size(); ++i) {
        EXPECT_GT(sends[i].timestamp, sends[i - 1].timestamp);
    }
    // Frames due at once still leave at least 15.333 ms apart.
    expectPaced(sends);
    // The incomplete older frame went with the first send, not for ever.
    EXPECT_TRUE(Testing::waitUntil([&] { return f.audio.queuedFrames() == 0; }));

    // The show goes: nothing more is sent.
    f.audio.stopPacer();
    EXPECT_TRUE(Testing::waitUntil([&] { return !f.audio.pacerRunning(); }));
    for (int i = 0; i < 6; ++i)
        f.frame(f.past(10 - i), {0, 1});
    EXPECT_TRUE(f.audio.pacerRunning()) << "a full queue starts it again";
}

// With nothing to send the pacer polls; lateness beyond 4 ms is told at most
// once per 100 ms, smaller lateness only counted.
TEST(OrvikAudioQueue, RunningDryIsReportedAtMostEveryHundredMilliseconds)
{
    Fixture f;
    for (int i = 0; i < 5; ++i)
        f.frame(f.past(50 - i), {0, 1});
    ASSERT_TRUE(f.gateway.waitForSends(5));
    const auto start = SteadyClock::now();
    const std::string log = Testing::captureLog([] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    const size_t told = Testing::occurrences(log, "No audio buffers available but we are now overtime by ");
    EXPECT_GE(told, 1u) << log;
    EXPECT_LE(told, static_cast<size_t>(elapsedMs / 100 + 1)) << log;
    EXPECT_LE(Testing::occurrences(log, " overtime messages"), 1u) << log;
    EXPECT_TRUE(f.audio.pacerRunning());
}

TEST(OrvikAudioQueue, AFrameIsHeldUntilItIsAsOldAsTheLatestInputLatency)
{
    Fixture f;
    // Recent input arrived 120 ms after capture.
    f.frame(f.past(120), {0, 1});
    ASSERT_EQ(f.audio.queuedFrames(), 1u);
    const auto start = SteadyClock::now();
    for (int i = 0; i < 5; ++i)
        f.frame(f.past(0), {0, 1});
    ASSERT_TRUE(f.gateway.waitForSends(2));
    const auto sends = f.gateway.sent();
    // The second frame, captured just now, left only once 120 ms old.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sends[1].at - start).count(), 110);
}

TEST(OrvikAudioQueue, FormatChangeAndLateSendsAreReported)
{
    Fixture f;
    f.frame(f.past(5), {0, 1});
    f.frame(f.past(4), {0, 1});
    std::string log = Testing::captureLog([&] { f.audio.onAudioFormatConfigured(STATUS_OK); });
    EXPECT_NE(log.find("Audio format configured (res=STATUS_OK). Resetting stats & any buffered audio"),
              std::string::npos);
    EXPECT_NE(log.find("Dropped 2 queued audio buffers."), std::string::npos) << log;
    EXPECT_EQ(f.audio.queuedFrames(), 0u);

    f.gateway.slowSends = 1;
    f.gateway.showConnected = static_cast<int64_t>(monotonicRawNs());
    log = Testing::captureLog([&] {
        for (int i = 0; i < 5; ++i)
            f.frame(f.past(300 - i), {0, 1});
        ASSERT_TRUE(f.gateway.waitForSends(2));
    });
    EXPECT_NE(log.find("sendDataToOrvik(): Time check failed: duration="), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING! Sending audio from 2"), std::string::npos) << log;
    EXPECT_NE(log.find("ms before Show Connected!"), std::string::npos) << log;
}

// Real AAC channels fed one frame period apart leave paced, and re-wrapped
// with the ADTS header of their rate they decode as that rate, mono.
TEST(OrvikAudioQueue, RealAacLeavesPacedAndDecodesAtItsRate)
{
    for (const unsigned rate : {48000u, 44100u}) {
        const std::vector<Testing::EncodedFrame> aac = Testing::encodeAac(rate, 1, 40);
        ASSERT_GE(aac.size(), 30u);
        Fixture f;
        const auto period = std::chrono::nanoseconds(1024ull * 1000000000ull / rate);
        auto next = SteadyClock::now();
        for (size_t i = 0; i < 30; ++i) {
            const uint64_t captured = monotonicRawNs();
            for (uint8_t channel = 0; channel < 2; ++channel) {
                Fd fd = Testing::memfdHolding(aac[i].bytes);
                EXPECT_EQ(f.audio.handleAudioData(channel, fd, nullptr, 0, static_cast<unsigned>(aac[i].bytes.size()),
                                                  captured),
                          STATUS_OK);
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        ASSERT_TRUE(f.gateway.waitForSends(26));
        const auto sends = f.gateway.sent();

        Testing::TempDirectory dir("aac");
        const std::string path = dir.path() + "/channel2.aac";
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (const auto& sent : sends) {
            uint8_t header[kAdtsHeaderSize];
            ASSERT_TRUE(writeAdtsHeader(header, rate, 1, sent.channel2.size()));
            fwrite(header, 1, sizeof(header), out);
            fwrite(sent.channel2.data(), 1, sent.channel2.size(), out);
        }
        fclose(out);
        // Frames fed at their own rate come out no closer than the pacer's
        // spacing whatever the pacer does, so here the spacing is only
        // reported (the test of a burst above judges it); stamped after the
        // pacer's decision, it is also the machine's.
        int64_t closestUs = INT64_MAX;
        for (size_t i = 1; i < sends.size(); ++i)
            closestUs = std::min<int64_t>(
                closestUs,
                std::chrono::duration_cast<std::chrono::microseconds>(sends[i].at - sends[i - 1].at).count());
        std::printf("%u Hz: closest sends %lld us apart over %zu sends\n", rate, (long long)closestUs, sends.size());

        const std::string command = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                    "-of default=noprint_wrappers=1 '"
            + path + "' 2>&1";
        std::string probed;
        FILE* probe = popen(command.c_str(), "r");
        ASSERT_NE(probe, nullptr);
        char line[256];
        while (fgets(line, sizeof(line), probe))
            probed += line;
        EXPECT_EQ(pclose(probe), 0) << probed;
        EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
        EXPECT_NE(probed.find("sample_rate=" + std::to_string(rate)), std::string::npos) << probed;
        EXPECT_NE(probed.find("channels=1"), std::string::npos) << probed;
    }
}

} // namespace
