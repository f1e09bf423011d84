// The show connection's and the account connection's handling of service
// configurations, encoder profiles, server lists, show information,
// connection context and statistics, through their callback tables and
// without a cloud.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zarp/cloud/account.h"
#include "zarp/cloud/encoder_profiles.h"
#include "zarp/cloud/link_stats_report.h"
#include "zarp/cloud/service_info.h"
#include "zarp/cloud/show.h"
#include "zarp/cloud/testing/call_record.h"
#include "zarp/transport/logger.h"

using namespace ZarpCloud;

namespace {

// Both the callbacks and the log observer write here, so one list keeps the order between them. It
// outlives each test, so a test that reads it first calls take() and drops the result to get rid
// of leftovers.
CloudTesting::CallRecord gCalls;
// Run once from inside the next callback of its kind: what the host's thread
// may do while the show's thread is in that call.
std::function<void()> gDuringStart;
// Same as gDuringStart, but for the show information callback, which comes earlier in the handling
// of a server list than the start callback.
std::function<void()> gDuringShowInfo;

// The action is swapped out before it runs, so a callback of the same kind made from inside it
// finds the slot empty and does not run it again. The empty slot also tells the test that the
// action ran. Calling an empty std::function would throw, hence the check.
void runOnce(std::function<void()>& during)
{
    std::function<void()> action;
    action.swap(during);
    if (action)
        action();
}

// These keep the pointer the callback received, not a copy. The tests read through them after the
// callback has returned, so they also check that the records outlive the call. A look-up that
// finds nothing leaves a null here.
const ORVIK_encoder_profile_info* lastProfile = nullptr;
const ORVIK_preferred_encoder_profile_info* lastPreferred = nullptr;
const ORVIK_service_info* lastService = nullptr;

// The lambdas capture nothing and work only on the globals above, so one table serves the show and
// the account connection alike. Each entry turns its call into one line of text, which lets a test
// compare a whole sequence at once.
DeviceClientCallbacks recordingTable()
{
    DeviceClientCallbacks table;
    table.readyToFireZARP = [](void*, const char* ip, int32_t id, const char* key, const char* level, int32_t interval,
                               int32_t latency, uint8_t update, int32_t rate, uint8_t rx, uint8_t trigger) {
        gCalls.note("start " + std::string(ip) + " " + std::to_string(id) + " " + key + " " + level + " "
                    + std::to_string(interval) + " " + std::to_string(latency) + " update=" + std::to_string(update)
                    + " rate=" + std::to_string(rate) + " rx=" + std::to_string(rx)
                    + " trigger=" + std::to_string(trigger));
        // The call is noted before the action runs, so whatever the action causes comes after this
        // line in the record.
        runOnce(gDuringStart);
    };
    table.serviceInfoCallback = [](void*, const void* info) {
        lastService = static_cast<const ORVIK_service_info*>(info);
        gCalls.note("service " + std::to_string(lastService->serviceType));
    };
    table.removedFromShow = [](void*) { gCalls.note("removed"); };
    table.zarpShowInfoCallback = [](void*, const void* info) {
        // The callback owns the information it is given: the show has let go of it by then. The
        // label must be read before releaseShowInfo, and the cast is needed because the table
        // passes a const pointer.
        auto* show = static_cast<ShowInfoClass*>(const_cast<void*>(info));
        gCalls.note("showInfo " + show->deviceSlotLabel + " server=" + std::to_string(show->serverAvailable));
        releaseShowInfo(show);
        runOnce(gDuringShowInfo);
    };
    table.encoderInfoCallback = [](void*, const void* profile, uint8_t found) {
        lastProfile = static_cast<const ORVIK_encoder_profile_info*>(profile);
        gCalls.note("encoder " + std::to_string(found));
    };
    table.zarpPreferredEncoderSettingsCallback = [](void*, const void* settings, uint8_t found) {
        lastPreferred = static_cast<const ORVIK_preferred_encoder_profile_info*>(settings);
        gCalls.note("preferred " + std::to_string(found));
    };
    table.returnAccountIDAndNickname = [](void*, const char* user, const char* account, const char* device,
                                          int32_t status) {
        gCalls.note(std::string("account ") + user + " " + account + " " + device + " " + std::to_string(status));
    };
    return table;
}

int facade; // stands for the facade: only its address is passed back

// Sent requests show in the log: every request line is watched.
struct RequestWatch {
    RequestWatch()
    {
        // Only one tag with one message text is turned into "config request"; requests for show,
        // device or server information leave no trace in gCalls. The expected lists therefore do
        // not mention them.
        zarp::logger().setObserver([](uint8_t, const std::string& tag, const std::string& message) {
            if (tag == "Show::getDeviceServiceConfig" && message == "message sent")
                gCalls.note("config request");
        });
    }
    // The observer is removed in the destructor so that it also goes when a failed ASSERT leaves
    // the test early; otherwise later tests would find "config request" lines they do not expect.
    ~RequestWatch() { zarp::logger().setObserver(nullptr); }
};

// A fragment without outer braces, spliced in behind "services". "720p50" points to number 9,
// which has no profile on purpose. Profile 8 holds a bitrate with a fraction and names or rates
// without a code ("H264", "mp3", 32000, "cs_9"), while the matching members of profile 7 all have
// one.
const char kProfiles[] = R"("profileLUT":{"P1":{"name":"Standard","canAllowFrameRateConforming":true,
    "encoderProfileLUT":{"1080p29.97":"7","1080i25":"8","720p50":"9"}}},
  "encoderProfiles":{"7":{"bFrames":2,"bitrate":8000000,"CBR":true,"gopLength":60,"videoCodec":"hevc",
    "audioBitrate":128000,"audioChannels":2,"audioEncoding":"aac","audioSample":48000,"bpp":10,
    "colorSpace":"cs_4444"},
    "8":{"bFrames":0,"bitrate":6000000.9,"CBR":false,"gopLength":50,"videoCodec":"H264",
    "audioBitrate":96000,"audioChannels":1,"audioEncoding":"mp3","audioSample":32000,"bpp":8,
    "colorSpace":"cs_9"}})";

// The level, interval and latency given here (debug, 2, 750) come back in every start line of the
// server tests. The type can be changed because a reply and an update are expected to be handled
// alike.
std::string zarpConfig(const std::string& type = "get-device-service-config-return")
{
    return R"({"type":")" + type + R"(","deviceServiceConfig":{"services":{"svc":{"id":"s-1","type":"ZARP",
      "userReadableService":"Live show","userReadableServiceDescription":"Show on the cloud",
      "showClass":"Monitor","showClassName":"Studio B","profileId":"P1","recordingMode":"DualRecording",
      "stats":{"level":"debug","interval":2},"zarp":{"customLatencyMS":750}}},)"
        + kProfiles + "}}";
}

// The first entry is stopped and must be passed over, so its address and its key "no" must never
// appear in a start line. Only the second entry takes the address and state under test.
std::string serverList(const std::string& ip, const std::string& state = "running")
{
    return R"({"type":"server-return","servers":[{"serverId":"old","ipv4":"198.51.100.1","state":"stopped",
      "zarpEncryptionKeyBase64":"no"},{"serverId":"srv-1","ipv4":")"
        + ip + R"(","state":")" + state + R"(","zarpEncryptionKeyBase64":"S2V5"}]})";
}

// Another device stands before this one and a second entry with the same id behind it. The search
// by id has to skip the first and stop at the first match, so slot "Q" must never be reported.
std::string devices(const std::string& slot)
{
    return R"({"type":"device-return","devices":[{"deviceId":"other","name":"x","slot":"Z"},
      {"deviceId":"dev-77","name":"Camera 1","slot":")"
        + slot + R"("},{"deviceId":"dev-77","name":"twice","slot":"Q"}]})";
}

// "avpsOutputFormatId" selects out-2, not the first format. Its fps47_95 is why the start lines
// expect rate=8, the position of "47.95" in the rates list of the first test; out-1 has a
// different frame rate.
const char kShowReply[] = R"({"type":"show-return","show":{"title":"Evening News","showId":"sh-9",
  "avpsOutputFormatId":"out-2","showPackageDescription":{"avpsOutputFormats":{
  "out-1":{"audioFormat":{"format":"aac","sampleRate":"hz48000","channels":2},
    "videoFormat":{"format":"h264_420","framerate":"fps25","frameSize":"size_720","scan":"progressive"}},
  "out-2":{"audioFormat":{"format":"aac","sampleRate":"hz44100","channels":2},
    "videoFormat":{"format":"hevc_4444","framerate":"fps47_95","frameSize":"size_2160","scan":"progressive"},
    "allowableInputFormats":[
      {"audioFormat":{"format":"opus","sampleRate":"hz48000","channels":1},
       "videoFormat":{"format":"h264_422","framerate":"fps50","frameSize":"size_1080",
                      "scan":"topFieldFirst_serialSuccessive"}}]}}}}})";

// The show's context (tally and receiving granted), its ZARP configuration,
// its information and this device in slot A: what comes before its servers.
void joinAsSlotA(Show& show)
{
    // The id must be known before a server list is handled, because that is when the stored
    // devices reply is searched for it.
    show.setDeviceId("dev-77");
    // The capabilities are a JSON text inside the JSON message, hence the escaped quotes. Talkback
    // is left out, so its flag must come out as 0. This message also causes the "config request"
    // seen at the start of the tests.
    show.messageFactory(
        R"({"type":"connection-context-message","capabilities":"{\"tally\":{\"enabled\":true},\"receiving\":{\"enabled\":true}}"})");
    show.messageFactory(zarpConfig());
    show.messageFactory(kShowReply);
    show.messageFactory(devices("A"));
}

} // namespace

TEST(EncoderProfileNames, AllThirtyTwoNamesAndTheirCodes)
{
    struct Row {
        const char* name;
        ORVIK_input_format format;
    };
    // The two interlaced names are written by hand; the 30 progressive ones are built from 3 sizes
    // and 10 rates, which makes 32. The position of a rate in the list is its code.
    std::vector<Row> rows = {{"1080i25", {2, 2, 2}}, {"1080i29.97", {2, 3, 2}}};
    const char* rates[] = {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60", "47.95", "48"};
    const std::pair<const char*, uint32_t> sizes[] = {{"1080", 2}, {"720", 1}, {"2160", 3}};
    std::vector<std::string> names;
    for (const auto& size : sizes)
        for (uint32_t rate = 0; rate < 10; ++rate)
            names.push_back(std::string(size.first) + "p" + rates[rate]);
    // Rows keep pointers into names, so names must be complete before this loop: another push_back
    // could move the strings. For i = 13, 13 / 10 picks "720" (code 1) and 13 % 10 picks rate 3,
    // so the row expects {1, 3, 0} for "720p29.97".
    for (size_t i = 0; i < names.size(); ++i)
        rows.push_back({names[i].c_str(), {sizes[i / 10].second, static_cast<uint32_t>(i % 10), 0}});
    ASSERT_EQ(rows.size(), 32u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ORVIK_input_format f = inputFormatFromName(row.name);
        EXPECT_EQ(f.frameSize, row.format.frameSize);
        EXPECT_EQ(f.frameRate, row.format.frameRate);
        EXPECT_EQ(f.scan, row.format.scan);
        // Only progressive names are turned back here. Interlaced ones are not one to one: scan
        // codes 1 and 2 both give "1080i25", as checked below.
        if (row.format.scan == 0) {
            EXPECT_EQ(inputFormatName(f.frameSize, f.frameRate, f.scan), row.name);
        }
    }
    // Names must match exactly, letter case included. An unknown name gives all zeros; the frame
    // size tells it from a real one, since rate 0 and scan 0 are valid codes while the sizes start
    // at 1.
    for (const char* other : {"1080i50", "540p25", "1080p", "", "1080P25"}) {
        ORVIK_input_format f = inputFormatFromName(other);
        EXPECT_EQ(f.frameSize + f.frameRate + f.scan, 0u) << other;
    }
    EXPECT_EQ(inputFormatName(2, 3, 0), "1080p29.97");
    EXPECT_EQ(inputFormatName(2, 2, 1), "1080i25");
    EXPECT_EQ(inputFormatName(2, 2, 2), "1080i25");
    // The value 255 has a text for each part, but codes just past the known ones (4, 10, 3) give
    // no name at all.
    EXPECT_EQ(inputFormatName(255, 255, 255), "unknownunknownother");
    EXPECT_EQ(inputFormatName(4, 10, 3), "");
}

TEST(EncoderProfileRecords, LayoutTheHostReads)
{
    // The host reads these records by position. The offsets are checked along with the size
    // because swapping two fields of equal width would leave the size at 44 and still give the
    // host wrong values.
    EXPECT_EQ(sizeof(ORVIK_encoder_profile_info), 44u);
    EXPECT_EQ(offsetof(ORVIK_encoder_profile_info, CBR), 8u);
    EXPECT_EQ(offsetof(ORVIK_encoder_profile_info, gopLength), 12u);
    EXPECT_EQ(offsetof(ORVIK_encoder_profile_info, videoCodec), 16u);
    EXPECT_EQ(offsetof(ORVIK_encoder_profile_info, audioSample), 32u);
    EXPECT_EQ(offsetof(ORVIK_encoder_profile_info, colorSpace), 40u);
    EXPECT_EQ(sizeof(ORVIK_input_format), 12u);
}

TEST(ShowService, ConfigurationRecordsAndLookUps)
{
    gCalls.take();
    RequestWatch watch;
    Show show(&facade, recordingTable(), 1, 0);
    show.messageFactory(zarpConfig());
    // Handling a configuration goes on to ask for the show information, not for another
    // configuration, so no "config request" follows the record.
    EXPECT_EQ(gCalls.take(), (std::vector<std::string>{"service 0"}));
    ASSERT_NE(lastService, nullptr);
    const ORVIK_service_info& r = *lastService;
    EXPECT_STREQ(r.name, "Live show");
    EXPECT_STREQ(r.id, "s-1");
    EXPECT_EQ(r.showClass, 1);
    EXPECT_STREQ(r.showClassName, "Studio B");
    // A ZARP entry sets no destination and no upload type, so these members show the defaults:
    // "none" for texts and 255 for codes.
    EXPECT_STREQ(r.destinationUrl, "none");
    EXPECT_STREQ(r.destinationKey, "none");
    EXPECT_STREQ(r.destinationLocation, "none");
    EXPECT_STREQ(r.spareDestination, "none");
    EXPECT_STREQ(r.description, "Show on the cloud");
    EXPECT_EQ(r.destinationFlag, 255);
    EXPECT_EQ(r.uploadType, 255);
    EXPECT_EQ(r.recordingMode, 1);
    ASSERT_NE(r.allowedInputFormats, nullptr);
    // The order is that of the names, not of the configuration: 'i' sorts before 'p' and "10"
    // before "72", giving "1080i25", "1080p29.97", "720p50".
    ASSERT_EQ(r.allowedInputFormats->size(), 3u);
    EXPECT_EQ((*r.allowedInputFormats)[0]->frameSize, 2u); // "1080i25" first: keys in byte order
    EXPECT_EQ((*r.allowedInputFormats)[0]->scan, 2u);
    EXPECT_EQ((*r.allowedInputFormats)[2]->frameRate, 5u); // "720p50"
    EXPECT_STREQ(r.connectionText, "");
    EXPECT_STREQ(r.presetProfileName, "Standard");
    EXPECT_EQ(r.canAllowFrameRateConforming, 1);
    EXPECT_EQ(show.profileId(), "P1");

    struct Row {
        const char* label;
        uint32_t size, rate, scan;
        const char* profileId;
        bool found;
    };
    // The rows fail at different steps. {2, 2, 0} is "1080p25", which P1 does not list. {2, 2, 1}
    // becomes "1080i25" and finds number 8. P9 is no known profile id. {1, 5, 0} finds number 9
    // for "720p50", but no profile is stored under 9.
    const Row rows[] = {
        {"listed format", 2, 3, 0, "P1", true},
        {"unlisted format", 2, 2, 0, "P1", false},
        {"scan 1 names the interlaced format", 2, 2, 1, "P1", true},
        {"unknown profile id", 2, 3, 0, "P9", false},
        {"number without a stored profile", 1, 5, 0, "P1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        show.getEncoderProfile(row.size, row.rate, row.scan, row.profileId);
        // A failed look-up is answered too, with a 0 and a null profile, so the host is not left
        // waiting.
        EXPECT_EQ(gCalls.take(), std::vector<std::string>{row.found ? "encoder 1" : "encoder 0"});
        EXPECT_EQ(lastProfile != nullptr, row.found);
    }
    // Asked again because the last row left lastProfile null.
    show.getEncoderProfile(2, 3, 0, "P1");
    gCalls.take();
    ASSERT_NE(lastProfile, nullptr);
    const ORVIK_encoder_profile_info& p = *lastProfile;
    EXPECT_EQ(p.bFrames, 2);
    EXPECT_EQ(p.bitrate, 8000000);
    EXPECT_EQ(p.CBR, 1);
    EXPECT_EQ(p.gopLength, 60);
    EXPECT_EQ(p.videoCodec, 1);
    EXPECT_EQ(p.audioBitrate, 128000);
    EXPECT_EQ(p.audioChannels, 2);
    EXPECT_EQ(p.audioEncoding, 0);
    EXPECT_EQ(p.audioSample, 0);
    EXPECT_EQ(p.bpp, 10);
    EXPECT_EQ(p.colorSpace, 3);
    show.getEncoderProfile(2, 2, 2, "P1");
    gCalls.take();
    ASSERT_NE(lastProfile, nullptr);
    EXPECT_EQ(lastProfile->bitrate, 6000000); // a fraction is truncated
    EXPECT_EQ(lastProfile->videoCodec, 255); // names are compared case and all
    EXPECT_EQ(lastProfile->audioEncoding, 255);
    EXPECT_EQ(lastProfile->audioSample, 255);
    EXPECT_EQ(lastProfile->colorSpace, 255);
    // Kept until the end of the test, where it is read once more after the tables have been
    // replaced.
    const ORVIK_encoder_profile_info* kept = lastProfile;

    ORVIK_input_format wanted{2, 3, 0};
    show.getPreferredEncoderProfileAndInputFormats(&wanted, "P1");
    const ORVIK_preferred_encoder_profile_info* first = lastPreferred;
    show.getPreferredEncoderProfileAndInputFormats(&wanted, "P1");
    EXPECT_EQ(gCalls.take(), (std::vector<std::string>{"preferred 1", "preferred 1"}));
    ASSERT_NE(first, nullptr);
    // Each question gets its own record, so the first one stays as it was when the second is
    // answered. Both hold the caller's own pointer to the format, not a copy, so the format has to
    // live as long as the records are read.
    EXPECT_NE(first, lastPreferred);
    EXPECT_EQ(first->inputFormat, &wanted);
    EXPECT_EQ(lastPreferred->inputFormat, &wanted);
    EXPECT_EQ(first->encoderProfile->gopLength, 60);
    ORVIK_input_format other{3, 9, 0};
    show.getPreferredEncoderProfileAndInputFormats(&other, "P1");
    EXPECT_EQ(gCalls.take(), std::vector<std::string>{"preferred 0"});

    // A malformed configuration leaves the tables as they were.
    std::string broken = zarpConfig();
    // The text replaced is exactly 14 characters long. It turns the number into a string, so the
    // tables are refused and the configuration is dropped before a service record goes out; that
    // is why no call is expected.
    broken.replace(broken.find("\"gopLength\":60"), 14, "\"gopLength\":\"60\"");
    show.messageFactory(broken);
    EXPECT_EQ(gCalls.take(), std::vector<std::string>{});
    show.getEncoderProfile(2, 3, 0, "P1");
    EXPECT_EQ(gCalls.take(), std::vector<std::string>{"encoder 1"});
    // A later configuration replaces the tables; records handed out stay readable.
    std::string smaller = zarpConfig("device-service-config-update");
    // Removes the 14 characters that list "1080i25" but leaves profile 8 itself in place. The
    // look-up that found it before must now fail at the name.
    smaller.replace(smaller.find("\"1080i25\":\"8\","), 14, "");
    show.messageFactory(smaller);
    show.getEncoderProfile(2, 2, 2, "P1");
    EXPECT_EQ(gCalls.take(), (std::vector<std::string>{"service 0", "encoder 0"}));
    EXPECT_EQ(kept->gopLength, 50);
}

TEST(ShowServers, DecisionTable)
{
    gCalls.take();
    RequestWatch watch;
    // The rows below share this one show, and each begins with the state the previous one left:
    // the current address, the streaming flag and the slot. They can't be reordered or run alone.
    Show show(&facade, recordingTable(), 1, 0);
    joinAsSlotA(show);
    EXPECT_EQ(gCalls.take(), (std::vector<std::string>{"config request", "service 0"}));
    EXPECT_EQ(show.showServerField(), 0); // talkback not granted

    // The part common to all starts: address, id 0 and key from the server list, then level,
    // interval and latency from the configuration.
    const std::string start = "start 203.0.113.7 0 S2V5 debug 2 750 ";
    struct Row {
        const char* label;
        std::vector<std::string> messages;
        std::vector<std::string> expected;
        bool released = false; // the host released its ZARP client first
    };
    const Row rows[] = {
        {"first list with a running server starts in full",
         {serverList("203.0.113.7")},
         {"showInfo A server=1", start + "update=0 rate=8 rx=1 trigger=0"}},
        {"the same list only updates the settings",
         {serverList("203.0.113.7", "operational")},
         {"showInfo A server=1", start + "update=1 rate=8 rx=1 trigger=0"}},
        {"a running update announces the start",
         {R"({"type":"server-state-update","serverId":"srv-1","state":"running"})"},
         {start + "update=0 rate=8 rx=1 trigger=1"}},
        {"a new address while streaming starts nothing", {serverList("203.0.113.99")}, {"showInfo A server=1"}},
        {"the refused address is still new next time", {serverList("203.0.113.99")}, {"showInfo A server=1"}},
        {"an operational update while streaming asks nothing",
         {R"({"type":"server-state-update","serverId":"srv-1","state":"operational"})"},
         {}},
        {"stopping ends the service and asks for the configuration",
         {R"({"type":"server-state-update","serverId":"srv-1","state":"stopping"})"},
         {"service 255", "config request"}},
        {"an operational update while not streaming asks for the configuration",
         {R"({"type":"server-state-update","serverId":"srv-1","state":"operational"})"},
         {"config request"}},
        {"after stopping the old server starts in full",
         {serverList("203.0.113.7")},
         {"showInfo A server=1", start + "update=0 rate=8 rx=1 trigger=0"}},
        {"no usable server starts nothing", {serverList("203.0.113.7", "stopped")}, {"showInfo A server=0"}},
        {"after a release the same server and slot start a new client",
         {serverList("203.0.113.7")},
         {"showInfo A server=1", start + "update=0 rate=8 rx=1 trigger=0"},
         true},
        {"without a release the same list again only updates the settings",
         {serverList("203.0.113.7")},
         {"showInfo A server=1", start + "update=1 rate=8 rx=1 trigger=0"}},
        {"a changed slot forces a full start",
         {devices("B"), serverList("203.0.113.7")},
         {"showInfo B server=1", start + "update=0 rate=8 rx=1 trigger=0"},
         true},
        {"a configuration without ZARP ends the active service",
         {zarpConfig(),
          R"({"type":"device-service-config-update","deviceServiceConfig":{"services":{"a":{"id":"r","type":"RTMP"}},"profileLUT":{},"encoderProfiles":{}}})"},
         {"service 0", "service 255"}},
        {"with no ZARP service active a non-ZARP configuration hands out nothing",
         {R"({"type":"device-service-config-update","deviceServiceConfig":{"services":{"a":{"id":"r","type":"SRT"}},"profileLUT":{},"encoderProfiles":{}}})"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.released) {
            show.turnIsZARPStreamingNowOff();
            show.turnOnPrivateCanFireZARPAfterRelease();
            show.turnOffActiveZarpServiceFlag();
        }
        for (const auto& message : row.messages)
            show.messageFactory(message);
        // The whole list is compared, so an extra or misplaced call fails the row just as a
        // missing one does.
        EXPECT_EQ(gCalls.take(), row.expected);
    }
    // A normal remote close removes the unit from the show and ends the service.
    show.messageFactory(zarpConfig());
    // The last rows left no ZARP service active, and closing hands out a none record only for an
    // active one. The configuration before this line sets that up; its own "service 0" is dropped
    // here.
    gCalls.take();
    // Both closes carry code 1000, so the reason text has to tell them apart: "local-normal" marks
    // the show's own close.
    Show::didClose(&show, 1000, "removed", "");
    EXPECT_EQ(gCalls.take(), (std::vector<std::string>{"removed", "service 255"}));
    // ... its own close only stops.
    Show::didClose(&show, 1000, "local-normal", "");
    EXPECT_EQ(gCalls.take(), std::vector<std::string>{});
}

// The host releases its client and starts a new one (the release's three
// hooks, then the start's two) while the show's thread is still handling a
// server list that only updates the running client's settings. The new
// client is not running: the next list must start it in full.
TEST(ShowServers, AReleaseDuringAListLeavesTheNextListToStartTheNewClient)
{
    const std::string start = "start 203.0.113.7 0 S2V5 debug 2 750 ";
    // Points to the global slot the row fills, which decides in which callback the release takes
    // place.
    struct Row {
        const char* label;
        std::function<void()>* during;
    };
    const Row rows[] = {
        {"while the host is told the show information", &gDuringShowInfo},
        {"while the host updates the settings", &gDuringStart},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        gCalls.take();
        // Each row gets a new show, so nothing the first release left behind can help the second.
        Show show(&facade, recordingTable(), 1, 0);
        joinAsSlotA(show);
        show.messageFactory(serverList("203.0.113.7"));
        // This full start puts the show into streaming with a known address. Without it the next
        // list would not be a mere settings update, so the test stops here if it fails.
        ASSERT_EQ(gCalls.take().back(), start + "update=0 rate=8 rx=1 trigger=0");

        *row.during = [&show] {
            // These calls run on the test's own thread from inside the callback, so they would
            // hang if the show held the hooks' lock while calling the host.
            show.turnIsZARPStreamingNowOff();
            show.turnOnPrivateCanFireZARPAfterRelease();
            show.turnOffActiveZarpServiceFlag();
            show.turnIsZARPStreamingNowOff();
            show.turnOnPrivateCanFireZARPAfterRelease();
        };
        show.messageFactory(serverList("203.0.113.7"));
        // The list in progress had already decided on an update, so it still sends update=1.
        // Afterwards it must not mark the show as streaming again: the next list's full start
        // would then be refused.
        EXPECT_EQ(gCalls.take(),
                  (std::vector<std::string>{"showInfo A server=1", start + "update=1 rate=8 rx=1 trigger=0"}));
        // An empty slot means runOnce took the action out. It holds a reference to show, so it
        // must not be left for a later row.
        EXPECT_FALSE(*row.during) << "the host's release ran";
        show.messageFactory(serverList("203.0.113.7"));
        EXPECT_EQ(gCalls.take(),
                  (std::vector<std::string>{"showInfo A server=1", start + "update=0 rate=8 rx=1 trigger=0"}));
    }
}

TEST(ShowContext, CapabilityFlagsFallBackOneByOne)
{
    gCalls.take();
    RequestWatch watch;
    Show show(&facade, recordingTable(), 1, 0);
    struct Row {
        const char* label;
        std::string capabilities;
        uint8_t talkback;
        bool asks;
    };
    // The order matters. The second row starts with talkback granted and must drop it to 0. The
    // last starts with 1 from the third and must keep it. A missing or wrong member costs only its
    // own flag and the configuration is still requested; a text that can't be parsed stops the
    // request too.
    const Row rows[] = {
        {"all granted",
         R"({\"tally\":{\"enabled\":true},\"talkback\":{\"talkbackConfig\":{\"enabled\":true}},\"receiving\":{\"enabled\":true}})",
         1, true},
        {"enabled given as 1 counts as refused", R"({\"talkback\":{\"talkbackConfig\":{\"enabled\":1}}})", 0, true},
        {"only talkback", R"({\"talkback\":{\"talkbackConfig\":{\"enabled\":true}}})", 1, true},
        {"not JSON keeps the flags", R"(not json)", 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        show.messageFactory(R"({"type":"connection-context-message","capabilities":")" + row.capabilities + "\"}");
        EXPECT_EQ(show.showServerField(), row.talkback);
        EXPECT_EQ(gCalls.take(), row.asks ? std::vector<std::string>{"config request"} : std::vector<std::string>{});
    }
    // Here the capabilities are an object instead of a text, so the message is dropped and
    // talkback stays granted.
    show.messageFactory(R"({"type":"connection-context-message","capabilities":{"tally":true}})");
    EXPECT_EQ(show.showServerField(), 1);
}

TEST(PostStats, CompactMessageWithTruncatedTwoDecimals)
{
    LinkStatsReport r;
    // All bits set must come out as -1, so this counter is written as a signed number.
    r.cq = 0xFFFFFFFFu;
    r.re = 29.97f;
    r.mx = 1200;
    r.mi = 3;
    // The floats nearest to 0.29, 1.15 and 4.35 lie slightly below them, so cutting off their
    // exact values would give 0.28, 1.14 and 4.34. The message must still show the number that was
    // meant. The next two check that digits are cut, not rounded, and towards zero: 12.349 gives
    // 12.34 and -0.019 gives -0.01, not -0.02.
    r.lr = 0.29f;
    r.su = 1.15f;
    r.bo = 4.35f;
    r.fr = 12.349f;
    r.la = -0.019f;
    r.wm = "none";
    EXPECT_EQ(postStatsMessage(r),
              R"({"action":"post-stats","stats":{"bo":4.35,"cq":-1,"fr":12.34,"la":-0.01,"lr":0.29,"mi":3,)"
              R"("mx":1200,"re":29.97,"su":1.15,"wm":"none"}})");
    struct Row {
        float in;
        double out;
    };
    // The value times 100 is limited to what 32 signed bits hold. The lower end is -2147483648 /
    // 100. The upper end is 2147483520 / 100, because 2147483520 is the largest float below 2^31.
    // Infinity meets the same limit and NaN becomes 0.
    const Row rows[] = {{0.0f, 0.0},
                        {-12.349f, -12.34},
                        {1e30f, 21474835.2},
                        {-1e30f, -21474836.48},
                        {std::numeric_limits<float>::infinity(), 21474835.2},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0}};
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(twoDecimals(row.in), row.out) << row.in;
}

TEST(AccountService, RecordsOfTheAccountServices)
{
    gCalls.take();
    Account account(&facade, recordingTable(), 1, 0);
    struct Row {
        const char* label;
        std::string services;
        std::vector<std::string> expected;
    };
    // In the last row "a" is written after "b" and must still be chosen, because the keys are
    // sorted. That row has to stay last: the checks after the loop read its record through
    // lastService.
    const Row rows[] = {
        {"no entry: nothing", R"({})", {}},
        {"the NONE key gives the none record whatever it names",
         R"({"NONE":{"id":"x","type":"RTMP"}})",
         {"service 255"}},
        {"ZARP is the show's", R"({"a":{"id":"1","type":"ZARP"}})", {}},
        {"the smallest key wins: C2C",
         R"({"b":{"id":"r","type":"RTMP","url":"rtmp://x/","userReadableService":"n","userReadableServiceDescription":"d"},
             "a":{"id":"c","type":"C2C","userReadableService":"Clips","userReadableServiceDescription":"Upload",
                  "cameraSettingFormat":"f","uploadType":"ProgressiveUpload","recordingMode":"SingleRecording",
                  "profileId":"P1"}})",
         {"service 1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        account.messageFactory(R"({"type":"get-device-service-config-return","deviceServiceConfig":{"services":)"
                               + row.services + "," + kProfiles + "}}");
        EXPECT_EQ(gCalls.take(), row.expected);
    }
    EXPECT_EQ(lastService->uploadType, 1);
    EXPECT_EQ(lastService->recordingMode, 0);
    EXPECT_EQ(lastService->destinationFlag, 1);
    EXPECT_STREQ(lastService->destinationUrl, "none");
    EXPECT_EQ(account.profileId(), "P1");
    // {1, 5, 0} is "720p50", listed as number 9 without a stored profile, so the account
    // connection must answer as the show does.
    account.getEncoderProfile(1, 5, 0, account.profileId());
    EXPECT_EQ(gCalls.take(), std::vector<std::string>{"encoder 0"});

    // Here the services are an array instead of an object, and the first element is taken. The
    // query of the address stays part of the destination URL.
    account.messageFactory(
        R"({"type":"device-service-config-update","deviceServiceConfig":{"services":[{"id":"s","type":"SRT",
        "url":"srt://dest:9000?passphrase=pw","userReadableService":"Out","userReadableServiceDescription":"d"}],)"
        + std::string(kProfiles) + "}}");
    EXPECT_EQ(gCalls.take(), std::vector<std::string>{"service 3"});
    EXPECT_STREQ(lastService->destinationUrl, "srt://dest:9000?passphrase=pw");
    EXPECT_STREQ(lastService->destinationKey, "");
    // The entry names no recording mode and no show class, so the code is 255 and the text "none".
    EXPECT_EQ(lastService->recordingMode, 255);
    EXPECT_STREQ(lastService->showClassName, "none");

    // account information
    account.messageFactory(R"({"type":"connection-context-message"})");
    // The message before this one has no members and shows the defaults. In this one "user" is a
    // plain text, so no account name can be read from it, while the user id and device name are
    // taken.
    account.messageFactory(R"({"type":"connection-context-message","firmwareUpdateStatus":"updateRequired",
        "user":"flat","userId":"u-1","device":{"name":"Cam A"}})");
    // User id and device name are missing here and keep their last values. The firmware status is
    // worked out anew each time: the unknown "beta" gives 255 and not the 3 from before.
    account.messageFactory(R"({"type":"connection-context-message","firmwareUpdateStatus":"beta",
        "user":{"accountName":"Studio"}})");
    EXPECT_EQ(gCalls.take(),
              (std::vector<std::string>{"account NONE NULL NULL 255", "account u-1 NULL Cam A 3",
                                        "account u-1 Studio Cam A 255"}));
}
