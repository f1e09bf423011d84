/*
 * Connects the talkback callback to the shared socket client and keeps the talkback request alive
 * across reconnections. Frames and ticks come in through handlers registered in the constructor
 * and removed in the destructor. One mutex covers delivery, changing the callback and the request
 * state, so the callback must not call back into setTalkbackRxCallback() or onServiceEnabled():
 * the mutex is not recursive.
 */
#include "talkback_zarp_delegation.h"

#include "service_common/interface_id.h"
#include "util/log.h"
#include "zentrel/socket_client_manager.h"

namespace Talkback {

TalkbackZarpDelegation::TalkbackZarpDelegation(std::shared_ptr<SocketClientManager> client)
    : mClient(std::move(client))
{
    if (!mClient)
        return;
    mRegistered = mClient->registerInterface(
        Service::ORVIKTALKBACK_INTERFACE,
        [this](google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds) { handleMessage(in, fds); });
    mClient->registerTickHandler(Service::ORVIKTALKBACK_INTERFACE, [this] { onTick(); });
}

TalkbackZarpDelegation::~TalkbackZarpDelegation()
{
    if (!mClient)
        return;
    mClient->unregisterTickHandler(Service::ORVIKTALKBACK_INTERFACE);
    if (mRegistered)
        mClient->unregisterInterface(Service::ORVIKTALKBACK_INTERFACE);
}

void TalkbackZarpDelegation::onTalkbackReceive(std::vector<Fd>& fds, uint32_t size, uint32_t sampleRate,
                                               uint32_t encodingFormat, uint32_t seqId, bool isConnected)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The callback's status is dropped, so a refused frame is not reported to the sender from
    // here.
    if (mCallback)
        (void)mCallback(fds, size, sampleRate, encodingFormat, seqId, isConnected);
}

void TalkbackZarpDelegation::setTalkbackRxCallback(TalkbackRxCallback callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = std::move(callback);
}

StatusT TalkbackZarpDelegation::onServiceEnabled()
{
    if (!mClient)
        return STATUS_FAILED;
    std::lock_guard<std::mutex> lock(mMutex);
    // Set before the send, so that a request that fails now is tried again by onTick().
    mEnabled = true;
    return sendEnable(mClient->connectionNumber());
}

// The caller holds mMutex. The connection is recorded only after a successful send; a failure
// leaves mAnnounced different and the next tick tries again.
StatusT TalkbackZarpDelegation::sendEnable(uint64_t connection)
{
    const StatusT status = mClient->send([](google::protobuf::io::CodedOutputStream& out) {
        return OrvikCloud::TalkbackClientIPC::prepareOnTalkbackEnabledMsg(out, true);
    });
    if (status == STATUS_OK) {
        mAnnounced = connection;
        LOG_INFO << "Talkback requested on connection " << connection;
    }
    return status;
}

void TalkbackZarpDelegation::onTick()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // If 1 was announced and the number is now 2, the request goes out again and 2 is recorded.
    // The number is read before sending, so a reconnection in between causes a repeated request,
    // not a missed one.
    const uint64_t connection = mClient->connectionNumber();
    if (mEnabled && connection != mAnnounced)
        (void)sendEnable(connection);
}

} // namespace Talkback
