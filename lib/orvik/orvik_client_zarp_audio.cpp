/*
 * Decides whether audio may go out and sends one frame as up to three streams: channel 1, channel
 * 2 and talkback. sendAudio runs inside the host's handle, asks canSendAudio first, then fills a
 * container from the encoders that configureAudioFormat made and sends it. Both read the format
 * and the encoders under the stream mutex.
 */
#include "orvik/orvik_client_zarp.h"

#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

StatusT OrvikClientZarp::canSendAudio()
{
    if (!mConnected) {
        LOG_INFO_LIMITED << "server not connected, drop the audio frame";
        return STATUS_DISCONNECTED;
    }
    // A refused video format holds audio back too: configureVideoFormat sets the mismatch when it
    // answers a refusal and clears it when it accepts a format.
    if (!transmitAllowed() || mFormatMismatch.load() != 0)
        return STATUS_NOT_IMPLEMENTED;
    std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
    if (mSampleRate == OrvikCloud::kZarpUnset || mEncodingFormat == OrvikCloud::kZarpUnset || mChannelCount == 0)
        return STATUS_NOT_READY;
    // All three pairs must exist, even while talkback is off, since createAudioStreams leaves
    // either the full set or nothing.
    for (int i = 0; i < 3; ++i) {
        if (!mAudioStreamEncoders[i] || !mAudioMetadata[i])
            return STATUS_NOT_READY;
    }
    return STATUS_OK;
}

StatusT OrvikClientZarp::sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback,
                                   int length1, int length2, int length3, uint64_t timestamp)
{
    StatusT status = STATUS_OK;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle) {
            LOG_ERROR_LIMITED << "Trying to send before mOrvikContext ready!";
            status = STATUS_INVALID_OPERATION;
            return;
        }
        status = canSendAudio();
        if (status != STATUS_OK)
            return;
        // canSendAudio has let go of the mutex by now, so the encoders may have been released
        // since; the loop below tests each pair again under this lock.
        std::lock_guard<std::recursive_mutex> lock(mStreamMutex);
        if (!mClientMade) {
            status = STATUS_NOT_READY;
            return;
        }
        ZARP_encoders_container* container = ZARP_create_encoders_container();
        if (!container) {
            status = STATUS_FAILED;
            return;
        }
        const uint8_t* parts[3] = {channel1, channel2, talkback};
        const int lengths[3] = {length1, length2, length3};
        int added = 0;
        for (int i = 0; i < 3; ++i) {
            // A missing or empty part is left out and the rest still goes: with lengths 960, 0 and
            // 0 the container holds channel 1 alone.
            if (!parts[i] || lengths[i] <= 0 || !mAudioStreamEncoders[i] || !mAudioMetadata[i])
                continue;
            if (i == 2 && !mTalkbackEnabled)
                continue;
            ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(parts[i], lengths[i]);
            if (!buffer)
                continue;
            ZARP_assign_audio_data_to_stream_encoder(mAudioStreamEncoders[i], buffer, mAudioMetadata[i]);
            ZARP_add_stream_encoder_to_encoders_container(container, mAudioStreamEncoders[i]);
            ++added;
        }
        // From here on the container is ours, so this way out has to release it as the normal one
        // does.
        if (added == 0) {
            LOG_ERROR_LIMITED << "ZARP TX: No audio streams, can't send empty container!";
            ZARP_release_encoders_container(container);
            status = STATUS_FAILED;
            return;
        }
        const uint64_t zarpTime = ZARP_convert_to_zarp_time_ns(timestamp);
        const uint64_t now = ZARP_convert_to_zarp_time_ns(ZARP_get_time_now_ns());
        // A timestamp ahead of the clock is only logged; the frame is still sent with its own
        // time.
        if (now < zarpTime) {
            LOG_INFO_LIMITED << "Warning: audio timestamp is ahead of current time: audio zarp timestamp " << zarpTime
                             << " curr time: " << now;
        }
        ZARP_send(handle, container, 1, zarpTime, 46.0);
        ZARP_release_encoders_container(container);
        noteSenderDrops();
    });
    return status;
}
