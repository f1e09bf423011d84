/*
 * Ties one flag, mWaiting, to two handlers on the shared socket client: a request raises it, the
 * tick handler sends again while it is up, and an answer lowers it before the callback runs. Both
 * handlers capture this, so the destructor has to remove them.
 */
#include "rtmp_delegation.h"

#include "service_common/interface_id.h"
#include "stream_url/stream_url_redaction.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "zentrel/shared_socket_client_manager.h"

OrvikRtmpDelegation::OrvikRtmpDelegation()
    : mClient(sharedSocketClientManager())
{
    if (!mClient)
        return;
    mOwnsInterface = mClient->registerInterface(
        Service::ORVIKRTMP_INTERFACE,
        [this](google::protobuf::io::CodedInputStream& in, std::vector<Fd>&) { handleMessage(in); });
    // Without the interface no tick is registered either: requestRtmpInfo still sends, but nothing
    // repeats it.
    if (!mOwnsInterface)
        return;
    mClient->registerTickHandler(Service::ORVIKRTMP_INTERFACE, [this] {
        if (mWaiting)
            (void)requestRtmpInfo();
    });
}

OrvikRtmpDelegation::~OrvikRtmpDelegation()
{
    if (mClient && mOwnsInterface) {
        mClient->unregisterTickHandler(Service::ORVIKRTMP_INTERFACE);
        mClient->unregisterInterface(Service::ORVIKRTMP_INTERFACE);
    }
}

void OrvikRtmpDelegation::setRtmpInfoCallback(Callback callback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = std::move(callback);
}

StatusT OrvikRtmpDelegation::requestRtmpInfo()
{
    if (!mClient)
        return STATUS_FAILED;
    // Set before the send, so that a failed send is repeated by the tick and a quick answer on the
    // other thread is not overwritten.
    mWaiting = true;
    return mClient->send(&OrvikCloud::RtmpInfoClientIPC::sendRtmpInfoRequest);
}

void OrvikRtmpDelegation::onRtmpInfo(const std::string& url, const std::string& key)
{
    mWaiting = false;
    LOG_INFO << "connection url " << printableText(maskUrlKey(url, key)) << " key: " << maskSecret(key);
    // The callback runs with the mutex held, so it must not call setRtmpInfoCallback, which would
    // deadlock.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCallback)
        mCallback(url, key);
}
