#pragma once

#include <memory>
#include <mutex>

#include "message_router/ipi_message.h"
#include "util/fd.h"

// The driver's requests carried to the co-processor simulator over the Unix
// socket at a channel's path (the datagrams are in mailbox_socket_protocol.h).
// Incoming records arrive on the channel socket, which is therefore readable
// exactly while messages wait; sends and queries travel on a separate request
// socket and are answered there one by one, so an answer never mixes with
// incoming records.
class MailboxSocket {
public:
    // Connects and hands the simulator its end of the request socket. Null
    // with error set when that fails.
    static std::unique_ptr<MailboxSocket> connect(const char* path, int& error);

    MailboxSocket(Fd channel, Fd requests);
    MailboxSocket(const MailboxSocket&) = delete;
    MailboxSocket& operator=(const MailboxSocket&) = delete;

    int fd() const { return mChannel.get(); }

    // As ioctl on the driver: 0, or -1 with errno set.
    int request(unsigned long request, IpiMessage& record);

private:
    int receive(IpiMessage& record);
    int exchange(unsigned long request, IpiMessage& record);
    void parkWaitNote();
    void channelClosed();
    void requestsBroken(const char* reason);

    Fd mChannel;
    Fd mRequests;
    // One exchange at a time: sends and queries come from any thread.
    std::mutex mMutex;
    bool mChannelClosed = false;
};
