#include "message_router/ipi_driver.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <cstring>
#include <unistd.h>

#include "event/thread.h"
#include "util/log.h"

IpiInterface::IpiInterface(const char* path, Dispatcher* dispatcher)
    : mDispatcher(dispatcher),
      mEvent(this)
{
    mDevice.open(path);
    if (mDevice.fd() < 0) {
        LOG_ERROR << "Failed to initialise " << path;
        return;
    }
    // Without a dispatcher the events belong to the calling framework
    // thread (the main thread's loop in nubrix and kormax).
    if (!mDispatcher && Thread::current())
        mDispatcher = &Thread::current()->dispatcher();
    if (!mDispatcher) {
        LOG_ERROR << "IpiInterface made without a dispatcher outside a framework thread";
        return;
    }
    mEvent.assign(mDevice.fd(), mDispatcher);
}

IpiInterface::~IpiInterface()
{
    // Removing the events waits for a callback running on the event thread.
    mEvent.unassign();
    flushBeforeClose();
}

void IpiInterface::flushBeforeClose()
{
    // The last messages of a run (a frame handed back, an end-of-stream
    // report) may still wait for room in the device: they get a short while
    // to leave before the device is closed, rather than being lost.
    std::lock_guard<std::mutex> lock(mPendingMutex);
    const auto deadline = std::chrono::steady_clock::now() + kCloseFlushTime;
    while (!mPending.empty() && mDevice.fd() >= 0) {
        PendingSend& head = mPending.front();
        const StatusT status = sendMessage(head.flags, head.id, head.words.data(), head.words.size());
        if (status == STATUS_NOT_READY) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                    - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd writable{mDevice.fd(), POLLOUT, 0};
            (void)::poll(&writable, 1, static_cast<int>(left.count()));
            continue;
        }
        if (status != STATUS_OK && ++head.failures < kMaxSendAttempts)
            continue;
        mPending.pop_front();
    }
    if (!mPending.empty())
        LOG_ERROR << "IpiInterface: dropped " << mPending.size() << " unsent messages at close";
}

void IpiInterface::drain()
{
    unsigned messages = 0;
    unsigned buffers = 0;
    IpiMessage record{};
    while (mDevice.fd() >= 0 && mDevice.request(IPI_REQUEST_RECEIVE, record) == 0) {
        ++messages;
        if (record.fd >= 0) {
            ::close(record.fd);
            ++buffers;
        }
        record = IpiMessage{};
    }
    LOG_WARNING << "IpiInterface: drained " << messages << " messages, returned " << buffers << " buffers";
}

void IpiInterface::start()
{
    mEvent.readHalf().enable();
}

StatusT IpiInterface::send(uint16_t id, const uint32_t* words, size_t count)
{
    return queueOrSend(0, id, words, count);
}

StatusT IpiInterface::sendReply(uint16_t id, const uint32_t* words, size_t count)
{
    return queueOrSend(IPI_FLAG_REPLY, id, words, count);
}

StatusT IpiInterface::queueOrSend(uint8_t flags, uint16_t id, const uint32_t* words, size_t count)
{
    std::lock_guard<std::mutex> lock(mPendingMutex);
    // Behind older messages a new one waits its turn even when the device
    // could take it: a program's messages leave in order. A message that is
    // too long is refused (and logged) by sendMessage, never queued.
    const StatusT status = mPending.empty() || count > IPI_MAX_WORDS ? sendMessage(flags, id, words, count)
                                                                     : STATUS_NOT_READY;
    if (status != STATUS_NOT_READY)
        return status;
    mEvent.writeHalf().enable();
    mPending.push_back(PendingSend{flags, id, std::vector<uint32_t>(words, words + count), 0});
    return STATUS_OK;
}

StatusT IpiInterface::query(uint32_t* words, size_t* count, int descriptor)
{
    if (descriptor < 0)
        return STATUS_INVALID_PARAMETER;
    IpiMessage record{};
    record.fd = descriptor;
    record.flags = IPI_FLAG_QUERY;
    if (mDevice.request(IPI_REQUEST_QUERY, record) != 0) {
        LOG_ERROR_LIMITED_BY(mQueryFailLogLimit) << "Ioctl failed, error: " << strerror(errno);
        return STATUS_INVALID_OPERATION;
    }
    memcpy(words, record.words, sizeof record.words);
    *count = IPI_MAX_WORDS;
    return STATUS_OK;
}

StatusT IpiInterface::sendMessage(uint8_t flags, uint16_t id, const uint32_t* words, size_t count)
{
    if (count > IPI_MAX_WORDS) {
        ++mTooLongMessages;
        LOG_ERROR_LIMITED_BY(mTooLongLogLimit) << "Message too long for IPI interface (" << count << ") words";
        return STATUS_INVALID_PARAMETER;
    }
    IpiMessage record{};
    record.fd = -1;
    record.flags = flags;
    record.id = id;
    if (count)
        memcpy(record.words, words, count * sizeof *words);
    if (mDevice.request(IPI_REQUEST_SEND, record) == 0)
        return STATUS_OK;
    const int error = errno;
    if (error == EAGAIN)
        return STATUS_NOT_READY;
    ++mFailedSends;
    LOG_ERROR_LIMITED_BY(mSendFailLogLimit) << "Failed to send message : " << strerror(error);
    return static_cast<StatusT>(error);
}

bool IpiInterface::flushArmed()
{
    return mEvent.writeHalf().pending();
}

void IpiInterface::flushOne()
{
    std::lock_guard<std::mutex> lock(mPendingMutex);
    if (mPending.empty()) {
        mEvent.writeHalf().disable();
        return;
    }
    PendingSend& head = mPending.front();
    const StatusT status = sendMessage(head.flags, head.id, head.words.data(), head.words.size());
    if (status != STATUS_OK && status != STATUS_NOT_READY && ++head.failures >= kMaxSendAttempts) {
        ++mDroppedMessages;
        LOG_ERROR_LIMITED_BY(mDroppedLogLimit)
            << "IpiInterface: dropped message " << head.id << " after " << head.failures << " failed sends";
    } else if (status != STATUS_OK) {
        return; // the next writable notification tries again
    }
    mPending.pop_front();
    if (mPending.empty())
        mEvent.writeHalf().disable();
}

void IpiInterface::receiveOne()
{
    IpiMessage record{};
    if (mDevice.request(IPI_REQUEST_RECEIVE, record) != 0) {
        LOG_ERROR_LIMITED_BY(mReceiveFailLogLimit) << "Ioctl failed, error: " << strerror(errno);
        return;
    }
    // A descriptor that no callback takes is closed here, which returns the
    // buffer to the co-processor.
    Fd descriptor(record.fd);
    if (Router* target = router())
        target->dispatch(record.flags, record.id, descriptor, record.words, IPI_MAX_WORDS);
}
