// The cloud client's ZARP part behind a fake core (no library context, so
// no encoder is ever made and nothing reaches a network): the direct-mode
// checks of its start, the live-show events it hands the core, what stop
// forgets, the transmit formats in each mode, the streaming status, and
// received containers reaching their observers.
#include "orvik/orvik_client_zarp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/shared_buffer_view.h"
#include "testing/fake_zarp_host.h"
#include "testing/show_fixture.h"
#include "util/log.h"
#include "util/testing/log_capture.h"
#include "zarp/flat/testing/flat_test_support.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/sender_drops.h"

namespace {

// 1920x1080 4:2:0 8 bit progressive, as the co-processor's buffer word.
constexpr uint32_t k1080Word = (138480u << 8) | (2u << 3);
// Co-processor frame-rate codes.
constexpr uint32_t kRate25 = 1;
constexpr uint32_t kRate50 = 4;

// Copies the two state bytes out during the call, because clearTally passes a local array that is
// gone once onTally returns.
struct Tally : OrvikClientZarp::ZarpTallyObserver {
    void onTally(bool enabled, const char* state) override { calls.push_back({enabled, state[0], state[1]}); }
    struct Call {
        bool enabled;
        char red, green;
    };
    std::vector<Call> calls;
};

// Keeps the results in order, so a test can tell a repeated answer or an absent one from a single
// answer.
struct StreamResults : OrvikClientZarp::ZarpStreamObserver {
    void onAudioFormatConfigured(StatusT result) override { results.push_back(result); }
    std::vector<StatusT> results;
};

// The tests play the library's role: they call the static did... callbacks themselves with the
// part as context, which makes connection changes and received containers happen at a chosen
// point.
class ZarpPartTest : public ::testing::Test {
protected:
    // The lines checked are at info priority.
    ZarpPartTest() { setLogLevel(6); }
    // Observers are locals of the test bodies and are already gone when the fixture is destroyed.
    // They are detached here because mZarp is destroyed after this body and must not reach them.
    ~ZarpPartTest() override
    {
        mZarp.setTallyObserver(nullptr);
        mZarp.setStreamObserver(nullptr);
        setLogLevel(mVerbosity);
    }

    // Initialised before the constructor body raises the level to 6, so it holds the level to put
    // back for later tests.
    const int mVerbosity = Syslog::verbosity;

    // The show takes 1080p25 (paired with its 1080p50 output) in the codec
    // (the library's value).
    static void joinShow(OrvikClientZarp& zarp, uint32_t codec = 0)
    {
        Testing::ShowFixture fixture{{0, 0, 0, 5, 2, 0}};
        ZARP_show_container_info* show = ZARP_get_zarp_show_container_info(fixture.make({{codec, 2}}));
        // The container is released right after this call, so the part has to keep its own record
        // of the formats; later calls in the tests rely on them.
        zarp.updateShowFormats(show);
        ZARP_release_zarp_show_container_info(show);
    }

    // The modes of a show while in cloud mode, then the host's direct modes.
    void setModes(bool transmit, bool receive, bool transmitMode, bool monitorMode)
    {
        mZarp.setSupportedModes(transmitMode, monitorMode);
        mHost.transmit = transmit;
        mHost.receive = receive;
    }

    // An empty frame is enough: without a library context no encoder exists, so sendVideo answers
    // from its checks and returns before the frame reaches the valve.
    StatusT sendVideo()
    {
        AccessUnitBuffers frame;
        return mZarp.sendVideo(frame, 0);
    }

    // Declared before mZarp, which takes it at construction, so the host is built first and
    // outlives the part.
    Testing::FakeZarpHost mHost;
    OrvikClientZarp mZarp{mHost};
};

// A direct mode on the host overrides the modes of the show, and transmit wins when both direct
// modes are set.
TEST_F(ZarpPartTest, ModePredicatesFollowTheHostAndTheShow)
{
    const struct {
        const char* label;
        bool transmit, receive, transmitMode, monitorMode;
        // Expected transmitAllowed, configurationAccepted and deviceTransmits. The three agree
        // except in the first row: before a show has set its modes, a configuration is accepted
        // although transmitting is not yet allowed.
        bool allowed, accepted, transmits;
    } rows[] = {
        {"cloud, no mode yet", false, false, false, false, false, true, false},
        {"cloud transmit show", false, false, true, false, true, true, true},
        {"cloud monitor show", false, false, false, true, false, false, false},
        {"cloud show of both", false, false, true, true, true, true, true},
        {"direct transmit, whatever the show says", true, false, false, true, true, true, true},
        {"direct receive, whatever the show says", false, true, true, false, false, false, false},
        {"both direct modes transmit", true, true, false, false, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::FakeZarpHost host;
        OrvikClientZarp zarp(host);
        zarp.setSupportedModes(row.transmitMode, row.monitorMode);
        host.transmit = row.transmit;
        host.receive = row.receive;
        EXPECT_EQ(zarp.transmitAllowed(), row.allowed);
        EXPECT_EQ(zarp.configurationAccepted(), row.accepted);
        EXPECT_EQ(zarp.deviceTransmits(), row.transmits);
    }
}

// Cloud mode starts without an interface or address, while a direct link is refused if the one it
// depends on is missing. The refusals share one status, so the log lines tell the cases apart.
TEST_F(ZarpPartTest, StartNeedsTheDirectLinksInterfaceAndAddress)
{
    const struct {
        const char* label;
        bool transmit, receive;
        const char* interface;
        const char* address;
        StatusT status;
        // Each entry has to appear somewhere in the captured text; their order and further lines
        // are not checked.
        std::vector<const char*> logged;
    } rows[] = {
        {"cloud needs neither", false, false, "", "", STATUS_OK, {"ZARP Cloud mode!"}},
        {"direct transmit with both",
         true,
         false,
         "wlan0",
         "10.0.0.1",
         STATUS_OK,
         {"ZARP Direct using interface='wlan0' ip='10.0.0.1'"}},
        {"direct transmit before the access point",
         true,
         false,
         "wlan0",
         "",
         STATUS_DISCONNECTED,
         {"ZARP Direct TX mode: No IP means we haven't yet set up the AP!",
          "ZARP Direct cannot run ORVIK_start_zarp_client! Forcefully restart this process!"}},
        {"direct receive without the transmitter",
         false,
         true,
         "wlan0",
         "",
         STATUS_DISCONNECTED,
         {"ZARP Direct RX mode requires IP of TX device!"}},
        {"direct receive without an interface",
         false,
         true,
         "",
         "10.0.0.1",
         STATUS_DISCONNECTED,
         {"No ZARP Direct network interface specified!", "ZARP Direct using interface='' ip='10.0.0.1'"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::FakeZarpHost host;
        host.transmit = row.transmit;
        host.receive = row.receive;
        host.interface = row.interface;
        host.address = row.address;
        OrvikClientZarp zarp(host);
        Testing::LogCapture log;
        // STATUS_OK means that start was not refused. The part counts as started once didStart
        // arrives, which is why started() is still false below even in the accepted rows.
        EXPECT_EQ(zarp.start(), row.status);
        const std::string text = log.take();
        for (const char* line : row.logged)
            EXPECT_NE(text.find(line), std::string::npos) << text;
        // A refused start never asks for the library context; without one
        // no library client is made.
        EXPECT_EQ(host.handleUses.load(), row.status == STATUS_OK ? 1 : 0);
        EXPECT_FALSE(zarp.clientMade());
        EXPECT_FALSE(zarp.started());
    }
}

// Repeated callbacks must collapse into one event per real change, because the host acts on each
// event it is given.
TEST_F(ZarpPartTest, ConnectionChangesReachTheHostOnceAndEndTheTally)
{
    Tally tally;
    mZarp.setTallyObserver(&tally);
    mZarp.setTallyEnabled(true);
    OrvikClientZarp::didStart(&mZarp);
    EXPECT_TRUE(mZarp.started());
    OrvikClientZarp::didConnect(&mZarp, 1);
    // A second connect with another nonzero value is no change: the part is already connected, so
    // the host still has a single true event.
    OrvikClientZarp::didConnect(&mZarp, 7);
    EXPECT_TRUE(mZarp.connected());
    EXPECT_EQ(mHost.liveShowEvents(), std::vector<bool>{true});

    // Receivers are counted in direct transmit only.
    OrvikClientZarp::didConnectionQualityChange(&mZarp, 9, 3);
    EXPECT_EQ(mZarp.receiverCount(), 0);
    mHost.transmit = true;
    OrvikClientZarp::didConnectionQualityChange(&mZarp, 9, 3);
    EXPECT_EQ(mZarp.receiverCount(), 3);

    // Three endings in a row, the last a didConnect with 0, which leaves the part disconnected.
    // Together they may produce one false event and one tally-off call, and the receiver count
    // drops from 3 back to 0.
    OrvikClientZarp::didRemove(&mZarp);
    OrvikClientZarp::didDisconnect(&mZarp);
    OrvikClientZarp::didConnect(&mZarp, 0);
    EXPECT_FALSE(mZarp.connected());
    EXPECT_EQ(mHost.liveShowEvents(), (std::vector<bool>{true, false}));
    EXPECT_EQ(mZarp.receiverCount(), 0);
    ASSERT_EQ(tally.calls.size(), 1u);
    // The tally was enabled once, and clearing it swaps the flag to false, so later endings find
    // nothing left to report.
    EXPECT_FALSE(tally.calls[0].enabled);
    EXPECT_EQ(tally.calls[0].red, 0);
    EXPECT_EQ(tally.calls[0].green, 0);
    EXPECT_FALSE(mZarp.tallyEnabled());

    // Callbacks without their part change nothing; a container that comes
    // without one is still released.
    OrvikClientZarp::didConnect(nullptr, 1);
    OrvikClientZarp::didStart(nullptr);
    OrvikClientZarp::didConnectionQualityChange(nullptr, 9, 3);
    OrvikClientZarp::didReceive(nullptr, flattest::receivedContainer({{zarp::t_video, 1, "frame"}}), 1);
    EXPECT_EQ(mHost.liveShowEvents(), (std::vector<bool>{true, false}));
    Testing::LogCapture log;
    OrvikClientZarp::didReceive(&mZarp, nullptr, 1);
    EXPECT_NE(log.take().find("ZarpRx: ZARP_received_streams_container is null"), std::string::npos);
}

TEST_F(ZarpPartTest, StopForgetsTheShowAndTellsTheHost)
{
    Tally tally;
    mZarp.setTallyObserver(&tally);
    OrvikClientZarp::didStart(&mZarp);
    OrvikClientZarp::didConnect(&mZarp, 1);
    // Codec 1 makes hevcAllowed true first, so the check at the end shows that stop resets it.
    joinShow(mZarp, 1);
    EXPECT_TRUE(mZarp.hevcAllowed());
    mZarp.setTallyEnabled(true);
    mZarp.setForceReconfigure();
    StreamVideoFormat show;
    // Asserted beforehand so that the same call failing after stop means the show's format was
    // forgotten, not that it was missing from the start.
    ASSERT_TRUE(mZarp.getShowVideoFormat(show));

    Testing::LogCapture log;
    // Stop succeeds although no library client was ever made, and it ends the connection itself:
    // no didDisconnect is called here, yet the host gets its false event.
    EXPECT_EQ(mZarp.stop(), STATUS_OK);
    EXPECT_NE(log.take().find("stop ZARP"), std::string::npos);
    EXPECT_FALSE(mZarp.started());
    EXPECT_FALSE(mZarp.connected());
    EXPECT_FALSE(mZarp.getShowVideoFormat(show));
    EXPECT_FALSE(mZarp.videoFormatComplete());
    EXPECT_EQ(mHost.liveShowEvents(), (std::vector<bool>{true, false}));
    ASSERT_EQ(tally.calls.size(), 1u);
    EXPECT_FALSE(tally.calls[0].enabled);
    EXPECT_FALSE(mZarp.hevcAllowed());
}

TEST_F(ZarpPartTest, StopTellsTheSenderDropsOfTheShowsLastFrames)
{
    OrvikClientZarp::didStart(&mZarp);
    OrvikClientZarp::didConnect(&mZarp, 1);
    // The sender drops a burst after the last frame the part sent.
    zarp::countSenderDrops(0, 37);
    zarp::countSenderDrops(1, 4);
    // Lower than the fixture's 6, which hides info lines, so the drop messages must be logged at a
    // more severe priority to pass.
    setLogLevel(4);
    const std::string log = Testing::captureLog([&] { EXPECT_EQ(mZarp.stop(), STATUS_OK); });
    EXPECT_NE(log.find("ZARP sender dropped 37 video frames waiting to be sent\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ZARP sender dropped 4 audio frames waiting to be sent\n"), std::string::npos) << log;
}

TEST_F(ZarpPartTest, VideoConfigurationInEachMode)
{
    // Before a connection, sending and configuring are both refused, and configuring accepts a
    // null result callback.
    EXPECT_EQ(sendVideo(), STATUS_DISCONNECTED);
    EXPECT_EQ(mZarp.configureVideoFormat(k1080Word, 1, kRate25, nullptr), STATUS_FAILED);

    struct Answer {
        unsigned fail;
        uint32_t frameRate;
    };
    const struct {
        const char* label;
        bool transmit, receive, transmitMode, monitorMode, withShow;
        uint32_t rate;
        StatusT status;
        // The fail bits passed to the result callback: 0 for an accepted format, 0x01 when the
        // rate is refused. An empty list means the callback isn't called, as in the direct modes,
        // a monitor show or a show whose formats are still unknown.
        std::vector<unsigned> fails;
        // The rate handed to the callback uses the same codes as the constants above. Accepting 25
        // names 4, which is kRate50, the show's output; refusing 50 names 1, which is kRate25, the
        // input the show takes.
        uint32_t namedRate;
        bool complete;
        // Tells a refusal from a wait. A refused rate gives STATUS_NOT_IMPLEMENTED, because
        // sendVideo tests the mismatch before completeness; missing show formats record no
        // mismatch and give STATUS_NOT_READY.
        StatusT send;
    } rows[] = {
        // No library context: an accepted format makes no encoder, which
        // its status says, and sending waits for one.
        {"cloud: the show's input rate",
         false,
         false,
         true,
         false,
         true,
         kRate25,
         STATUS_FAILED,
         {0},
         4,
         true,
         STATUS_NOT_READY},
        // A refusal blocks sending until an accepted configuration.
        {"cloud: the show's output rate",
         false,
         false,
         true,
         false,
         true,
         kRate50,
         STATUS_INVALID_PARAMETER,
         {0x01},
         1,
         false,
         STATUS_NOT_IMPLEMENTED},
        {"cloud before the show's formats",
         false,
         false,
         true,
         false,
         false,
         kRate25,
         STATUS_INVALID_PARAMETER,
         {},
         0,
         false,
         STATUS_NOT_READY},
        {"cloud monitor show ignores it",
         false,
         false,
         false,
         true,
         true,
         kRate25,
         STATUS_OK,
         {},
         0,
         false,
         STATUS_NOT_IMPLEMENTED},
        {"direct transmit takes any format",
         true,
         false,
         false,
         false,
         false,
         kRate50,
         STATUS_FAILED,
         {},
         0,
         true,
         STATUS_NOT_READY},
        {"direct receive ignores it",
         false,
         true,
         false,
         false,
         false,
         kRate25,
         STATUS_OK,
         {},
         0,
         false,
         STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::FakeZarpHost host;
        OrvikClientZarp zarp(host);
        // Connected first, because a configuration without a connection fails before the mode or
        // the show's formats matter.
        OrvikClientZarp::didConnect(&zarp, 1);
        zarp.setSupportedModes(row.transmitMode, row.monitorMode);
        host.transmit = row.transmit;
        host.receive = row.receive;
        if (row.withShow)
            joinShow(zarp);
        AccessUnitBuffers frame;
        // The answer before any configuration: a transmitting mode waits for a format, while the
        // other rows may not send at all.
        EXPECT_EQ(zarp.sendVideo(frame, 0),
                  row.transmit || row.transmitMode ? STATUS_NOT_READY : STATUS_NOT_IMPLEMENTED);
        std::vector<Answer> answers;
        // The format arrives by reference, so the rate is copied out during the call.
        auto result = [&](unsigned fail, StreamVideoFormat& format) { answers.push_back({fail, format.frameRate}); };
        EXPECT_EQ(zarp.configureVideoFormat(k1080Word, 1, row.rate, result), row.status);
        // Fatal on a mismatch, since the loop below uses the number of answers to index row.fails.
        ASSERT_EQ(answers.size(), row.fails.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].fail, row.fails[i]);
            EXPECT_EQ(answers[i].frameRate, row.namedRate);
        }
        EXPECT_EQ(zarp.videoFormatComplete(), row.complete);
        EXPECT_EQ(zarp.sendVideo(frame, 0), row.send);
        OrvikClientZarp::didDisconnect(&zarp);
    }
}

// An accepted format is remembered even though making its encoder failed, so an identical second
// call is skipped with STATUS_OK and without calling the callback.
TEST_F(ZarpPartTest, TheSameVideoFormatIsAppliedAgainOnlyWhenForced)
{
    OrvikClientZarp::didConnect(&mZarp, 1);
    setModes(false, false, true, false);
    joinShow(mZarp);
    unsigned answers = 0;
    auto result = [&](unsigned, StreamVideoFormat&) { ++answers; };
    EXPECT_EQ(mZarp.configureVideoFormat(k1080Word, 1, kRate25, result), STATUS_FAILED);
    EXPECT_EQ(answers, 1u);
    Testing::LogCapture log;
    EXPECT_EQ(mZarp.configureVideoFormat(k1080Word, 1, kRate25, result), STATUS_OK);
    EXPECT_NE(log.take().find("configure with same video format, skip"), std::string::npos);
    EXPECT_EQ(answers, 1u);
    // A show format change forces the next one through, and sending waits
    // for it.
    mZarp.setForceReconfigure();
    Testing::LogCapture forced;
    // STATUS_NOT_READY could also come from the absent encoder, so the log line is checked as
    // well: it shows that the pending reconfiguration stopped the frame.
    EXPECT_EQ(sendVideo(), STATUS_NOT_READY);
    EXPECT_NE(forced.take().find("sendVideo: video format not configured, drop the video frame"), std::string::npos);
    EXPECT_EQ(mZarp.configureVideoFormat(k1080Word, 1, kRate25, result), STATUS_FAILED);
    EXPECT_EQ(answers, 2u);
    // The force lasts for one accepted configuration. The call above used it up, so this one is
    // skipped again and the answer count stays at 2.
    EXPECT_EQ(mZarp.configureVideoFormat(k1080Word, 1, kRate25, result), STATUS_OK);
    EXPECT_EQ(answers, 2u);
}

TEST_F(ZarpPartTest, AudioConfigurationTellsTheStreamObserver)
{
    StreamResults stream;
    mZarp.setStreamObserver(&stream);
    // Without a connection the call fails and the stream observer hears nothing, unlike the
    // failures in the rows below.
    EXPECT_EQ(mZarp.configureAudioFormat(a_hz48000, a_aac, 2), STATUS_FAILED);
    EXPECT_TRUE(stream.results.empty());
    EXPECT_EQ(mZarp.canSendAudio(), STATUS_DISCONNECTED);
    OrvikClientZarp::didConnect(&mZarp, 1);

    // The rows share one part and run in order: "the same again" is a repeat only because the row
    // before it set the same rate and channel count.
    const struct {
        const char* label;
        bool transmit, receive, withShow;
        Au_SampleRate rate;
        unsigned channels;
        StatusT status;
        // What the observer hears can differ from the returned status: a repeated format returns
        // STATUS_OK but is told as STATUS_NOTHING_TO_DO, and direct receive tells nothing.
        std::vector<StatusT> told;
    } rows[] = {
        // Without a library context the encoders cannot be made.
        {"the show's audio", false, false, true, a_hz48000, 2, STATUS_FAILED, {STATUS_FAILED}},
        {"the same again", false, false, true, a_hz48000, 2, STATUS_OK, {STATUS_NOTHING_TO_DO}},
        {"fewer channels fit", false, false, true, a_hz48000, 1, STATUS_FAILED, {STATUS_FAILED}},
        {"more channels do not",
         false,
         false,
         true,
         a_hz48000,
         3,
         STATUS_INVALID_PARAMETER,
         {STATUS_INVALID_PARAMETER}},
        {"another rate does not",
         false,
         false,
         true,
         a_hz44100,
         2,
         STATUS_INVALID_PARAMETER,
         {STATUS_INVALID_PARAMETER}},
        {"direct transmit needs no show", true, false, false, a_hz44100, 2, STATUS_FAILED, {STATUS_FAILED}},
        {"direct receive ignores it", false, true, false, a_hz48000, 1, STATUS_OK, {}},
    };
    setModes(false, false, true, false);
    joinShow(mZarp);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        mHost.transmit = row.transmit;
        mHost.receive = row.receive;
        // The observer lives across the rows, so earlier results are dropped to compare just this
        // row's.
        stream.results.clear();
        EXPECT_EQ(mZarp.configureAudioFormat(row.rate, a_aac, row.channels), row.status);
        EXPECT_EQ(stream.results, row.told);
        // Never ready without encoders; refused while not transmitting.
        EXPECT_EQ(mZarp.canSendAudio(), row.receive ? STATUS_NOT_IMPLEMENTED : STATUS_NOT_READY);
    }
    const uint8_t samples[4] = {1, 2, 3, 4};
    // The host is still in direct receive from the last row, and no audio encoders exist.
    EXPECT_EQ(mZarp.sendAudio(samples, samples, samples, 4, 4, 4, 0), STATUS_INVALID_OPERATION);
}

// A connection outranks the other conditions. Without one, not started comes first, then the wait
// for a format or a direct link.
TEST_F(ZarpPartTest, ShowStatusFromTheConnectionAndTheFormat)
{
    const struct {
        const char* label;
        bool transmit, receive, transmitMode, started, connected, configured;
        ZarpRunningStatus status;
    } rows[] = {
        {"not started", false, false, true, false, false, false, InShowNotStarted},
        {"cloud transmit, no format yet", false, false, true, true, false, false, InStartingShow},
        {"cloud transmit, format complete", false, false, true, true, false, true, InRunningShowIdle},
        {"cloud monitor waits for nothing", false, false, false, true, false, false, InRunningShowIdle},
        {"direct transmit, no format yet", true, false, false, true, false, false, InStartingShow},
        {"direct transmit, format complete", true, false, false, true, false, true, InStartingShow},
        {"direct receive", false, true, false, true, false, false, InStartingShow},
        // Connected without frames sent or received: idle, and the cloud's
        // quality is the library's (none without a context).
        {"cloud connected", false, false, true, true, true, true, InRunningShowIdle},
        {"direct receive connected", false, true, false, true, true, false, InRunningShowIdle},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::FakeZarpHost host;
        OrvikClientZarp zarp(host);
        // The show is either a transmit show or a monitor show here, so one column sets both
        // modes.
        zarp.setSupportedModes(row.transmitMode, !row.transmitMode);
        host.transmit = row.transmit;
        host.receive = row.receive;
        // Configuring needs a connection, so the row connects for a moment and disconnects again.
        // The complete format outlives the disconnect, which the "format complete" row in cloud
        // mode depends on to reach idle.
        if (row.configured) {
            OrvikClientZarp::didConnect(&zarp, 1);
            joinShow(zarp);
            zarp.configureVideoFormat(k1080Word, 1, kRate25, nullptr);
            ASSERT_TRUE(zarp.videoFormatComplete());
            OrvikClientZarp::didDisconnect(&zarp);
        }
        if (row.started)
            OrvikClientZarp::didStart(&zarp);
        if (row.connected)
            OrvikClientZarp::didConnect(&zarp, 1);
        EXPECT_EQ(zarp.showStatus(), row.status);
    }
}

// Each kind of stream goes to its own observer: video and audio to the monitor, talkback to the
// talkback receiver and tally messages to the tally observer.
TEST_F(ZarpPartTest, ReceivedStreamsReachTheirObservers)
{
    struct Monitor : OrvikClientZarp::ZarpMonitorObserver {
        void onMonitorReceive(eZarpStreamType type, unsigned channel, const ZARP_stream* stream,
                              std::chrono::milliseconds time, bool isConnected) override
        {
            // Copied with an explicit size, because the payload belongs to the received container
            // and need not end in a null byte.
            calls.push_back({type, channel, std::string(static_cast<const char*>(stream->payload), stream->payloadSize),
                             time.count(), isConnected});
        }
        struct Call {
            eZarpStreamType type;
            unsigned channel;
            std::string payload;
            int64_t time;
            bool isConnected;
        };
        std::vector<Call> calls;
    } monitor;
    struct Talkback : OrvikClientZarp::ZarpTalkbackReceiveObserver {
        void onTalkbackReceive(const ZARP_stream* stream, bool) override
        {
            payloads.emplace_back(static_cast<const char*>(stream->payload), stream->payloadSize);
        }
        std::vector<std::string> payloads;
    } talkback;
    Tally tally;
    mZarp.setMonitorObserver(&monitor);
    mZarp.setTalkbackReceiveObserver(&talkback);
    mZarp.setTallyObserver(&tally);
    mZarp.setTallyEnabled(true);
    OrvikClientZarp::didStart(&mZarp);
    OrvikClientZarp::didConnect(&mZarp, 1);

    // The inner value 3 switches on both red and green, as the checks after the second delivery
    // show.
    const std::string tallyOn = R"([{"t":22,"m":{"t":3}}])";
    auto deliver = [&](std::vector<flattest::StreamSpec> streams) {
        // Hands the container over to didReceive. The 7 comes back as the seqID in the log line
        // for an empty container, and 4321 as the time given to the monitor.
        OrvikClientZarp::didReceive(&mZarp, flattest::receivedContainer(streams, 1, 7, 4321), 1);
    };
    // A tally before the transmit format is configured is dropped.
    deliver({{zarp::t_video, 2, "v2"},
             {zarp::t_audio, 1, "a1"},
             {zarp::t_audio, 3, "a3"},
             {zarp::t_talkback, 9, "tb"},
             {zarp::t_netIOMesssageAudio, 1, tallyOn}});
    // Three of the five streams are for the monitor. Stream numbers start at 1 and observer
    // channels at 0, so video 2 arrives as channel 1, and audio 1 and 3 as channels 0 and 2.
    ASSERT_EQ(monitor.calls.size(), 3u);
    EXPECT_EQ(monitor.calls[0].type, ZarpStreamVideo);
    EXPECT_EQ(monitor.calls[0].channel, 1u);
    EXPECT_EQ(monitor.calls[0].payload, "v2");
    EXPECT_EQ(monitor.calls[0].time, 4321);
    EXPECT_TRUE(monitor.calls[0].isConnected);
    EXPECT_EQ(monitor.calls[1].type, ZarpStreamAudio);
    EXPECT_EQ(monitor.calls[1].channel, 0u);
    EXPECT_EQ(monitor.calls[2].channel, 2u);
    EXPECT_EQ(talkback.payloads, std::vector<std::string>{"tb"});
    EXPECT_TRUE(tally.calls.empty());

    // Direct transmit needs no show formats. The call reports STATUS_FAILED for want of an
    // encoder, but the format is complete, and that is what lets the same tally message through
    // this time.
    mHost.transmit = true;
    ASSERT_EQ(mZarp.configureVideoFormat(k1080Word, 1, kRate25, nullptr), STATUS_FAILED);
    ASSERT_TRUE(mZarp.videoFormatComplete());
    deliver({{zarp::t_netIOMesssageAudio, 1, tallyOn}});
    ASSERT_EQ(tally.calls.size(), 1u);
    EXPECT_TRUE(tally.calls[0].enabled);
    EXPECT_EQ(tally.calls[0].red, 1);
    EXPECT_EQ(tally.calls[0].green, 1);

    Testing::LogCapture log;
    deliver({});
    // Both earlier deliveries carried streams, so this is the first container counted as empty.
    EXPECT_EQ(mZarp.emptyContainers(), 1u);
    EXPECT_NE(log.take().find("ZarpRx: UNEXPECTED BEHAVIOUR! No streams in rx container seqID 7 channel=1 "
                              "emptyContainers=1"),
              std::string::npos);
    // These two observers are locals as well, and the fixture's destructor detaches just the tally
    // and stream observers.
    mZarp.setMonitorObserver(nullptr);
    mZarp.setTalkbackReceiveObserver(nullptr);
}

} // namespace
