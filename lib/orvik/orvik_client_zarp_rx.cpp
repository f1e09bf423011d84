/*
 * Sorts the streams of one received container by type and hands each to the observer for its kind,
 * or to updateTalkbackState. Video and audio are counted in the receive statistics on the way.
 * Each observer is held through its slot only for its own call, so the gateway can replace it
 * between streams.
 */
#include "orvik/orvik_client_zarp.h"

#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

void OrvikClientZarp::onZarpRx(ZARP_received_streams_container* container, bool isConnected)
{
    ZARP_stream_container_info* info = ZARP_get_stream_container_info(container);
    if (!info) {
        LOG_ERROR_LIMITED << "ZarpRx: ZARP_stream_container_info is null";
        return;
    }
    const uint64_t time = info->timestamp;
    ZARP_stream* stream = ZARP_get_first_stream(info);
    if (!stream) {
        // An empty container is counted and logged; the loop is then passed over and the info
        // still released.
        const uint32_t empty = ++mEmptyContainers;
        LOG_ERROR_LIMITED << "ZarpRx: UNEXPECTED BEHAVIOUR! No streams in rx container seqID " << info->sequenceId
                          << " channel=" << static_cast<int>(info->channel) << " emptyContainers=" << empty;
    }
    for (; stream; stream = ZARP_get_next_stream(info)) {
        const int32_t type = stream->streamType;
        // These two types are expected and skipped without the warning at the end of the chain.
        if (type == s_type_none || type == s_netIO_unparsed)
            continue;
        if (type >= s_video_1 && type <= s_video_4) {
            {
                // The lock covers the count alone, so a slow observer does not keep the status
                // poll waiting.
                std::lock_guard<std::mutex> lock(mRxMutex);
                mVideoRxStats.count(stream->streamIndex, time);
            }
            HeldSlot<ZarpMonitorObserver>::Use observer(mMonitorObserver);
            if (observer) {
                // Channels are numbered from 0: s_video_1 is told as channel 0.
                observer->onMonitorReceive(ZarpStreamVideo, static_cast<unsigned>(type - s_video_1), stream,
                                           std::chrono::milliseconds(time), isConnected);
            }
        } else if (type >= s_audio_ch1 && type <= s_audio_ch16) {
            // Only channel 1 is counted, so that a container with several audio channels counts
            // once, not once per channel.
            if (type == s_audio_ch1) {
                std::lock_guard<std::mutex> lock(mRxMutex);
                mAudioRxStats.count(stream->streamIndex, time);
            }
            HeldSlot<ZarpMonitorObserver>::Use observer(mMonitorObserver);
            if (observer) {
                observer->onMonitorReceive(ZarpStreamAudio, static_cast<unsigned>(type - s_audio_ch1), stream,
                                           std::chrono::milliseconds(time), isConnected);
            }
        } else if (type == s_audio_talkback) {
            HeldSlot<ZarpTalkbackReceiveObserver>::Use observer(mTalkbackReceiveObserver);
            if (observer)
                observer->onTalkbackReceive(stream, isConnected);
        } else if (type == s_netIO_camera_control) { // the tally
            HeldSlot<ZarpTallyObserver>::Use observer(mTallyObserver);
            // The tally is passed on only while the client is started, a complete video format is
            // set and the tally is enabled.
            if (mStarted && mVideoFormatComplete && mTallyEnabled && observer) {
                const void* payload = ZARP_get_stream_opaque_data(stream);
                // The observer reads two bytes, red and green, so a shorter payload is dropped.
                if (payload && stream->payloadSize >= 2)
                    observer->onTally(mTallyEnabled, static_cast<const char*>(payload));
            }
        } else if (type == s_netIO_talkback_state) {
            updateTalkbackState(stream);
        } else {
            LOG_WARNING_LIMITED << "Failed to parse rx stream!";
        }
    }
    // Comes after the loop because each next stream is fetched through info.
    ZARP_release_stream_container_info(info);
}
