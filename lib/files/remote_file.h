#pragma once

#include <cstdint>
#include <string>

#include "util/status.h"

namespace Files {

class MessageHandling;

// One file on the co-processor's side, opened by name (48), written from a
// co-processor buffer (50) and closed (49). The co-processor's replies reach
// it through its MessageHandling's tables, which hold plain pointers: moving
// a RemoteFile moves its entries with it, destroying one removes them.
// A RemoteFile that still holds a handle when it goes closes it, so the
// co-processor never keeps a file open for a copy that no longer exists.
// Router thread only.
class RemoteFile {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // The open was answered; handle() is 0 when the co-processor refused.
        virtual void onOpen() = 0;
        // The data message was acknowledged, with its success.
        virtual void onAck(bool success) = 0;
        // The co-processor confirmed the close.
        virtual void onClose() = 0;
    };

    // Unbound: every operation answers STATUS_NOT_READY.
    RemoteFile() = default;
    explicit RemoteFile(MessageHandling* handling)
        : mHandling(handling)
    { }
    ~RemoteFile();
    RemoteFile(RemoteFile&& other) noexcept;
    RemoteFile& operator=(RemoteFile&& other) noexcept;
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;

    bool bound() const { return mHandling != nullptr; }
    uint32_t transaction() const { return mTransaction; }
    uint32_t handle() const { return mHandle; }
    void setObserver(Observer* observer) { mObserver = observer; }

    // Sends the open request under a fresh transaction number.
    // STATUS_NOT_READY unbound, STATUS_NOT_AVAILABLE when already opening or
    // open, STATUS_INVALID_PARAMETER for a name over 20 characters (nothing
    // is taken then); otherwise the send's status.
    StatusT open(const std::string& name);
    // Hands over `count` bytes of the buffer, which go at `offset` in the
    // file. STATUS_INVALID_PARAMETER for a count of 0 or values over 32 bits,
    // STATUS_NOT_READY without an open handle; otherwise the send's status.
    StatusT write(uint32_t bufferId, uint64_t count, uint64_t offset);
    // Asks the co-processor to close the file; STATUS_NOT_READY without an
    // open handle. Sent once: a later close (or destruction) sends nothing.
    StatusT close();

    // The co-processor's replies, from MessageHandling.
    StatusT onOpenReply(uint32_t handle);
    void onClosed();
    void onAck(bool success);

private:
    // Leaves the tables; closes a handle still held.
    void release();
    void takeFrom(RemoteFile& other);

    MessageHandling* mHandling = nullptr;
    Observer* mObserver = nullptr;
    uint32_t mTransaction = 0;
    uint32_t mHandle = 0;
    bool mCloseSent = false;
};

} // namespace Files
