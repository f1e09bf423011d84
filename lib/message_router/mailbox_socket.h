#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/fd_passing.h"
#include "message_router/ipi_message.h"
#include "message_router/mailbox_socket_protocol.h"
#include "util/fd.h"
#include "util/os/mmap.h"

// The driver's requests carried to the co-processor simulator over the Unix
// socket at a channel's path (the datagrams are in mailbox_socket_protocol.h).
// The channel socket carries records both ways: incoming ones make it
// readable exactly while messages wait, and sends are one-way datagrams whose
// send buffer is the mailbox's FIFO, so the socket's own EAGAIN and write
// readiness are the device's. Queries travel on a separate request socket and
// are answered there, so an answer never mixes with incoming records.
class MailboxSocket {
public:
    // The simulator answers at once; a much longer silence means it is stuck,
    // and a program must not hang on it for ever.
    static constexpr std::chrono::milliseconds kAnswerTimeout{10000};

    // Connects, hands the simulator its end of the request socket and takes
    // the control page from its welcome. Null with error set when that fails.
    static std::unique_ptr<MailboxSocket> connect(const char* path, int& error,
                                                  std::chrono::milliseconds answerTimeout = kAnswerTimeout);

    // Without a valid control page no send is refused.
    MailboxSocket(Fd channel, Fd requests, MMapAligned control, std::chrono::milliseconds answerTimeout);
    MailboxSocket(const MailboxSocket&) = delete;
    MailboxSocket& operator=(const MailboxSocket&) = delete;

    int fd() const { return mChannel.get(); }

    // As ioctl on the driver: 0, or -1 with errno set.
    int request(unsigned long request, IpiMessage& record);

private:
    int receive(IpiMessage& record);
    int send(const IpiMessage& record);
    int query(IpiMessage& record);
    // The verdict of the control page for the next send: 0 to send it, or
    // the errno it is refused with.
    int verdict();
    void parkWaitNote();
    void channelClosed();
    using Clock = std::chrono::steady_clock;
    // Before a query's next receive: bounds it by the time left until the
    // deadline; false when none is left.
    bool cutAnswerWait(Clock::time_point deadline);

    Fd mChannel;
    Fd mRequests;
    MMapAligned mControl;
    MailboxSocketProtocol::ControlPage* mPage;
    const std::chrono::milliseconds mAnswerTimeout;
    std::atomic<bool> mChannelClosed{false};
    // One query at a time: queries come from any thread.
    std::mutex mQueryMutex;
    uint32_t mSequence = 0;
    DatagramLogLimits mLogLimits;
    // Whether the request socket's receive timeout bounds the wait for an
    // answer (else a poll does), and whether it was cut below the whole
    // answer time.
    bool mAnswerTimed = false;
    bool mAnswerWaitCut = false;
};
