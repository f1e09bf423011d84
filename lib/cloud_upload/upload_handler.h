#pragma once

#include <cstdint>

#include "cloud_upload/upload_messages.h"
#include "cloud_upload/upload_scheduler.h"
#include "message_router/message_router.h"

class Dispatcher;

namespace CloudUpload {

// The co-processor's side of the upload: answers its enable and private-mode
// messages (which switch nothing: the cloud's service configuration does)
// and sends it the upload's state, a file's progress and "ready".
//
//   CloudUpload::Handler handler(router, nullptr);
//   CloudUpload::Scheduler scheduler(&disk, &gateway, &handler, ...);
class Handler : public Scheduler::UploadStatusObserver {
public:
    // The dispatcher is not used.
    Handler(MessageRouter& router, Dispatcher* dispatcher);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Any thread.
    void updateStatus(uint32_t state, uint32_t value) override;
    void updateFileStatus(uint64_t totalBytes, uint64_t doneBytes, uint64_t speed) override;
    void updateReadyForUploading() override;

private:
    StatusT onEnable(MessageRouter& router, msg_upload_enable& message);
    StatusT onPrivateMode(MessageRouter& router, msg_upload_set_privatemode& message);

    MessageRouter& mRouter;
    MessageRouter::StructCallbackFn<msg_upload_enable> mEnable;
    MessageRouter::StructCallbackFn<msg_upload_set_privatemode> mPrivateMode;
    MessageRouter::StructCallbackFn<msg_upload_update_status> mStatusReply;
    MessageRouter::StructCallbackFn<msg_upload_file_status> mFileStatusReply;
};

} // namespace CloudUpload
