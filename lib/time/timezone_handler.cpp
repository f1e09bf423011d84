/*
 * Answers the co-processor's zone and clock messages, and keeps the clock synchronised by running
 * an NTP command from a timer. The zone callbacks change the link or the clock, then send the
 * received struct back with its result and offset filled in. setNetworkConnected starts the timer
 * chain: onNtpTimer tries one server and arms the next run, either directly after a failure or
 * through report(). mNtpEnabled is shared by the threads involved and decides whether that chain
 * goes on.
 */
#include "time/timezone_handler.h"

#include <ctime>

#include "common/run_program.h"
#include "message_router/message_catalogue.h"
#include "time/ntp_servers.h"
#include "util/log.h"

namespace Time {

TimezoneHandler::TimezoneHandler(MessageRouter& router, Dispatcher* dispatcher, Settings settings)
    : mSettings(std::move(settings)),
      mRouter(router),
      mZoneAndTime(CoproCtrl::TIME_ZONE_AND_TIME,
                   [this](MessageRouter& r, Fd&, msg_time_zone_str& m) { return onSetZoneAndTime(r, m); }),
      mZone(CoproCtrl::TIME_ZONE, [this](MessageRouter& r, Fd&, msg_time_zone_str& m) { return onSetZone(r, m); }),
      mNtpReply(CoproCtrl::TIME_NTP_SYNC,
                [this](MessageRouter& r, Fd&, msg_time_ntp_sync_str& m) { return onNtpSyncReply(r, m); }),
      mNtpClock(this, &TimezoneHandler::onNtpTimer, dispatcher)
{
    // onNtpTimer indexes this list and takes a remainder by its size, so an empty list is replaced
    // here.
    if (mSettings.servers.empty())
        mSettings.servers = ntpServers();
    mNtpClock.disable();
    CHECK_STATUS(mRouter.registerCallback(mZoneAndTime));
    CHECK_STATUS(mRouter.registerCallback(mZone));
    CHECK_STATUS(mRouter.registerCallback(mNtpReply));
}

TimezoneHandler::~TimezoneHandler()
{
    // Cleared before anything else, so that a run still waiting for ntpdate finds it off when the
    // command returns. The clock is disabled last because the reply callback can start it too.
    mNtpEnabled = false;
    CHECK_STATUS(mRouter.unregisterCallback(mZoneAndTime));
    CHECK_STATUS(mRouter.unregisterCallback(mZone));
    CHECK_STATUS(mRouter.unregisterCallback(mNtpReply));
    mNtpClock.disable();
}

StatusT TimezoneHandler::onSetZoneAndTime(MessageRouter& router, msg_time_zone_str& message)
{
    // The range check is signed: 32 is skipped, while -1 passes, becomes 4294967295 and fails in
    // the lookup. The outcome is not put in the reply, whose result speaks for the clock alone.
    if (static_cast<unsigned>(message.zone) != mCurrentZone && message.zone <= 31)
        setZoneByIndex(mCurrentZone, static_cast<unsigned>(message.zone), mSettings.paths);
    message.result = 0;
    // A time of 0 leaves the clock as it is and answers 0.
    if (message.time != 0)
        message.result = setClock(message.time, mSettings.date) != STATUS_OK ? 1 : 0;
    // Read after the zone change, so that the reply carries the new zone's offset.
    message.utcOffset = static_cast<int32_t>(utcOffset());
    return router.sendReply(CoproCtrl::TIME_ZONE_AND_TIME, reinterpret_cast<const uint32_t*>(&message), 4);
}

StatusT TimezoneHandler::onSetZone(MessageRouter& router, msg_time_zone_str& message)
{
    // Overwrites whatever the sender left in the word. A zone already set, or one above 31, is
    // answered with this 0.
    message.result = 0;
    if (static_cast<unsigned>(message.zone) != mCurrentZone && message.zone <= 31)
        message.result = setZoneByIndex(mCurrentZone, static_cast<unsigned>(message.zone), mSettings.paths) != STATUS_OK
            ? 1
            : 0;
    message.utcOffset = static_cast<int32_t>(utcOffset());
    return router.sendReply(CoproCtrl::TIME_ZONE, reinterpret_cast<const uint32_t*>(&message), 4);
}

StatusT TimezoneHandler::onNtpSyncReply(MessageRouter&, msg_time_ntp_sync_str& message)
{
    if (message.status == 0) {
        LOG_INFO << "Successfully sent NTP sync time to CoPro";
    } else if (message.status == 1) {
        LOG_INFO << "NTP sync not allowed, cancel periodic event";
        // Clearing the flag also stops a run already under way from arming the clock again. Only
        // setNetworkConnected(true) sets it again.
        mNtpEnabled = false;
        mNtpClock.disable();
    } else {
        LOG_INFO << "Failed to send NTP sync, retry sooner";
        if (mNtpEnabled)
            startClock(mSettings.reconnectDelay);
    }
    return STATUS_OK;
}

void TimezoneHandler::setNetworkConnected(bool connected)
{
    if (!connected) {
        LOG_INFO << "Network disconnected - disabling NTP Sync";
        mNtpEnabled = false;
        mNtpClock.disable();
        return;
    }
    LOG_INFO << "Network connected - enabling NTP Sync";
    // Set before the clock starts, since a timer that finds it off returns without arming another
    // run.
    mNtpEnabled = true;
    startClock(mSettings.reconnectDelay);
}

void TimezoneHandler::startClock(std::chrono::milliseconds period)
{
    // The clock counts in microseconds: a retry of 5000 ms is passed as 5000000.
    mNtpClock.start(std::chrono::duration_cast<std::chrono::microseconds>(period).count());
}

void TimezoneHandler::onNtpTimer()
{
    if (!mNtpEnabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (mSyncedOnce)
        LOG_INFO << "Performing NTP sync. Last attempted "
                 << std::chrono::duration_cast<std::chrono::seconds>(now - mLastAttempt).count() << " seconds ago.";
    else
        LOG_INFO << "Performing initial NTP sync";
    mLastAttempt = now;

    if (mServerIndex >= mSettings.servers.size())
        mServerIndex = 0;
    const std::string& server = mSettings.servers[mServerIndex];
    std::string output;
    const StatusT status = runProgram({{mSettings.ntpdate, server}}, output);
    if (!mNtpEnabled)
        return; // switched off while ntpdate ran
    // A command that succeeds but prints nothing counts as a failure.
    if (status == STATUS_OK && !output.empty()) {
        mSyncedOnce = true;
        LOG_INFO << "NTP sync server=" << server << " resp='" << output << "'";
        report();
        return;
    }
    LOG_ERROR << "Failed to run NTP sync server=" << server << " ret=" << status << " resp='" << output << "'";
    // Only a failure moves on, 0, 1, 2, 0 with three servers; a server that answered is asked
    // again next time.
    mServerIndex = (mServerIndex + 1) % mSettings.servers.size();
    startClock(mSettings.retry);
    // Once synchronised, the clock is reported even when a run fails. report() then starts the
    // timer with the report period, by default 300 s in place of the 5 s retry set above.
    if (mSyncedOnce)
        report();
}

void TimezoneHandler::report()
{
    // Three 32-bit words in the order status, time, offset, matching the count passed to send.
    const msg_time_ntp_sync_str message{0, static_cast<uint32_t>(time(nullptr)), static_cast<int32_t>(utcOffset())};
    mRouter.send(CoproCtrl::TIME_NTP_SYNC, reinterpret_cast<const uint32_t*>(&message), 3);
    startClock(mSettings.reportPeriod);
}

} // namespace Time
