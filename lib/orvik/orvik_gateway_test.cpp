// The cloud gateway and its cloud client without a cloud: destination
// records and their updates, the streaming-status clock, observer fan-out,
// service configuration (secrets kept out of the logs), show formats and
// the format check with its refusals, codec selection and the talkback
// state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event/dispatcher_thread.h"
#include "orvik/orvik_client_zarp.h"
#include "orvik/orvik_gateway.h"
#include "testing/show_fixture.h"
#include "util/testing/log_capture.h"
#include "zarp/flat/talkback_state.h"
#include "zarp/flat/zarp_flat.h"

namespace {

using Update = CloudConfig::DestinationPropertyUpdate;

// Holds copies of the texts, because the callback passes bare char pointers that need not stay
// valid after it returns.
struct Selected {
    int type;
    std::string description, destination, showName, url, streamKey, quality;
    bool progressive, upTo4k, hevc;
};

class RecordingConfigObserver : public CloudConfig::CloudConfigObserver {
public:
    void onDestinationSelect(int type, const char* description, const char* destination, int, const char* showName,
                             const char* url, const char* streamKey, const char* quality, bool progressive, int,
                             bool upTo4k, bool hevc) override
    {
        // Building a std::string from a null pointer is undefined, so a missing text is recorded
        // as an empty one. A test therefore can't tell null from empty.
        auto text = [](const char* t) { return std::string(t ? t : ""); };
        selections.push_back({type, text(description), text(destination), text(showName), text(url), text(streamKey),
                              text(quality), progressive, upTo4k, hevc});
    }
    void onNoService() override { ++noService; }
    void onEncoderInformation() override { ++encoderInformation; }

    std::vector<Selected> selections;
    int noService = 0;
    int encoderInformation = 0;
};

// Appends one entry per call, so an observer registered twice shows up as two entries for one
// event.
class RecordingStateObserver : public OrvikGateway::ConnectionStateObserver {
public:
    void onConnectionStatus(OrvikClient::ConnectionState state) override { states.push_back(state); }
    void onZarpLiveConnectionStateChanged(bool connected) override { shows.push_back(connected); }
    std::vector<OrvikClient::ConnectionState> states;
    std::vector<bool> shows;
};

class GatewayTest : public ::testing::Test {
protected:
    GatewayTest()
        : mService("service"),
          mMain("main"),
          mGateway(std::make_unique<OrvikGateway>(&mService.dispatcher(), &mMain.dispatcher()))
    {
        mGateway->registerCloudConfigObserver(&mConfig);
    }
    // The observer is taken out while both it and the gateway still exist; the members are
    // destroyed only after this body has run.
    ~GatewayTest() override { mGateway->deregisterCloudConfigObserver(&mConfig); }

    // Only the type, url and key can vary. Two calls with the same arguments are thus identical
    // selections, which the tests of repeated selection rely on.
    void select(int type, const char* url = "rtmp://a", const char* key = "k")
    {
        mGateway->onDestinationSelect(type, "desc", "dest", 1, "show", url, key, "high", false, 0, false, false);
    }

    // The gateway is declared last, so it is built after the two threads whose dispatchers it is
    // given and destroyed before them.
    DispatcherThread mService;
    DispatcherThread mMain;
    RecordingConfigObserver mConfig;
    std::unique_ptr<OrvikGateway> mGateway;
};

TEST_F(GatewayTest, SelectionIsStoredOnceAndAnnouncedEveryTime)
{
    select(2);
    select(2);
    // The second selection equals the first and is still announced. Updates differ: one that
    // changes nothing is silent, as the next test shows.
    EXPECT_EQ(mConfig.selections.size(), 2u);
    EXPECT_EQ(mGateway->destination().type, 2);
    EXPECT_EQ(mGateway->destination().streamKey, "k");
    // A selection after an update of property 7 resets extraValue.
    mGateway->onDestinationUpdate(2, {Update::integer(CloudConfig::PropertyExtraValue, 9)});
    EXPECT_EQ(mGateway->destination().extraValue, 9);
    select(2);
    EXPECT_EQ(mGateway->destination().extraValue, 0);
}

TEST_F(GatewayTest, UpdatesApplyWholeOrNotAtAll)
{
    struct Row {
        const char* label;
        int type;
        std::vector<Update> updates;
        // Whether the update calls onDestinationSelect once more; a refused update and one without
        // effect both leave the count alone.
        bool announced;
        std::string url;
    };
    const std::vector<Row> rows = {
        {"url changed", 2, {Update::text(CloudConfig::PropertyUrl, "rtmp://b")}, true, "rtmp://b"},
        {"same value announces nothing", 2, {Update::text(CloudConfig::PropertyUrl, "rtmp://a")}, false, "rtmp://a"},
        {"other type refused", 3, {Update::text(CloudConfig::PropertyUrl, "rtmp://b")}, false, "rtmp://a"},
        {"valid then property 3",
         2,
         {Update::text(CloudConfig::PropertyUrl, "rtmp://b"), Update::text(3, "x")},
         false,
         "rtmp://a"},
        {"value of another kind", 2, {Update::text(CloudConfig::PropertySupportsHevc, "yes")}, false, "rtmp://a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        select(2);
        const size_t before = mConfig.selections.size();
        mGateway->onDestinationUpdate(row.type, row.updates);
        EXPECT_EQ(mConfig.selections.size() - before, row.announced ? 1u : 0u);
        EXPECT_EQ(mGateway->destination().url, row.url);
    }
}

TEST_F(GatewayTest, NoServiceClearsTheTypeSoLaterUpdatesAreRefused)
{
    select(3);
    EXPECT_TRUE(mGateway->streamingStatusRunning());
    // Selecting the same type again must leave the running clock running.
    select(3);
    EXPECT_TRUE(mGateway->streamingStatusRunning());
    mGateway->onNoService();
    EXPECT_FALSE(mGateway->streamingStatusRunning());
    EXPECT_EQ(mConfig.noService, 1);
    EXPECT_EQ(mGateway->destination().type, 0);
    // Only the type is cleared; the url of the last selection stays in the record.
    EXPECT_EQ(mGateway->destination().url, "rtmp://a");
    Testing::LogCapture log;
    // Type 3 was the selected type until onNoService() set it to 0, so the update no longer
    // matches and is refused with a log line.
    mGateway->onDestinationUpdate(3, {Update::text(CloudConfig::PropertyUrl, "x")});
    EXPECT_NE(log.take().find("Different protocols. Not suitable for destinaion update. Please reselect."),
              std::string::npos);
    // The clock depends on the type selected: 3 started it above, 2 does not.
    select(2);
    EXPECT_FALSE(mGateway->streamingStatusRunning());
}

TEST_F(GatewayTest, ObserversAreCalledPerRegistrationAndSinglesWarnOnOverwrite)
{
    RecordingStateObserver first, second;
    mGateway->registerConnectionStateObserver(&first);
    mGateway->registerConnectionStateObserver(&first);
    mGateway->registerConnectionStateObserver(&second);
    mGateway->onConnectionStatus(OrvikClient::ConnectedPaired);
    EXPECT_EQ(first.states.size(), 2u);
    // Takes away one of the two registrations, so the first observer is still called, once per
    // event. Its count goes from 2 to 3, and the second's from 1 to 2.
    mGateway->deregisterConnectionStateObserver(&first);
    // The three words re-announce the client's state, not the last one.
    mGateway->onThreeWordsChanged("alpha beta gamma");
    EXPECT_EQ(first.states.size(), 3u);
    // ConnectedPaired was only passed through the gateway, while the client itself never
    // connected, so its own state is still NoConnection.
    EXPECT_EQ(first.states.back(), OrvikClient::NoConnection);
    EXPECT_EQ(second.states.size(), 2u);
    mGateway->onZarpLiveShowConnection(true);
    mGateway->onZarpLiveShowConnection(false);
    EXPECT_EQ(second.shows, (std::vector<bool>{true, false}));
    // Removes the first observer's remaining registration. Both observers are locals and the
    // gateway outlives them, so none may stay registered.
    mGateway->deregisterConnectionStateObserver(&first);
    mGateway->deregisterConnectionStateObserver(&second);

    struct Tally : OrvikClient::ZarpTallyObserver {
        void onTally(bool, const char*) override { ++calls; }
        int calls = 0;
    } tallyA, tallyB;
    // A peer's reconnect takes a slot over: an info line, once per interval
    // however often it happens.
    const int verbosity = Syslog::verbosity;
    // The takeover line is an info line, so the level is raised for the capture and afterwards put
    // back to the saved value.
    setLogLevel(6);
    Testing::LogCapture log;
    // The first call fills an empty slot and the second sets the same observer again. The last
    // three each replace another observer, yet they may log only one line between them.
    mGateway->setTallyObserver(&tallyA);
    mGateway->setTallyObserver(&tallyA);
    mGateway->setTallyObserver(&tallyB);
    mGateway->setTallyObserver(&tallyA);
    mGateway->setTallyObserver(&tallyB);
    const std::string text = log.take();
    setLogLevel(verbosity);
    // Equal first and last positions mean at most one occurrence, but they are also equal when the
    // text is missing, so the next check is needed as well.
    EXPECT_EQ(text.find("Overwriting mZarpTallyObserver!"), text.rfind("Overwriting mZarpTallyObserver!"));
    EXPECT_NE(text.find("Overwriting mZarpTallyObserver!"), std::string::npos);
    const char red[2] = {1, 0};
    mGateway->onTally(true, red);
    // The slot holds one observer, the last one set, so only tallyB hears of the tally.
    EXPECT_EQ(tallyA.calls, 0);
    EXPECT_EQ(tallyB.calls, 1);
    // tallyB is a local of this test, so the slot is emptied before it goes out of scope.
    mGateway->setTallyObserver(nullptr);
}

TEST_F(GatewayTest, RequestsReachRequestersThenTheRegisteredFunction)
{
    struct Requester : OrvikGateway::ZarpRequester {
        void requestInputFormat(unsigned reason) override { reasons.push_back(reason); }
        std::vector<unsigned> reasons;
    } requester;
    std::vector<unsigned> function;
    mGateway->registerZarpRequester(&requester);
    mGateway->registerRequestInputFormat([&](unsigned reason) { function.push_back(reason); });
    // One request reaches both the registered object and the function, with the reason unchanged.
    mGateway->requestInputFormat(0);
    EXPECT_EQ(requester.reasons, (std::vector<unsigned>{0}));
    EXPECT_EQ(function, (std::vector<unsigned>{0}));
    // The function refers to a local vector and the requester is a local too, so both are
    // withdrawn before the test ends.
    mGateway->deregisterRequestInputFormat();
    mGateway->deregisterZarpRequester(&requester);
    EXPECT_EQ(mGateway->stop(), STATUS_NOT_IMPLEMENTED);
    EXPECT_FALSE(mGateway->isRemote());
    EXPECT_FALSE(mGateway->isConnected());
}

// --- service configuration ---

ZarpCloud::ORVIK_service_info serviceRecord(int32_t type)
{
    // Gives the fields that the tests have in common. The destination's url and key are not set
    // here; a test that needs them sets them itself.
    ZarpCloud::ORVIK_service_info record;
    record.serviceType = type;
    record.name = "Restream";
    record.description = "To the platform";
    record.showClass = 1;
    record.showClassName = "Main";
    record.uploadType = 1;
    record.recordingMode = 0;
    return record;
}

// For RTMP the stream key is the record's own key. For SRT the record has none, and the key is the
// passphrase from the url, read up to the next & or to the end.
TEST_F(GatewayTest, ServiceSelectsTheDestinationAndKeepsSecretsOutOfTheLogs)
{
    struct Row {
        const char* label;
        int32_t type;
        const char* url;
        const char* key;
        // The gateway's destination type, numbered differently from the service type: service type
        // 3 is announced as destination 4.
        int destination;
        std::string storedKey;
    };
    const std::vector<Row> rows = {
        {"rtmp", 2, "rtmp://ingest.example/live/SecretKey99", "SecretKey99", 2, "SecretKey99"},
        {"srt passphrase up to &", 3, "srt://ingest.example:9000?passphrase=SrtPass777&latency=200", nullptr, 4,
         "SrtPass777"},
        {"srt passphrase to the end", 3, "srt://ingest.example:9000?mode=caller&passphrase=SrtPass888", nullptr, 4,
         "SrtPass888"},
        {"srt without passphrase", 3, "srt://ingest.example:9000?mode=caller", nullptr, 4, ""},
        {"srt with an auth credential", 3, "srt://ingest.example:9000?auth=AuthCred42&passphrase=SrtPass999", nullptr,
         4, "SrtPass999"},
    };
    OrvikClient& client = mGateway->client();
    // Raised so that the more detailed lines are captured too; a secret printed only at a high
    // level would otherwise go unnoticed.
    setLogLevel(7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh selection each time: no restart between rows.
        client.applyServiceType(255, *std::make_unique<bool>(false));
        ZarpCloud::ORVIK_service_info record = serviceRecord(row.type);
        record.destinationUrl = row.url;
        record.destinationKey = row.key;
        // Starts after the preparation, so the text searched is what configureService() logs.
        Testing::LogCapture log;
        client.configureService(&record);
        const std::string text = log.take();
        ASSERT_FALSE(mConfig.selections.empty());
        EXPECT_EQ(mConfig.selections.back().type, row.destination);
        // The same key has to arrive in three places: with the observer, in the gateway's record
        // and, below, in the client's RTMP details.
        EXPECT_EQ(mConfig.selections.back().streamKey, row.storedKey);
        EXPECT_EQ(mGateway->destination().streamKey, row.storedKey);
        // Searching for an empty string finds it at position 0, so the check would fail for the
        // row without a passphrase.
        if (!row.storedKey.empty()) {
            EXPECT_EQ(text.find(row.storedKey), std::string::npos) << text;
        }
        // The auth credential is not the stored key, so the check above would miss it. Only the
        // last row has one, but the check costs the others nothing.
        EXPECT_EQ(text.find("AuthCred42"), std::string::npos) << text;
        EXPECT_NE(text.find("OrvikClient: Configure Service: "), std::string::npos);
        std::string url, key;
        client.getRtmpDetails(url, key);
        // The url is kept whole, passphrase included; the secrets are left out of the log and not
        // out of the stored value.
        EXPECT_EQ(url, row.url);
        EXPECT_EQ(key, row.storedKey);
    }
    setLogLevel(4);
}

TEST(OrvikClientTables, PassphraseAndDestinations)
{
    EXPECT_EQ(OrvikClient::passphraseOf("srt://h?passphrase=abc&x=1"), "abc");
    EXPECT_EQ(OrvikClient::passphraseOf("srt://h?x=1"), "");
    // The bare word without a = after it is no passphrase parameter.
    EXPECT_EQ(OrvikClient::passphraseOf("passphrase"), "");
    // Translates a service type to a destination type: 0 gives 3 and 3 gives 4. 7 has no
    // destination and gives 0.
    EXPECT_EQ(OrvikClient::toDestinationType(0), 3u);
    EXPECT_EQ(OrvikClient::toDestinationType(3), 4u);
    EXPECT_EQ(OrvikClient::toDestinationType(7), 0u);
}

// The co-processor's request names a gateway destination; the encoder
// profile table gets the service type of it (RTMP while SRT is configured:
// SRT) and the allowed formats of the configured service.
TEST(OrvikClientTables, CodecRequestsByDestination)
{
    OrvikClient client;
    ZarpCloud::ORVIK_input_format p1080{2, 5, 0}, p720{1, 5, 0};
    // The list holds pointers to the two local formats, so these must exist while
    // setInputFormats() reads it.
    ZarpCloud::InputFormatList list{&p1080, &p720};
    ASSERT_EQ(client.setInputFormats(&list), STATUS_OK);
    struct Row {
        const char* label;
        unsigned destination;
        uint32_t serviceType;
    };
    // Destination 9 is none of the known ones and gives ServiceNone, not an error.
    const Row rows[] = {{"camera-to-cloud", 1, OrvikClient::ServiceC2C},
                        {"RTMP", 2, OrvikClient::ServiceRtmp},
                        {"ZARP live", 3, OrvikClient::ServiceZarpLive},
                        {"SRT", 4, OrvikClient::ServiceSrt},
                        {"none", 9, OrvikClient::ServiceNone}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The selected resolution is half of the one asked for: 276960 / 2 = 138480.
        client.requestCodecConfig(276960, 4, false, row.destination);
        const OrvikClient::CodecRequest request = client.encoderProfiles().codecRequest();
        EXPECT_EQ(request.serviceType, row.serviceType);
        EXPECT_EQ(request.selectedResolution, 138480u) << "2160p50 gives 1080";
    }
    bool restarted = false;
    // The flag is set through a reference. Here the client had no service type before, so applying
    // SRT restarts nothing.
    client.applyServiceType(OrvikClient::ServiceSrt, restarted);
    ASSERT_FALSE(restarted);
    // Destination 2 gave ServiceRtmp in the table above. With SRT applied, the same destination
    // has to give ServiceSrt.
    client.requestCodecConfig(92320, 4, false, 2);
    EXPECT_EQ(client.encoderProfiles().codecRequest().serviceType, OrvikClient::ServiceSrt);
    EXPECT_EQ(client.setInputFormats(nullptr), STATUS_INVALID_PARAMETER);
}

// --- show formats and the format check ---

using Testing::ShowFixture;

// The resolution sits above the low 8 bits and the value 2 starts at bit 3: 138480 * 256 + 16 =
// 35450896.
constexpr uint32_t k1080Word = (138480u << 8) | (2u << 3);

TEST_F(GatewayTest, RefusalsNameAnInputRateTheShowTakes)
{
    OrvikClient& client = mGateway->client();
    OrvikClient::Zarp& zarp = client.zarp();
    // Calls the connect callback by hand, with the object as its context pointer, to put the
    // client into the connected state without a network. didDisconnect() at the end undoes it.
    OrvikClient::Zarp::didConnect(&zarp, 1);
    ShowFixture fixture{{0, 0, 0, 5, 2, 0}};
    // Output 1080p50; the show takes 1080p25 (paired with 50) as input.
    client.onZarpShowInfo(fixture.make({{0, 2}}));
    StreamVideoFormat show;
    ASSERT_TRUE(zarp.getShowVideoFormat(show));
    // Frame rates are codes, not frames per second: 4 stands for 50 here, and 1 for 25.
    EXPECT_EQ(show.frameRate, 4u);
    EXPECT_EQ(show.resolution, 138480u);

    struct Answer {
        unsigned fail;
        StreamVideoFormat format;
    };
    std::vector<Answer> answers;
    // Copies the format, which comes by reference. The number of answers matters as much as their
    // content, since a call that changes nothing must not add one.
    auto result = [&](unsigned fail, StreamVideoFormat& f) { answers.push_back({fail, f}); };
    // 1080p50 is refused and told to switch to 25 (code 1), never fail 0.
    EXPECT_EQ(mGateway->configureVideo(k1080Word, 1, 4, result), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].fail, 0u);
    // The fail value is a set of bits, so the rate's bit is tested by itself; others may be set
    // along with it.
    EXPECT_EQ(answers[0].fail & 0x01, 0x01u);
    EXPECT_EQ(answers[0].format.frameRate, 1u);
    // The rate it was told is accepted (without a library session no
    // encoder can be made, which the status says).
    EXPECT_EQ(mGateway->configureVideo(k1080Word, 1, 1, result), STATUS_FAILED);
    ASSERT_EQ(answers.size(), 2u);
    // Fail 0 means the format was accepted, even though the call returned STATUS_FAILED. The
    // answer judges the format, while the status also covers making the encoder.
    EXPECT_EQ(answers[1].fail, 0u);
    EXPECT_TRUE(zarp.videoFormatComplete());
    // The same again changes nothing.
    EXPECT_EQ(mGateway->configureVideo(k1080Word, 1, 1, result), STATUS_OK);
    // Still two: an unchanged format returns STATUS_OK without calling the result function.
    EXPECT_EQ(answers.size(), 2u);
    // H.265 without the show's HEVC support is refused with the codec bit.
    EXPECT_EQ(mGateway->configureVideo(k1080Word, 2, 1, result), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(answers.size(), 3u);
    // The resolution and rate are the ones accepted above and only the codec argument went from 1
    // to 2, so the refusal comes from the codec, with its own bit 0x04.
    EXPECT_EQ(answers[2].fail & 0x04, 0x04u);
    OrvikClient::Zarp::didDisconnect(&zarp);
}

TEST_F(GatewayTest, ShowModesTallyAndMonitorHalving)
{
    OrvikClient& client = mGateway->client();
    OrvikClient::Zarp& zarp = client.zarp();
    struct Modes : OrvikClient::ZarpSupportedInfoObserver {
        void onSupportedModes(bool t, bool m) override { modes.push_back({t, m}); }
        // Copies the format, because the pointer need not stay valid after the call; it must not
        // be null.
        void onShowVideoFormat(const StreamVideoFormat* f) override { formats.push_back(*f); }
        std::vector<std::pair<bool, bool>> modes;
        std::vector<StreamVideoFormat> formats;
    } modes;
    mGateway->setSupportedInfoObserver(&modes);
    ShowFixture fixture{{0, 0, 0, 6, 2, 0}};
    // Operation mode 2 falls back to transmit only.
    client.onZarpShowInfo(fixture.make({{0, 3}}, 2));
    // One show info makes one call for the modes and one for the format.
    ASSERT_EQ(modes.modes.size(), 1u);
    EXPECT_EQ(modes.modes[0], std::make_pair(true, false));
    EXPECT_TRUE(zarp.tallyEnabled());
    ASSERT_EQ(modes.formats.size(), 1u);
    // For a show that isn't halved, the rate to send and the show's own rate are the same.
    EXPECT_EQ(modes.formats[0].frameRate, 13u);
    EXPECT_EQ(modes.formats[0].showFrameRate, 13u);
    // A monitor show: tally forced off, rate halved but not the show's.
    ZarpCloud::ORVIK_service_info record = serviceRecord(0);
    record.showClass = 1;
    client.configureService(&record);
    client.onZarpShowInfo(fixture.make({{0, 3}}, 1));
    EXPECT_FALSE(zarp.tallyEnabled());
    EXPECT_EQ(modes.modes.back(), std::make_pair(false, true));
    // These are rate codes, so halving turns 13 into 11 and not into 6. The show's own rate keeps
    // 13, which tells the two apart.
    EXPECT_EQ(modes.formats.back().frameRate, 11u);
    EXPECT_EQ(modes.formats.back().showFrameRate, 13u);
    // The observer is a local and the gateway outlives it.
    mGateway->setSupportedInfoObserver(nullptr);
}

TEST_F(GatewayTest, TalkbackStateReportsEachChangedChannelOnce)
{
    struct Info : OrvikClient::ZarpTalkbackSupportedInfoObserver {
        void onTalkbackSupported(bool) override { }
        void onTalkBackControlConfigUpdated(unsigned channel, bool subscribed, bool mic, bool listen,
                                            uint8_t level) override
        {
            // The channel comes as unsigned, and the cast back to int makes the entry outside the
            // numbered channels readable as -1.
            updates.push_back({int(channel), subscribed, mic, listen, level});
        }
        struct Entry {
            int channel;
            bool subscribed, mic, listen;
            uint8_t level;
        };
        std::vector<Entry> updates;
    } info;
    mGateway->setTalkbackInfoObserver(&info);
    OrvikClient::Zarp& zarp = mGateway->client().zarp();
    // Builds a new TalkbackClass from a whole message each time, so finding out what changed since
    // the last message is left to the client's own state. Only the subscription list varies
    // between calls.
    auto deliver = [&](const std::string& subscribed) {
        TalkbackClass talkback;
        talkback.processTalkbackStateMsg(R"([{"t":8,"m":{"a":7,"c":[{"n":"Crew","b":true},{"n":"Director"}],)"
                                         R"("s":{"7":{"l":true,"g":5000,"c":)"
                                         + subscribed + "}}}}]");
        ZARP_stream stream{};
        stream.streamType = 23;
        // Points at the local object above, which is gone when deliver() returns, so the state has
        // to be taken over within the call.
        stream.payload = &talkback;
        stream.payloadSize = 56;
        zarp.updateTalkbackState(&stream);
    };
    deliver(R"([{"i":1,"l":0.5,"k":true}])");
    // The first message reports channels -1, 0 and 1, in that order, including channel 0, which
    // isn't subscribed.
    ASSERT_EQ(info.updates.size(), 3u);
    EXPECT_EQ(info.updates[0].channel, -1);
    EXPECT_TRUE(info.updates[0].listen);
    // Channel -1 takes its values from beside the list: "l":true gives listen and "g":5000 gives
    // level 50. Channel 1 gets the same 50 from its own 0.5.
    EXPECT_EQ(info.updates[0].level, 50);
    EXPECT_EQ(info.updates[1].channel, 0);
    EXPECT_FALSE(info.updates[1].subscribed);
    EXPECT_EQ(info.updates[2].channel, 1);
    EXPECT_TRUE(info.updates[2].subscribed && info.updates[2].mic && info.updates[2].listen);
    EXPECT_EQ(info.updates[2].level, 50);
    deliver(R"([{"i":1,"l":0.5,"k":true}])");
    // The same content in a new object adds no report, so it is the values that are compared.
    EXPECT_EQ(info.updates.size(), 3u);
    // Leaving channel 1 keeps its level and reports it once.
    deliver("[]");
    // The list is now empty, but channels -1 and 0 are as they were, so only channel 1 is reported
    // and the count goes from 3 to 4.
    ASSERT_EQ(info.updates.size(), 4u);
    EXPECT_EQ(info.updates[3].channel, 1);
    EXPECT_FALSE(info.updates[3].subscribed || info.updates[3].mic || info.updates[3].listen);
    EXPECT_EQ(info.updates[3].level, 50);
    EXPECT_TRUE(zarp.talkbackStateReceived());
    mGateway->setTalkbackInfoObserver(nullptr);
}

} // namespace
