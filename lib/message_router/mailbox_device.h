#pragma once

#include <memory>

#include "message_router/ipi_message.h"
#include "util/fd.h"

class MailboxSocket;

// One mailbox channel. On the device it is a character device of the
// co-processor mailbox driver; where the channel's path is a Unix socket, the
// co-processor simulator serves the same requests over it. Only this class
// knows which: everything above it issues the driver's requests.
class MailboxDevice {
public:
    MailboxDevice();
    ~MailboxDevice();
    MailboxDevice(const MailboxDevice&) = delete;
    MailboxDevice& operator=(const MailboxDevice&) = delete;

    // Opens the channel read-write and close-on-exec. A failure logs
    // "Failed to open <path>: <reason>" and leaves fd() at -1.
    void open(const char* path);

    // The descriptor to watch: readable while messages wait, writable when a
    // send may succeed.
    int fd() const;

    // Issues one request (IPI_REQUEST_RECEIVE, _SEND or _QUERY) on the record.
    // Returns 0, or -1 with errno set, exactly as ioctl on the driver does.
    int request(unsigned long request, IpiMessage& record);

private:
    Fd mFd;
    std::unique_ptr<MailboxSocket> mSocket;
};
