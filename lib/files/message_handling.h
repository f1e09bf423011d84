#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "files/recv_files.h"
#include "files/remote_file.h"
#include "message_router/message_router.h"
#include "util/fd.h"
#include "util/status.h"

namespace Files {

// A co-processor buffer lent for one copy (the answer to a buffer request):
// the co-processor's id for it, its length and its descriptor. A receiver
// that keeps the descriptor moves it out.
struct CoproBuffer {
    uint32_t id = 0;
    uint32_t length = 0;
    Fd descriptor;
};
using BufferReceiver = std::function<void(CoproBuffer&)>;
// Asks the co-processor for a buffer of `size` bytes; the receiver runs when
// it arrives. The status tells whether the request could be sent.
using BufferRequest = std::function<StatusT(uint64_t size, BufferReceiver receiver)>;

// The router handlers of file transfer in both directions: the replies to the
// open, data and close messages of copies to the co-processor (48, 50, 49),
// and the file pieces the co-processor sends to Linux (32).
//
//   Files::MessageHandling files(router, [&](uint64_t size, Files::BufferReceiver receiver) { ... });
//   Files::CpFile copy(files);
//   copy.setObserver(&observer);
//   copy.start("/data/a.bin", "/a.bin");   // observer.onCopyDone(status) once it ends
//
// Router thread only: the handlers and every copy run on the thread that
// dispatches the router's messages.
class MessageHandling {
public:
    // Registers 48, 49, 50 and 32 on the router; the received files go
    // under their own absolute paths.
    MessageHandling(MessageRouter& router, BufferRequest requestBuffer);
    ~MessageHandling();
    MessageHandling(const MessageHandling&) = delete;
    MessageHandling& operator=(const MessageHandling&) = delete;

    // A RemoteFile bound here with its open request sent; unbound (after a
    // logged error) when the request could not be made.
    RemoteFile open(const std::string& name);
    StatusT requestBuffer(uint64_t size, BufferReceiver receiver);
    MessageRouter& router() { return mRouter; }

private:
    friend class RemoteFile;

    // A transaction number no pending open uses, never 0.
    uint32_t takeTransaction(RemoteFile* file);
    void forgetPending(uint32_t transaction, const RemoteFile* file, bool abandon);
    void enterOpen(uint32_t handle, RemoteFile* file);
    void forgetOpen(uint32_t handle, const RemoteFile* file);
    void repoint(const RemoteFile* from, RemoteFile* to);

    StatusT onOpenReply(const uint32_t* words, size_t count);
    StatusT onCloseReply(const uint32_t* words, size_t count);
    StatusT onDataAck(const uint32_t* words, size_t count);

    MessageRouter& mRouter;
    BufferRequest mRequestBuffer;
    std::map<uint32_t, RemoteFile*> mPendingOpens;
    std::map<uint32_t, RemoteFile*> mOpenFiles;
    // Opens whose copy went away before the reply: a handle that still comes
    // for one is closed at once.
    std::set<uint32_t> mAbandoned;
    uint32_t mNextTransaction = 1;
    MessageRouter::CallbackFn mOpenReply;
    MessageRouter::CallbackFn mCloseReply;
    MessageRouter::CallbackFn mDataAck;
    RecvFiles mRecvFiles;
};

} // namespace Files
