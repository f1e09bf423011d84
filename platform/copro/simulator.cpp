#include "copro/simulator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_passing.h"
#include "message_router/mailbox_socket_protocol.h"
#include "util/log.h"

namespace Copro {

namespace Protocol = MailboxSocketProtocol;

namespace {

// A program sends its hello right after connecting.
constexpr int kHelloTimeoutMs = 2000;

bool readable(int fd, int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeoutMs) == 1 && (ready.revents & POLLIN);
}

bool writable(int fd)
{
    pollfd ready{fd, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT);
}

void closeAll(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// The reference words of a buffer: its key first, as the co-processor's
// DMA-buffer sinks expect, then its size and a bus address of our making.
void referenceWords(const BufferInfo& info, uint32_t* words)
{
    memset(words, 0, IPI_MAX_WORDS * sizeof *words);
    words[0] = info.key;
    words[1] = static_cast<uint32_t>(info.size);
    words[2] = 0x40000000u + (info.key << 16);
}

} // namespace

Simulator::Simulator(std::string socketPath) : mPath(std::move(socketPath)), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (mPath.size() >= sizeof address.sun_path) {
        LOG_ERROR << "copro: socket path too long: " << mPath;
        return;
    }
    memcpy(address.sun_path, mPath.c_str(), mPath.size());
    struct stat status {};
    if (::lstat(mPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        ::unlink(mPath.c_str());
    Fd listen(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!listen || ::bind(listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen.get(), 16) != 0) {
        LOG_ERROR << "copro: cannot listen at " << mPath << ": " << strerror(errno);
        return;
    }
    mListen = std::move(listen);
    mThread = std::thread(&Simulator::loop, this);
}

Simulator::~Simulator()
{
    if (mThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        wake();
        mThread.join();
    }
    mConnections.clear();
    if (mListen)
        ::unlink(mPath.c_str());
}

void Simulator::wake() const
{
    const uint64_t one = 1;
    (void)!::write(mWake.get(), &one, sizeof one);
}

void Simulator::loop()
{
    std::vector<pollfd> polls;
    std::vector<unsigned> owners; // the connection of each poll entry after the first three
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping)
                return;
            polls = {{mWake.get(), POLLIN, 0}, {mListen.get(), POLLIN, 0}, {mBuffers.notifyFd(), POLLIN, 0}};
            owners.clear();
            for (auto& [number, connection] : mConnections) {
                // While holding back the wait notes stay unread, so the
                // program's channel stays unwritable.
                const short channelEvents = static_cast<short>((mHoldBack ? 0 : POLLIN) |
                                                               (connection.queue.empty() ? 0 : POLLOUT));
                polls.push_back({connection.channel.get(), channelEvents, 0});
                polls.push_back({connection.requests.get(), POLLIN, 0});
                owners.push_back(number);
            }
        }
        if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
            LOG_ERROR << "copro: poll failed: " << strerror(errno);
            return;
        }

        Handler handler;
        std::vector<SentMessage> accepted;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (polls[0].revents) {
                uint64_t count;
                (void)!::read(mWake.get(), &count, sizeof count);
            }
            if (polls[1].revents & POLLIN)
                acceptConnection();
            if (polls[2].revents & POLLIN)
                mBuffers.collectReturns();
            for (size_t i = 0; i < owners.size(); ++i) {
                const pollfd& channel = polls[3 + 2 * i];
                const pollfd& requests = polls[4 + 2 * i];
                auto found = mConnections.find(owners[i]);
                if (found == mConnections.end())
                    continue;
                if ((channel.revents | requests.revents) & (POLLHUP | POLLERR)) {
                    closeConnection(owners[i]);
                    continue;
                }
                if (requests.revents & POLLIN)
                    serveRequest(found->second);
                found = mConnections.find(owners[i]);
                if (found != mConnections.end() && (channel.revents & POLLIN))
                    readChannel(found->second);
                found = mConnections.find(owners[i]);
                if (found != mConnections.end() && (channel.revents & POLLOUT))
                    flushQueue(found->second);
            }
            accepted.swap(mToHandle);
            handler = mHandler;
        }
        mChanged.notify_all();
        if (handler) {
            for (const SentMessage& message : accepted)
                handler(*this, message);
        }
    }
}

void Simulator::acceptConnection()
{
    Fd channel(::accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!channel)
        return;
    Protocol::Hello hello{};
    size_t length = sizeof hello;
    std::vector<int> fds;
    if (!readable(channel.get(), kHelloTimeoutMs) ||
        recvWithFds(channel.get(), fds, &hello, length) != STATUS_OK || length != sizeof hello ||
        hello.magic != Protocol::HELLO_MAGIC || hello.version != Protocol::VERSION || fds.size() != 1) {
        LOG_ERROR << "copro: refused a connection without a valid hello";
        closeAll(fds);
        return;
    }
    Connection& connection = mConnections[mNextConnection];
    connection.number = mNextConnection++;
    connection.channel = std::move(channel);
    connection.requests = Fd(fds[0]);
    LOG_INFO << "copro: program connected to " << mPath << " as connection " << connection.number;
}

void Simulator::closeConnection(unsigned number)
{
    // Queued descriptors close with the connection: their buffers are back.
    mConnections.erase(number);
    LOG_INFO << "copro: connection " << number << " closed";
}

void Simulator::serveRequest(Connection& connection)
{
    Protocol::Request request{};
    size_t length = sizeof request;
    std::vector<int> fds;
    const StatusT status = recvWithFds(connection.requests.get(), fds, &request, length);
    if (status == STATUS_DISCONNECTED) {
        closeConnection(connection.number);
        return;
    }
    Protocol::Answer answer{};
    answer.record = request.record;
    ++mRequests;
    if (status != STATUS_OK || length != sizeof request)
        answer.result = EINVAL;
    else if (request.request == IPI_REQUEST_SEND)
        answer.result = answerSend(connection, request.record);
    else if (request.request == IPI_REQUEST_QUERY)
        answer.result = answerQuery(fds, answer.record);
    else
        answer.result = ENOTTY;
    closeAll(fds);
    if (sendWithFds(connection.requests.get(), {}, &answer, sizeof answer, nullptr, 0) != STATUS_OK)
        closeConnection(connection.number);
}

int Simulator::answerSend(Connection& connection, const IpiMessage& record)
{
    if (mHoldBack || mRefuseNext) {
        if (mRefuseNext)
            --mRefuseNext;
        ++mRefused;
        return EAGAIN;
    }
    if (mFailNext) {
        --mFailNext;
        ++mFailed;
        return mFailError;
    }
    SentMessage message;
    message.flags = record.flags;
    message.id = record.id;
    memcpy(message.words.data(), record.words, sizeof record.words);
    message.connection = connection.number;
    mSent.push_back(message);
    mToHandle.push_back(message);
    if (mBuffers.noteHandBack(record.words[0]) && !mDumpDirectory.empty()) {
        const std::string path =
            mDumpDirectory + "/" + std::to_string(record.id) + "-" + std::to_string(mDumps++) + ".bin";
        CHECK_STATUS(mBuffers.dump(record.words[0], record.words[5], record.words[1], path));
    }
    return 0;
}

int Simulator::answerQuery(std::vector<int>& fds, IpiMessage& record)
{
    if (fds.size() != 1)
        return EBADF;
    BufferInfo info;
    const uint32_t key = mBuffers.identify(fds[0]);
    if (!key || !mBuffers.find(key, info))
        return EINVAL; // not a buffer the co-processor could address
    referenceWords(info, record.words);
    return 0;
}

void Simulator::readChannel(Connection& connection)
{
    // After the hello a program only parks wait notes here; reading them
    // lets its channel become writable again.
    char note[Protocol::WAIT_NOTE_BYTES];
    size_t length = sizeof note;
    std::vector<int> fds;
    const StatusT status = recvWithFds(connection.channel.get(), fds, note, length);
    closeAll(fds);
    if (status == STATUS_DISCONNECTED)
        closeConnection(connection.number);
}

void Simulator::flushQueue(Connection& connection)
{
    while (!connection.queue.empty() && writable(connection.channel.get())) {
        Outgoing& next = connection.queue.front();
        std::vector<int> fds;
        if (next.fd)
            fds.push_back(next.fd.get());
        if (sendWithFds(connection.channel.get(), fds, &next.record, sizeof next.record, nullptr, 0) != STATUS_OK) {
            closeConnection(connection.number);
            return;
        }
        connection.queue.pop_front();
    }
}

void Simulator::enqueue(const IpiMessage& record, uint32_t bufferKey, int fd, int target)
{
    for (auto& [number, connection] : mConnections) {
        if (target != kAllConnections && static_cast<unsigned>(target) != number)
            continue;
        Outgoing outgoing{record, Fd()};
        if (bufferKey)
            outgoing.fd = mBuffers.openForSending(bufferKey);
        else if (fd >= 0)
            outgoing.fd = Fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        outgoing.record.fd = outgoing.fd.get();
        connection.queue.push_back(std::move(outgoing));
    }
    wake();
}

StatusT Simulator::send(uint16_t id, const std::vector<uint32_t>& words, uint8_t flags, int connection)
{
    IpiMessage record{};
    record.fd = -1;
    record.flags = flags;
    record.id = id;
    if (words.size() > IPI_MAX_WORDS)
        return STATUS_INVALID_PARAMETER;
    std::copy(words.begin(), words.end(), record.words);
    return sendRecord(record, -1, connection);
}

StatusT Simulator::sendRecord(const IpiMessage& record, int fd, int connection)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnections.empty())
        return STATUS_NOT_READY;
    if (connection != kAllConnections && !mConnections.count(static_cast<unsigned>(connection)))
        return STATUS_NOT_FOUND;
    enqueue(record, 0, fd, connection);
    return STATUS_OK;
}

uint32_t Simulator::sendBuffer(uint16_t id, std::vector<uint32_t> words, const void* payload, size_t length,
                               const BufferPlacement& placement)
{
    if (words.size() > IPI_MAX_WORDS)
        return 0;
    words.resize(IPI_MAX_WORDS, 0);
    if (placement.placeWords) {
        words[4] = static_cast<uint32_t>(placement.offset);
        words[5] = static_cast<uint32_t>(length);
    }
    IpiMessage record{};
    record.flags = placement.flags;
    record.id = id;
    std::copy(words.begin(), words.end(), record.words);

    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnections.empty() ||
        (placement.connection != kAllConnections && !mConnections.count(static_cast<unsigned>(placement.connection))))
        return 0;
    const uint64_t size = placement.bufferSize ? placement.bufferSize : placement.offset + length;
    const uint32_t key = mBuffers.create(size, payload, length, placement.offset);
    if (key)
        enqueue(record, key, -1, placement.connection);
    return key;
}

template <class Predicate>
bool Simulator::waitUntil(std::chrono::milliseconds timeout, Predicate predicate) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, predicate);
}

size_t Simulator::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections.size();
}

bool Simulator::waitForConnections(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] { return mConnections.size() >= count; });
}

bool Simulator::waitForDelivery(std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] {
        for (const auto& entry : mConnections) {
            if (!entry.second.queue.empty())
                return false;
        }
        return true;
    });
}

std::vector<SentMessage> Simulator::sent() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent;
}

size_t Simulator::sentCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent.size();
}

bool Simulator::waitForSent(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] { return mSent.size() >= count; });
}

void Simulator::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

void Simulator::holdBack(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldBack = on;
    }
    wake();
}

void Simulator::refuseNext(unsigned count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRefuseNext = count;
}

void Simulator::failNext(unsigned count, int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailNext = count;
    mFailError = error;
}

size_t Simulator::refusedCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefused;
}

size_t Simulator::failedCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailed;
}

size_t Simulator::requestCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

bool Simulator::buffer(uint32_t key, BufferInfo& info) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.find(key, info);
}

std::vector<BufferInfo> Simulator::buffers() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.all();
}

bool Simulator::waitForReturn(uint32_t key, std::chrono::milliseconds timeout) const
{
    return waitUntil(timeout, [&] {
        BufferInfo info;
        return mBuffers.find(key, info) && info.outstanding == 0;
    });
}

std::vector<uint8_t> Simulator::readBuffer(uint32_t key, uint64_t offset, uint64_t length) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.read(key, offset, length);
}

StatusT Simulator::dumpBuffer(uint32_t key, uint64_t offset, uint64_t length, const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.dump(key, offset, length, path);
}

void Simulator::setDumpDirectory(std::string directory)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDumpDirectory = std::move(directory);
}

} // namespace Copro
