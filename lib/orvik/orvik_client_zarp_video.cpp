/*
 * Checks outgoing video frames and sends encoded bytes through the library. sendVideo tests
 * connection, mode, format and encoder in that order, then gives the frame to the valve;
 * sendVideoToServer wraps bytes in a container, sends it and looks for dropped frames. The encoder
 * and its metadata are shared under mStreamMutex, which sendVideoToServer takes inside the host's
 * handle.
 */
#include "orvik/orvik_client_zarp.h"

#include "common/time_check.h"
#include "orvik/buffer_valve.h"
#include "orvik/zarp_show_formats.h"
#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

StatusT OrvikClientZarp::sendVideo(AccessUnitBuffers& frame, uint64_t timestamp)
{
    if (!mConnected) {
        LOG_INFO_LIMITED_BY(mNotConnectedLogLimit) << "sendVideo: server not connected, drop the video frame";
        return STATUS_DISCONNECTED;
    }
    // Comes before the readiness check so that a refused format isn't mistaken for one still
    // awaited.
    if (!transmitAllowed() || mFormatMismatch.load() != 0)
        return STATUS_NOT_IMPLEMENTED;
    if (!mVideoFormatComplete || mForceReconfigure) {
        LOG_INFO_LIMITED_BY(mNotConfiguredLogLimit) << "sendVideo: video format not configured, drop the video frame";
        return STATUS_NOT_READY;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (!mVideoEncoder || !mVideoMetadata) {
            LOG_INFO_LIMITED_BY(mNoEncoderLogLimit)
                << "sendVideo: video stream encoder and video meta data not created";
            return STATUS_NOT_READY;
        }
    }
    // Counts frames given to the valve, not frames sent. isTransmitting looks for growth here
    // between polls. The stream lock is already released, so the push runs without it.
    ++mFramesSent;
    mValve->push(frame, timestamp);
    return STATUS_OK;
}

void OrvikClientZarp::sendVideoToServer(const uint8_t* data, int length, uint64_t timestamp)
{
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle) {
            LOG_ERROR_LIMITED << "Trying to send before mOrvikContext ready!";
            return;
        }
        // Held until the send is over, so code taking the same lock can't replace the encoder
        // halfway.
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (!mVideoEncoder || !mVideoMetadata || !mClientMade)
            return;
        ZARP_encoders_container* container = ZARP_create_encoders_container();
        if (!container)
            return;
        // The container exists from here on, so each way out has to release it.
        if (!data || length <= 0) {
            LOG_ERROR_LIMITED << "ZARP TX: Can't send empty data!";
            ZARP_release_encoders_container(container);
            return;
        }
        ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(data, length);
        if (!buffer) {
            LOG_ERROR_LIMITED << "Failed to allocate ZARP_buffer to TX video!";
            ZARP_release_encoders_container(container);
            return;
        }
        ZARP_assign_video_data_to_stream_encoder(handle, mVideoEncoder, buffer, mVideoMetadata, nullptr);
        ZARP_add_stream_encoder_to_encoders_container(container, mVideoEncoder);
        const uint64_t zarpTime = ZARP_convert_to_zarp_time_ns(timestamp);
        // Converted like the frame's timestamp so the two compare in one unit. A frame ahead of
        // the clock is logged but still sent.
        const uint64_t now = ZARP_convert_to_zarp_time_ns(ZARP_get_time_now_ns());
        if (now < zarpTime) {
            LOG_INFO_LIMITED << "Warning: video timestamp is ahead of current time: video zarp timestamp " << zarpTime
                             << " curr time: " << now;
        }
        {
            TimeCheck check("sendVideoToServer", VELTRA_SOURCE_PATH, __LINE__, 16000);
            ZARP_send(handle, container, 0, zarpTime, OrvikCloud::framesPerSecond(mVideoFormat.frameRate));
        }
        ZARP_release_encoders_container(container);
        noteSenderDrops();
    });
}

void OrvikClientZarp::noteSenderDrops()
{
    // A frame of either kind staged can make the sender drop the backlog of
    // the other.
    mVideoDrops.update(ZARP_get_dropped_frame_count(0));
    mAudioDrops.update(ZARP_get_dropped_frame_count(1));
}
