/*
 * Derives the show's running status each time it is polled, from the connection, the mode and
 * whether frames have moved since the previous poll. showStatus asks isTransmitting first and
 * isReceivingReliably only if that says no. Both store fresh quality in mQuality and remember the
 * counter they saw, so an extra call between polls can turn a streaming answer into idle.
 */
#include "orvik/orvik_client_zarp.h"

#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

ZarpRunningStatus OrvikClientZarp::showStatus()
{
    if (connected()) {
        if (isTransmitting())
            return InRunningShowStreaming;
        return isReceivingReliably() ? InRunningShowReceiving : InRunningShowIdle;
    }
    if (!started())
        return InShowNotStarted;
    // Without a connection a direct link stays at starting even when its format is complete; a
    // cloud monitor show has no format to wait for.
    if ((transmitAllowed() && !videoFormatComplete()) || isDirect())
        return InStartingShow;
    return InRunningShowIdle;
}

bool OrvikClientZarp::isTransmitting()
{
    if (isDirect()) {
        mQuality = 5;
    } else {
        uint32_t quality = 0;
        mHost.withHandle([&](ORVIK_client_context* handle) { quality = ZARP_get_connection_quality(handle); });
        mQuality = static_cast<int32_t>(quality);
    }
    const uint32_t sent = mFramesSent.load();
    const bool grew = sent != mFramesSeenByPoll;
    mFramesSeenByPoll = sent;
    return mConnected && deviceTransmits() && mQuality.load() > 2 && grew;
}

bool OrvikClientZarp::isReceivingReliably()
{
    uint32_t received, lost, lastSeq, lastTime;
    bool hasLast;
    {
        std::lock_guard<std::mutex> lock(mRxMutex);
        received = mVideoRxStats.received;
        lost = mVideoRxStats.lost;
        lastSeq = mVideoRxStats.lastSeq;
        lastTime = static_cast<uint32_t>(mVideoRxStats.lastTime);
        hasLast = mVideoRxStats.hasLast;
    }
    if (isDirect()) {
        const uint32_t total = received + lost;
        // Loss maps onto 10 down to 1: at 50% lost, 50 * 9 / 100 is 4, giving 6. The threshold
        // below passes 88% (3) and rejects 89% (2).
        mQuality = total == 0 ? 10 : 10 - static_cast<int32_t>((lost * 100 / total) * 9 / 100);
    } else {
        uint32_t quality = 0;
        mHost.withHandle([&](ORVIK_client_context* handle) { quality = ZARP_get_connection_quality(handle); });
        mQuality = static_cast<int32_t>(quality);
    }
    const bool receiving = (mHost.directReceive() && !mHost.directTransmit()) || (!isDirect() && mMonitorMode);
    const uint32_t total = received + lost;
    const bool grew = total != mRxTotalSeenByPoll;
    // Stored before the early returns, so growth is measured from poll to poll even while nothing
    // is reported.
    mRxTotalSeenByPoll = total;
    if (!mConnected || !receiving || mQuality.load() <= 2)
        return false;
    if (!grew)
        return false;
    if (hasLast && lastSeq >= 32 && lastTime > 9999)
        return true;
    LOG_INFO_LIMITED << "Stream may be unreliable at start of show/stream, don't report Streaming status yet (rx count="
                     << total << ")";
    return false;
}
