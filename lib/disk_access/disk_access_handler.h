#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "disk_access/disk_access_interface.h"
#include "disk_access/disk_messages.h"
#include "message_router/message_router.h"

class Dispatcher;

namespace DiskAccess {

// The co-processor's recording disk, reached through messages 144 to 151 on
// nubrix's mailbox channel. Requests may come from any thread; answers and
// notices arrive on the thread that dispatches the router's messages and are
// passed on to the observer named in the request (or to every state
// observer). Nothing times out here: a request whose answers never come
// stays pending until the disk is reported absent.
class Handler : public Interface {
public:
    // Registers the callbacks of 144 to 150; the dispatcher is not used.
    Handler(MessageRouter& router, Dispatcher* dispatcher);
    ~Handler() override;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    StatusT requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length, Observer* observer) override;
    StatusT requestFileList(bool excludeUploaded, const char* targetPath, Observer* observer) override;
    StatusT notifyUploaded(uint32_t uniqueFileId) override;
    StatusT setCloudId(uint32_t uniqueFileId, std::string_view cloudIdText) override;

private:
    struct PendingRead {
        uint64_t offset;
        uint32_t length;
        Observer* observer;
    };

    // mailbox thread
    StatusT onListAnswer(MessageRouter& router, Fd& fd, msg_disk_request_filelist& message);
    StatusT onListBatch(MessageRouter& router, msg_disk_list_files& message);
    StatusT onNewFile(MessageRouter& router, msg_disk_notify_newfile& message);
    StatusT onReadAnswer(MessageRouter& router, Fd& fd, msg_disk_request_readfilechunk& message);
    StatusT onReadData(MessageRouter& router, Fd& fd, msg_disk_read_filechunk& message);
    StatusT onDiskStatus(MessageRouter& router, Fd& fd, msg_disk_update_status& message);
    StatusT onUploadedAnswer(MessageRouter& router, Fd& fd, msg_disk_notify_uploaded& message);

    // any thread
    uint32_t nextTransactionId();

    MessageRouter& mRouter;
    MessageRouter::StructCallbackFn<msg_disk_request_filelist> mListAnswer;
    MessageRouter::DmabufCallbackReadWrite<msg_disk_list_files> mListBatch;
    MessageRouter::DmabufCallbackReadWrite<msg_disk_notify_newfile> mNewFile;
    MessageRouter::StructCallbackFn<msg_disk_request_readfilechunk> mReadAnswer;
    MessageRouter::StructCallbackFn<msg_disk_read_filechunk> mReadData;
    MessageRouter::StructCallbackFn<msg_disk_update_status> mDiskStatus;
    MessageRouter::StructCallbackFn<msg_disk_notify_uploaded> mUploadedAnswer;

    // Guards both pending tables. Never held while an observer runs: an
    // observer makes its next request from inside its callback.
    std::mutex mMutex;
    std::map<uint32_t, Observer*> mPendingLists;
    std::map<uint32_t, PendingRead> mPendingReads;
};

// The FileInfo of a record as the co-processor lays it out.
FileInfo fileInfoFromRecord(const disk_file_record& record);

} // namespace DiskAccess
