/*
 * Links the upload to the co-processor through the message router. Incoming enable and
 * private-mode messages are logged and sent back with ack set, and nothing else changes. In the
 * other direction the observer calls pack state, progress and readiness into 32-bit words and send
 * them without looking at the result. Two further callbacks simply accept the replies to the state
 * and progress messages.
 */
#include "cloud_upload/upload_handler.h"

#include "message_router/message_catalogue.h"
#include "util/log.h"

namespace CloudUpload {

namespace {

template <class T>
StatusT acceptReply(MessageRouter&, Fd&, T&)
{
    return STATUS_OK;
}

} // namespace

Handler::Handler(MessageRouter& router, Dispatcher*)
    : mRouter(router),
      mEnable(CoproCloud::UPLOAD_ENABLE,
              [this](MessageRouter& r, Fd&, msg_upload_enable& message) { return onEnable(r, message); }),
      mPrivateMode(
          CoproCloud::UPLOAD_SET_PRIVATE_MODE,
          [this](MessageRouter& r, Fd&, msg_upload_set_privatemode& message) { return onPrivateMode(r, message); }),
      mStatusReply(CoproCloud::UPLOAD_UPDATE_STATUS, acceptReply<msg_upload_update_status>),
      mFileStatusReply(CoproCloud::UPLOAD_FILE_STATUS, acceptReply<msg_upload_file_status>)
{
    // Two of the callbacks capture this, so registration waits until all members are built, and
    // the destructor takes them out before the members go.
    CHECK_STATUS(mRouter.registerCallback(mEnable));
    CHECK_STATUS(mRouter.registerCallback(mPrivateMode));
    CHECK_STATUS(mRouter.registerCallback(mStatusReply));
    CHECK_STATUS(mRouter.registerCallback(mFileStatusReply));
}

Handler::~Handler()
{
    CHECK_STATUS(mRouter.unregisterCallback(mEnable));
    CHECK_STATUS(mRouter.unregisterCallback(mPrivateMode));
    CHECK_STATUS(mRouter.unregisterCallback(mStatusReply));
    CHECK_STATUS(mRouter.unregisterCallback(mFileStatusReply));
}

StatusT Handler::onEnable(MessageRouter& router, msg_upload_enable& message)
{
    LOG_INFO << "<<<<< Enable cloud uploading: " << message.enable;
    message.ack = 1;
    // The length counts 32-bit words: the message is two of them, the flag and the ack.
    return router.sendReply(CoproCloud::UPLOAD_ENABLE, reinterpret_cast<const uint32_t*>(&message), 2);
}

StatusT Handler::onPrivateMode(MessageRouter& router, msg_upload_set_privatemode& message)
{
    LOG_INFO << "<<<<< Set uploading private mode: " << message.private_mode;
    message.ack = 1;
    return router.sendReply(CoproCloud::UPLOAD_SET_PRIVATE_MODE, reinterpret_cast<const uint32_t*>(&message), 2);
}

// States 1 to 3 pass unchanged; any other, such as 7, is sent as kUiDisabled.
void Handler::updateStatus(uint32_t state, uint32_t value)
{
    // The handler maps only the state; the value is the scheduler's.
    const uint32_t words[2] = {state >= kUiIdle && state <= kUiLiveUpload ? state : kUiDisabled, value};
    (void)mRouter.send(CoproCloud::UPLOAD_UPDATE_STATUS, words, 2);
}

void Handler::updateFileStatus(uint64_t totalBytes, uint64_t doneBytes, uint64_t speed)
{
    // Each 64-bit value goes low word first, as msg_upload_file_status lays it out: 0x100000002
    // becomes 2, then 1.
    const uint32_t words[6] = {static_cast<uint32_t>(totalBytes), static_cast<uint32_t>(totalBytes >> 32),
                               static_cast<uint32_t>(doneBytes),  static_cast<uint32_t>(doneBytes >> 32),
                               static_cast<uint32_t>(speed),      static_cast<uint32_t>(speed >> 32)};
    (void)mRouter.send(CoproCloud::UPLOAD_FILE_STATUS, words, 6);
}

void Handler::updateReadyForUploading()
{
    LOG_INFO << "updateReadyForUploading";
    const uint32_t word = 0;
    (void)mRouter.send(CoproCloud::UPLOAD_READY, &word, 1);
}

} // namespace CloudUpload
