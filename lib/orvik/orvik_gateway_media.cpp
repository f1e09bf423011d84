#include "orvik/orvik_gateway_media.h"

#include "gst_pipeline/capture_time_probe.h"
#include "orvik/orvik_client_zarp.h"
#include "util/log.h"

OrvikGateway::Media::Media(OrvikGateway& gateway, OrvikClient& client, Dispatcher* dispatcher)
    : mGateway(gateway),
      mClient(client),
      mAssembler(*this),
      mAudio(dispatcher, *this)
{ }

StatusT OrvikGateway::Media::handleVideoData(Fd& fd, const uint8_t* data, unsigned offset, unsigned length,
                                             uint64_t timestamp)
{
    std::lock_guard<std::mutex> lock(mVideoMutex);
    return mAssembler.handleVideoData(fd, data, offset, length, timestamp);
}

StatusT OrvikGateway::Media::handleAudioData(uint8_t channel, Fd& fd, const uint8_t* data, unsigned offset,
                                             unsigned length, uint64_t timestamp)
{
    return mAudio.handleAudioData(channel, fd, data, offset, length, timestamp);
}

StatusT OrvikGateway::Media::setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout)
{
    return mAudio.setAudioOutputExpectedChannels(layout);
}

void OrvikGateway::Media::noteVideoConfigured()
{
    std::lock_guard<std::mutex> lock(mRequestMutex);
    mRequestOutstanding = false;
}

int OrvikGateway::Media::videoCodec()
{
    return static_cast<int>(mClient.zarp().codec());
}

void OrvikGateway::Media::noteShowConnected(bool connected)
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    if (connected)
        mShowConnectedTime = static_cast<int64_t>(monotonicRawNs());
    else
        mShowConnectedTime.reset();
}

void OrvikGateway::Media::noteVideoSent(uint64_t timestamp)
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    if (mShowConnectedTime && static_cast<int64_t>(timestamp) < *mShowConnectedTime) {
        LOG_ERROR_LIMITED << "WARNING! Sending video from "
                          << (*mShowConnectedTime - static_cast<int64_t>(timestamp)) / 1000000
                          << "ms before Show Connected!";
    }
    mLastVideoTimestamp = timestamp;
}

StatusT OrvikGateway::Media::sendVideo(AccessUnitBuffers& unit, uint64_t timestamp)
{
    return mClient.zarp().sendVideo(unit, timestamp);
}

void OrvikGateway::Media::requestInputFormat(unsigned reason)
{
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        const auto now = std::chrono::steady_clock::now();
        // Every frame of a stream without format would ask again: the peer
        // gets one request, and another only after a second without answer.
        if (mRequestOutstanding && mLastRequest && now - *mLastRequest < std::chrono::seconds(1))
            return;
        mRequestOutstanding = true;
        mLastRequest = now;
    }
    mGateway.requestInputFormat(reason);
}

bool OrvikGateway::Media::isConnected()
{
    return mClient.zarp().connected();
}

bool OrvikGateway::Media::deviceTransmits()
{
    return mClient.zarp().deviceTransmits();
}

bool OrvikGateway::Media::showTakesTalkback()
{
    return mClient.zarp().talkbackEnabled();
}

StatusT OrvikGateway::Media::sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback,
                                       int length1, int length2, int length3, uint64_t timestamp)
{
    return mClient.zarp().sendAudio(channel1, channel2, talkback, length1, length2, length3, timestamp);
}

std::optional<int64_t> OrvikGateway::Media::showConnectedTime()
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    return mShowConnectedTime;
}

std::optional<uint64_t> OrvikGateway::Media::lastVideoTimestamp()
{
    std::lock_guard<std::mutex> lock(mTimeMutex);
    return mLastVideoTimestamp;
}
