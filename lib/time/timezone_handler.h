#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "event/event.h"
#include "event/event_hook.h"
#include "message_router/message_router.h"
#include "time/ntp_servers.h"
#include "time/time_zone.h"

class Dispatcher;

namespace Time {

// Zone and time from the co-processor (116, 117), answered with the
// resulting UTC offset.
struct msg_time_zone_str {
    uint32_t result;
    int32_t zone;
    int32_t time;
    int32_t utcOffset;
};

// kormax's report of the NTP-synchronised clock (127) and the
// co-processor's answer on the same id.
struct msg_time_ntp_sync_str {
    uint32_t status;
    uint32_t time;
    int32_t utcOffset;
};

// Where the time handler finds its files and commands, and how its NTP
// runs are spaced.
struct TimezoneSettings {
    ZonePaths paths;
    std::string ntpdate = "/usr/sbin/ntpdate";
    std::string date = "date";
    std::vector<std::string> servers = ntpServers();
    // Until the first success a failed run is retried this soon; after a
    // report the next run comes after the report period.
    std::chrono::milliseconds retry{5000};
    std::chrono::milliseconds reportPeriod{300000};
    std::chrono::milliseconds reconnectDelay{10000};
};

// Serves the co-processor's time zone and clock messages on the router's
// thread, and while the network is up synchronises the clock with public
// NTP servers on its own dispatcher, reporting the time after each run.
//
//   Time::TimezoneHandler time(router, &ntpThread.dispatcher());
//   time.setNetworkConnected(true);   // the first NTP run follows in 10 s
class TimezoneHandler {
public:
    using Settings = TimezoneSettings;

    TimezoneHandler(MessageRouter& router, Dispatcher* dispatcher, Settings settings = Settings());
    ~TimezoneHandler();
    TimezoneHandler(const TimezoneHandler&) = delete;
    TimezoneHandler& operator=(const TimezoneHandler&) = delete;

    // Router thread.
    StatusT onSetZoneAndTime(MessageRouter& router, msg_time_zone_str& message);
    StatusT onSetZone(MessageRouter& router, msg_time_zone_str& message);
    StatusT onNtpSyncReply(MessageRouter& router, msg_time_ntp_sync_str& message);

    // The handler's own thread.
    void onNtpTimer();

    // Any thread: switches synchronisation on (first run after the
    // reconnect delay) or off.
    void setNetworkConnected(bool connected);

private:
    void startClock(std::chrono::milliseconds period);
    void report();

    Settings mSettings;
    unsigned mCurrentZone = 32;
    MessageRouter& mRouter;
    MessageRouter::StructCallbackFn<msg_time_zone_str> mZoneAndTime;
    MessageRouter::StructCallbackFn<msg_time_zone_str> mZone;
    MessageRouter::StructCallbackFn<msg_time_ntp_sync_str> mNtpReply;
    EventHook<TimezoneHandler, void, Clock> mNtpClock;
    // Cleared by a disconnection or a refusal; a run already under way then
    // neither reports nor arms the clock again.
    std::atomic<bool> mNtpEnabled{false};
    bool mSyncedOnce = false;
    std::chrono::steady_clock::time_point mLastAttempt{};
    size_t mServerIndex = 0;
};

} // namespace Time
