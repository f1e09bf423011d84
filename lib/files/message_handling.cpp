/*
 * Matches the co-processor's file replies to the RemoteFile objects waiting for them. An open is
 * tracked by transaction number in mPendingOpens until its reply brings a handle; files entered as
 * open are then found by handle in mOpenFiles. The tables hold plain pointers, so they must be
 * updated through repoint() or the forget methods before a RemoteFile's address goes stale.
 */
#include "files/message_handling.h"

#include "message_router/message_catalogue.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Files {

MessageHandling::MessageHandling(MessageRouter& router, BufferRequest requestBuffer)
    : mRouter(router),
      mRequestBuffer(std::move(requestBuffer)),
      mOpenReply(CoproCtrl::FILE_OPEN,
                 MessageRouter::CallbackFn::Handler([this](MessageRouter&, Fd&, const uint32_t* words, size_t count) {
                     return onOpenReply(words, count);
                 })),
      mCloseReply(CoproCtrl::FILE_CLOSE,
                  MessageRouter::CallbackFn::Handler([this](MessageRouter&, Fd&, const uint32_t* words, size_t count) {
                      return onCloseReply(words, count);
                  })),
      mDataAck(CoproCtrl::FILE_DATA,
               MessageRouter::CallbackFn::Handler([this](MessageRouter&, Fd&, const uint32_t* words, size_t count) {
                   return onDataAck(words, count);
               })),
      mRecvFiles(CoproCtrl::FILE_DATA_BUFFER)
{
    mRouter.registerCallback(mOpenReply);
    mRouter.registerCallback(mCloseReply);
    mRouter.registerCallback(mDataAck);
    mRouter.registerCallback(mRecvFiles);
}

// The handlers capture this, so they must leave the router before the tables they use are
// destroyed.
MessageHandling::~MessageHandling()
{
    mRouter.unregisterCallback(mRecvFiles);
    mRouter.unregisterCallback(mDataAck);
    mRouter.unregisterCallback(mCloseReply);
    mRouter.unregisterCallback(mOpenReply);
}

RemoteFile MessageHandling::open(const std::string& name)
{
    RemoteFile file(this);
    const StatusT status = file.open(name);
    if (status != STATUS_OK) {
        LOG_ERROR_LIMITED << "Failed top send open for " << printableText(name) << ": " << status;
        return RemoteFile();
    }
    return file;
}

StatusT MessageHandling::requestBuffer(uint64_t size, BufferReceiver receiver)
{
    if (!mRequestBuffer)
        return STATUS_NOT_READY;
    return mRequestBuffer(size, std::move(receiver));
}

// Zero and numbers still awaiting a reply are skipped, so a late reply cannot match a newer open.
// After 0xFFFFFFFF the counter wraps to 0, and the next call moves on to 1 or the first free
// number after it.
uint32_t MessageHandling::takeTransaction(RemoteFile* file)
{
    uint32_t number = mNextTransaction;
    while (number == 0 || mPendingOpens.count(number) || mAbandoned.count(number))
        ++number;
    mNextTransaction = number + 1;
    mPendingOpens[number] = file;
    return number;
}

// Pass abandon when a reply may still come: without the mAbandoned entry, onOpenReply() would find
// no transaction and leave the remote file open.
void MessageHandling::forgetPending(uint32_t transaction, const RemoteFile* file, bool abandon)
{
    auto found = mPendingOpens.find(transaction);
    if (found == mPendingOpens.end() || found->second != file)
        return;
    mPendingOpens.erase(found);
    if (abandon)
        mAbandoned.insert(transaction);
}

void MessageHandling::enterOpen(uint32_t handle, RemoteFile* file)
{
    mOpenFiles[handle] = file;
}

// The pointer check keeps a file from removing another's entry that enterOpen() has since stored
// under the same handle.
void MessageHandling::forgetOpen(uint32_t handle, const RemoteFile* file)
{
    auto found = mOpenFiles.find(handle);
    if (found != mOpenFiles.end() && found->second == file)
        mOpenFiles.erase(found);
}

void MessageHandling::repoint(const RemoteFile* from, RemoteFile* to)
{
    for (auto* table : {&mPendingOpens, &mOpenFiles})
        for (auto& entry : *table)
            if (entry.second == from)
                entry.second = to;
}

StatusT MessageHandling::onOpenReply(const uint32_t* words, size_t count)
{
    if (count < 7)
        return STATUS_INVALID_PARAMETER;
    const uint32_t transaction = words[0];
    const uint32_t handle = words[1];
    // erase() returns the number removed, so this both tests for the entry and uses it up.
    if (mAbandoned.erase(transaction)) {
        // The copy is gone; the co-processor must not keep the file open.
        if (handle != 0) {
            const uint32_t close[7] = {handle, 0, 0, 0, 0, 0, 0};
            return mRouter.send(CoproCtrl::FILE_CLOSE, close, 7);
        }
        return STATUS_OK;
    }
    auto found = mPendingOpens.find(transaction);
    if (found == mPendingOpens.end()) {
        LOG_ERROR << "files transaction not found " << transaction;
        return STATUS_NOT_FOUND;
    }
    RemoteFile* file = found->second;
    // Erased before the call, since the file's handler may change the table. A zero handle is
    // passed on as well, for the file to treat as a failed open.
    mPendingOpens.erase(found);
    return file->onOpenReply(handle);
}

StatusT MessageHandling::onCloseReply(const uint32_t* words, size_t count)
{
    if (count < 7)
        return STATUS_INVALID_PARAMETER;
    auto found = mOpenFiles.find(words[0]);
    // Not an error: the close sent for an abandoned open never had an entry here.
    if (found == mOpenFiles.end())
        return STATUS_OK;
    RemoteFile* file = found->second;
    // Removed first, because onClosed() may lead to the RemoteFile being replaced.
    mOpenFiles.erase(found);
    file->onClosed();
    return STATUS_OK;
}

// Words {0, 0, 0, 7, 0} call onAck(true) on the file with handle 7; a nonzero fifth word means
// refusal. The entry stays, as the close reply still needs it.
StatusT MessageHandling::onDataAck(const uint32_t* words, size_t count)
{
    if (count < 5)
        return STATUS_INVALID_PARAMETER;
    auto found = mOpenFiles.find(words[3]);
    if (found != mOpenFiles.end())
        found->second->onAck(words[4] == 0);
    return STATUS_OK;
}

} // namespace Files
