/*
 * Passes tally and talkback changes to their observers and turns talkback commands into library
 * requests. Both request methods work inside withHandle, where they check the connection, then
 * whether talkback is enabled, then fill a queue and commit it. Their status leaves the lambda by
 * reference, and STATUS_OK means the request was committed, not that the server acted on it.
 */
#include "orvik/orvik_client_zarp.h"

#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

void OrvikClientZarp::clearTally()
{
    HeldSlot<ZarpTallyObserver>::Use observer(mTallyObserver);
    // The exchange lets one caller through, so a stop that follows a disconnect doesn't report the
    // tally off twice. It runs before the observer test and clears the flag even with nobody
    // listening.
    if (mTallyEnabled.exchange(false) && observer) {
        const char off[2] = {0, 0};
        observer->onTally(false, off);
    }
}

void OrvikClientZarp::setTalkbackSupported(bool on)
{
    if (mTalkbackEnabled.exchange(on) == on)
        return;
    HeldSlot<ZarpTalkbackSupportedInfoObserver>::Use observer(mTalkbackInfoObserver);
    if (observer)
        observer->onTalkbackSupported(on);
}

StatusT OrvikClientZarp::requestTalkbackFullUpdate()
{
    StatusT status = STATUS_OK;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        // Checked ahead of mTalkbackEnabled, so a lost connection gives STATUS_NOT_READY even when
        // talkback is off.
        if (!handle || !mConnected) {
            LOG_INFO << "(talkback) Not ready to send a request to the server.";
            status = STATUS_NOT_READY;
            return;
        }
        if (!mTalkbackEnabled) {
            status = STATUS_NOTHING_TO_DO;
            return;
        }
        QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
        ZARP_talkback_request_fullUpdate(handle, queue);
        ZARP_commit_request_message_group(handle, queue);
    });
    return status;
}

void OrvikClientZarp::requestTalkbackStateIfNeeded()
{
    if (mTalkbackEnabled && !mTalkbackChannels.firstStatusReceived())
        requestTalkbackFullUpdate();
}

StatusT OrvikClientZarp::sendTalkbackControl(int channel, unsigned control, unsigned value)
{
    StatusT status = STATUS_OK;
    mHost.withHandle([&](ORVIK_client_context* handle) {
        if (!handle || !mConnected) {
            LOG_INFO << "(talkback) Not ready to send a request to the server. Type " << control;
            status = STATUS_NOT_READY;
            return;
        }
        if (!mTalkbackEnabled) {
            status = STATUS_NOTHING_TO_DO;
            return;
        }
        // The value is a percentage for the gain controls, so 75 becomes 0.75; the switch controls
        // take anything but 0 as on.
        const float gain = static_cast<float>(value / 100.0);
        const bool on = value != 0;
        // Channel -1 stands for the pgm feed, which can be listened to but has no speak control.
        // The refusal comes before a queue is created, so no uncommitted queue is left behind.
        if (channel == -1 && control == 1) {
            LOG_ERROR << "Invalid parameter.";
            status = STATUS_INVALID_PARAMETER;
            return;
        }
        QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
        if (channel == -1) {
            if (control == 0)
                ZARP_talkback_request_pgmListenGain(handle, queue, gain);
            else if (control == 2)
                ZARP_talkback_request_pgmListen(handle, queue, on);
        } else if (control == 0) {
            ZARP_talkback_request_listenLevel(handle, queue, channel, gain);
        } else if (control == 1) {
            ZARP_talkback_request_canSpeak(handle, queue, on, channel);
        } else if (control == 2) {
            if (on)
                ZARP_talkback_request_joinChannelID(handle, queue, channel);
            else
                ZARP_talkback_request_leaveChannelID(handle, queue, channel);
        }
        ZARP_commit_request_message_group(handle, queue);
    });
    return status;
}

void OrvikClientZarp::updateTalkbackState(const ZARP_stream* stream)
{
    ZARP_stream* received = const_cast<ZARP_stream*>(stream);
    ZARP_talkback_state* state = ZARP_get_talkback_state(received);
    if (!state) {
        LOG_ERROR << "(talkback) ZARP_talkback_state NOT found.";
        return;
    }
    // The update comes before the observer check so that the stored channels stay current with
    // nobody listening; the observer is told just the entries returned as changes.
    const OrvikCloud::ZarpTalkbackChannels::Changes changes = mTalkbackChannels.update(received, *state);
    HeldSlot<ZarpTalkbackSupportedInfoObserver>::Use observer(mTalkbackInfoObserver);
    if (!observer)
        return;
    for (const auto& [index, entry] : changes) {
        observer->onTalkBackControlConfigUpdated(static_cast<unsigned>(index), entry.isSubscribed != 0,
                                                 entry.micOn != 0, entry.listenOn != 0, entry.listenLevel);
    }
}
