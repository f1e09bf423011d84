/*
 * Joins the peers' media calls to the cloud client's ZARP sender. Video enters the assembler under
 * one mutex, and audio enters its own queue; both call back into this object to send and to ask
 * for what they need. The show's connect time and the last video timestamp, shared by the two
 * roads, sit behind a separate mutex.
 */
#include "orvik/orvik_gateway_media.h"

#include "gst_pipeline/capture_time_probe.h"
#include "orvik/orvik_client_zarp.h"
#include "util/log.h"

bool InputFormatRequestThrottle::mayAsk(std::chrono::steady_clock::time_point now)
{
    // A refused ask leaves the start time alone: after one granted at 0 s, 0.4 s is refused and
    // 1.0 s is granted.
    if (mOutstandingSince && now - *mOutstandingSince < kRepeat)
        return false;
    mOutstandingSince = now;
    return true;
}

// The assembler and the queue receive *this before the request and time mutexes exist, so their
// constructors must not call the delegate methods.
OrvikGatewayMedia::OrvikGatewayMedia(OrvikClient& client, Dispatcher* dispatcher, RequestInputFormat requestInputFormat)
    : mClient(client),
      mRequestInputFormat(std::move(requestInputFormat)),
      mAssembler(*this),
      mAudio(dispatcher, *this)
{ }

StatusT OrvikGatewayMedia::handleVideoData(Fd& fd, const uint8_t* data, unsigned offset, unsigned length,
                                           uint64_t timestamp)
{
    // Delegate calls made from within the assembler run with this non-recursive mutex held, so
    // they must not re-enter handleVideoData.
    std::lock_guard<std::mutex> lock(mVideoMutex);
    return mAssembler.handleVideoData(fd, data, offset, length, timestamp);
}

StatusT OrvikGatewayMedia::handleAudioData(uint8_t channel, Fd& fd, const uint8_t* data, unsigned offset,
                                           unsigned length, uint64_t timestamp)
{
    return mAudio.handleAudioData(channel, fd, data, offset, length, timestamp);
}

StatusT OrvikGatewayMedia::setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout)
{
    return mAudio.setAudioOutputExpectedChannels(layout);
}

void OrvikGatewayMedia::noteVideoConfigured()
{
    std::lock_guard<std::mutex> lock(mRequestMutex);
    mRequests.answered();
}

int OrvikGatewayMedia::videoCodec()
{
    return static_cast<int>(mClient.zarp().codec());
}

void OrvikGatewayMedia::noteShowConnected(bool connected)
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    if (connected) {
        mShowConnectedTime = static_cast<int64_t>(monotonicRawNs());
        mEarlyVideoLogLimit.restart();
    } else {
        mShowConnectedTime.reset();
    }
}

void OrvikGatewayMedia::noteVideoSent(uint64_t timestamp)
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    // Both values are nanoseconds on one clock: connected at 5000000000, a frame at 4960000000
    // logs 40 ms. It only warns.
    if (mShowConnectedTime && static_cast<int64_t>(timestamp) < *mShowConnectedTime) {
        LOG_ERROR_LIMITED_BY(mEarlyVideoLogLimit)
            << "WARNING! Sending video from " << (*mShowConnectedTime - static_cast<int64_t>(timestamp)) / 1000000
            << "ms before Show Connected!";
    }
    // Survives the end of a show, unlike the connect time.
    mLastVideoTimestamp = timestamp;
}

StatusT OrvikGatewayMedia::sendVideo(AccessUnitBuffers& unit, uint64_t timestamp)
{
    return mClient.zarp().sendVideo(unit, timestamp);
}

void OrvikGatewayMedia::requestInputFormat(unsigned reason)
{
    {
        // Released before calling out, so a callback that reaches noteVideoConfigured cannot
        // deadlock. A refused request is dropped, not queued.
        std::lock_guard<std::mutex> lock(mRequestMutex);
        if (!mRequests.mayAsk(std::chrono::steady_clock::now()))
            return;
    }
    mRequestInputFormat(reason);
}

bool OrvikGatewayMedia::isConnected()
{
    return mClient.zarp().connected();
}

bool OrvikGatewayMedia::deviceTransmits()
{
    return mClient.zarp().deviceTransmits();
}

bool OrvikGatewayMedia::showTakesTalkback()
{
    return mClient.zarp().talkbackEnabled();
}

StatusT OrvikGatewayMedia::sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback,
                                     int length1, int length2, int length3, uint64_t timestamp)
{
    return mClient.zarp().sendAudio(channel1, channel2, talkback, length1, length2, length3, timestamp);
}

std::optional<int64_t> OrvikGatewayMedia::showConnectedTime()
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    return mShowConnectedTime;
}

std::optional<uint64_t> OrvikGatewayMedia::lastVideoTimestamp()
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    return mLastVideoTimestamp;
}
