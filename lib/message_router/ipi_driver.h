#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "event/sock_fd_event.h"
#include "message_router/mailbox_device.h"
#include "message_router/router.h"
#include "util/log_rate_limit.h"

class Dispatcher;

// A program's mailbox channel to the co-processor: reads incoming messages
// on its dispatcher's thread and hands them to its Router; sends outgoing
// ones, queueing those that the device cannot take yet so that a program's
// messages leave in the order in which they were sent.
class IpiInterface : public Router::Interface {
public:
    // Opens the device (logging "Failed to initialise <path>" when it cannot)
    // and binds both halves of its event to the dispatcher, disabled.
    IpiInterface(const char* path, Dispatcher* dispatcher);
    ~IpiInterface() override;
    IpiInterface(const IpiInterface&) = delete;
    IpiInterface& operator=(const IpiInterface&) = delete;

    // The device descriptor; negative when opening failed.
    int fd() const { return mDevice.fd(); }

    // Discards every message that waits in the device, returning its buffer.
    // Called once, before start().
    void drain();
    // Enables reception.
    void start();

    StatusT send(uint16_t id, const uint32_t* words, size_t count) override;
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override;
    StatusT query(uint32_t* words, size_t* count, int descriptor) override;

    // The one device write: STATUS_NOT_READY while the device cannot take it.
    StatusT sendMessage(uint8_t flags, uint16_t id, const uint32_t* words, size_t count);

    // Whether queued messages wait for the device (the write half is armed).
    bool flushArmed();

    // A peer or a program can make the refusals below with every message,
    // so each line is rate-limited per interface and every refusal counted:
    // messages refused as too long, device writes failed with an error
    // other than EAGAIN, queued messages dropped after kMaxSendAttempts.
    uint64_t tooLongMessages() const { return mTooLongMessages; }
    uint64_t failedSends() const { return mFailedSends; }
    uint64_t droppedMessages() const { return mDroppedMessages; }

    // A queued message that the device refuses with an error other than
    // EAGAIN is tried this many times, then logged and dropped, so that it
    // cannot block every later message.
    static constexpr unsigned kMaxSendAttempts = 3;
    // How long queued messages may take to leave when the interface closes.
    static constexpr std::chrono::milliseconds kCloseFlushTime{1000};

private:
    class Event : public SockFdEvent {
    public:
        explicit Event(IpiInterface* owner)
            : mOwner(owner)
        { }
        void onReadable() override { mOwner->receiveOne(); }
        void onWritable() override { mOwner->flushOne(); }

    private:
        IpiInterface* mOwner;
    };

    struct PendingSend {
        uint8_t flags;
        uint16_t id;
        std::vector<uint32_t> words;
        unsigned failures;
    };

    StatusT queueOrSend(uint8_t flags, uint16_t id, const uint32_t* words, size_t count);
    void receiveOne();
    void flushOne();
    void flushBeforeClose();

    Dispatcher* mDispatcher;
    MailboxDevice mDevice;
    Event mEvent;
    std::deque<PendingSend> mPending;
    std::mutex mPendingMutex;
    std::atomic<uint64_t> mTooLongMessages{0};
    std::atomic<uint64_t> mFailedSends{0};
    std::atomic<uint64_t> mDroppedMessages{0};
    LogRateLimit mQueryFailLogLimit;
    LogRateLimit mTooLongLogLimit;
    LogRateLimit mSendFailLogLimit;
    LogRateLimit mDroppedLogLimit;
    LogRateLimit mReceiveFailLogLimit;
};
