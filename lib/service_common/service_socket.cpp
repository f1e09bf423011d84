#include "service_common/service_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_passing.h"
#include "event/dispatcher.h"
#include "event/thread.h"
#include "service_common/peer_credentials.h"
#include "service_common/runtime_dir.h"
#include "util/log.h"

namespace Service {

namespace {

constexpr int kListenBacklog = 20;

Dispatcher* dispatcherOrCurrent(Dispatcher* dispatcher)
{
    if (dispatcher)
        return dispatcher;
    Thread* current = Thread::current();
    return current ? &current->dispatcher() : nullptr;
}

void logErrno(const char* what, const std::string& path, int error)
{
    LOG_ERROR << what << path << ' ' << error << ": " << strerror(error);
}

} // namespace

// ---- Connection ----

ServiceSocket_::Connection::Connection(Fd fd, std::shared_ptr<DatagramLogLimits> logLimits)
    : mLogLimits(std::move(logLimits)),
      mFd(std::move(fd))
{
    if (mFd.valid()) {
        const int flags = fcntl(mFd.get(), F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK))
            fcntl(mFd.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

int ServiceSocket_::Connection::fd() const
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return mFd.get();
}

size_t ServiceSocket_::Connection::queued() const
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return mQueue.size();
}

bool ServiceSocket_::Connection::dropped() const
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return mDropped;
}

void ServiceSocket_::Connection::watchWritable(Event_* event)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    mWritable = event;
}

void ServiceSocket_::Connection::close(SockFdEvent& events)
{
    // Waits for a sender that is filling the buffer or writing, so that no
    // send ever uses a descriptor number that has been closed and reused;
    // senders touch the write event only under this lock too, so it can go
    // here, before the descriptor it watches.
    std::lock_guard<std::mutex> lock(mSendMutex);
    mWritable = nullptr;
    events.unassign();
    mQueue.clear();
    mQueuedBytes = 0;
    mFd.reset();
}

StatusT ServiceSocket_::Connection::send(const Filler& filler)
{
    // One send buffer per sending thread, not per connection: a thread
    // builds and writes one datagram at a time (a filler only serialises).
    thread_local std::vector<uint8_t> buffer(kBufferSize);
    std::lock_guard<std::mutex> lock(mSendMutex);
    size_t length = buffer.size();
    const StatusT status = filler(buffer.data(), length);
    if (status != STATUS_OK)
        return status;
    return writeLocked(buffer.data(), length, {});
}

StatusT ServiceSocket_::Connection::write(const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return writeLocked(data, length, {});
}

StatusT ServiceSocket_::Connection::sendWithFds(const std::vector<int>& fds, const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return writeLocked(data, length, fds);
}

StatusT ServiceSocket_::Connection::writeLocked(const void* data, size_t length, const std::vector<int>& fds)
{
    if (!mFd.valid())
        return STATUS_INVALID_OPERATION;
    if (mDropped)
        return STATUS_DISCONNECTED;
    // Behind datagrams that already wait, a new one would overtake them.
    if (!mQueue.empty())
        return queueLocked(data, length, fds);
    const StatusT status = transmitLocked(data, length, fds);
    if (status == STATUS_OK)
        return STATUS_OK;
    if (status == EAGAIN || status == EWOULDBLOCK)
        return queueLocked(data, length, fds);
    return failLocked(static_cast<int>(status));
}

StatusT ServiceSocket_::Connection::transmitLocked(const void* data, size_t length, const std::vector<int>& fds)
{
    if (!fds.empty())
        return ::sendWithFds(mFd.get(), fds, data, length, nullptr, 0, *mLogLimits);
    // send() rather than write(): a vanished peer gives EPIPE, not SIGPIPE.
    if (::send(mFd.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
        return STATUS_OK;
    return static_cast<StatusT>(errno);
}

StatusT ServiceSocket_::Connection::queueLocked(const void* data, size_t length, const std::vector<int>& fds)
{
    if (mQueue.size() >= kMaxQueuedDatagrams || mQueuedBytes + length > kMaxQueuedBytes) {
        LOG_ERROR_LIMITED << "Dropping client socket " << mFd.get() << ": it does not read its answers ("
                          << mQueue.size() << " datagrams, " << mQueuedBytes << " bytes waiting)";
        dropLocked();
        return STATUS_OVERFLOW;
    }
    Datagram datagram;
    const auto* bytes = static_cast<const uint8_t*>(data);
    datagram.data.assign(bytes, bytes + length);
    for (int fd : fds) {
        datagram.fds.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!datagram.fds.back().valid()) {
            const int error = errno;
            LOG_ERROR_LIMITED << "Failed to keep a descriptor for a waiting datagram " << error << ": "
                              << strerror(error);
            return static_cast<StatusT>(error);
        }
    }
    mQueue.push_back(std::move(datagram));
    mQueuedBytes += length;
    if (mWritable)
        mWritable->enable();
    return STATUS_OK;
}

StatusT ServiceSocket_::Connection::failLocked(int error)
{
    if (error == ENOTCONN || error == EPIPE) {
        LOG_ERROR_LIMITED << "send socket error, trigger closing client socket";
        dropLocked();
    } else if (error == EBADF) {
        LOG_ERROR_LIMITED << "Fatal error! program should exit";
        mFd.release();
    }
    LOG_ERROR_LIMITED << "Failed to write " << error << ": " << strerror(error);
    return static_cast<StatusT>(error);
}

void ServiceSocket_::Connection::dropLocked()
{
    // The dispatcher closes and reaps the client on its own thread, where the
    // descriptor's events live: after the shutdown the socket reads as
    // closed, and the client sees that it was dropped.
    mDropped = true;
    mQueue.clear();
    mQueuedBytes = 0;
    if (mFd.valid())
        shutdown(mFd.get(), SHUT_RDWR);
}

void ServiceSocket_::Connection::flush()
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    while (!mQueue.empty() && mFd.valid() && !mDropped) {
        Datagram& next = mQueue.front();
        std::vector<int> fds;
        for (const Fd& fd : next.fds)
            fds.push_back(fd.get());
        const StatusT status = transmitLocked(next.data.data(), next.data.size(), fds);
        if (status == EAGAIN || status == EWOULDBLOCK)
            return; // the peer has not made room yet; the event stays on
        if (status != STATUS_OK) {
            failLocked(static_cast<int>(status));
            break;
        }
        mQueuedBytes -= next.data.size();
        mQueue.pop_front();
    }
    if (mWritable)
        mWritable->disable();
}

// ---- Client ----

ServiceSocket_::Client::Client(ServiceSocket_& owner, Fd&& fd)
    : mOwner(&owner),
      mConnection(std::make_shared<Connection>(std::move(fd), owner.mLogLimits))
{
    const int socket = mConnection->fd();
    if (socket >= 0 && owner.mDispatcher) {
        assign(socket, owner.mDispatcher);
        readHalf().enable();
        mConnection->watchWritable(&writeHalf());
    }
}

ServiceSocket_::Client::~Client()
{
    release();
}

void ServiceSocket_::Client::release()
{
    mConnection->close(*this);
}

void ServiceSocket_::Client::onReadable()
{
    if (mConnection->dropped()) {
        disconnect();
        return;
    }
    mFds.clear();
    errno = 0;
    std::vector<uint8_t>& buffer = mOwner->mReceiveBuffer;
    size_t length = buffer.size();
    const StatusT status = recvWithFds(mConnection->fd(), mFds, buffer.data(), length, *mOwner->mLogLimits);
    if (status == STATUS_DISCONNECTED) {
        disconnect();
        return;
    }
    if (status == STATUS_OVERFLOW)
        return; // a truncated datagram, already dropped and logged
    if (status != STATUS_OK) {
        LOG_ERROR_LIMITED << "Failed to read " << status << ": " << strerror(static_cast<int>(status));
        return;
    }
    std::vector<Fd> fds;
    fds.reserve(mFds.size());
    for (int fd : mFds)
        fds.emplace_back(fd);
    onMessage(buffer.data(), length, fds);
}

void ServiceSocket_::Client::onWritable()
{
    mConnection->flush();
}

void ServiceSocket_::Client::disconnect()
{
    release();
    mOwner->queueForReaping(this);
}

// ---- ListenSocket ----

void ServiceSocket_::ListenSocket::onEvent()
{
    mOwner->reap();
}

void ServiceSocket_::ListenSocket::onReadable()
{
    mOwner->accept();
}

void ServiceSocket_::AcceptRetry::onEvent()
{
    mOwner->resumeAccepting();
}

// ---- ServiceSocket_ ----

ServiceSocket_::ServiceSocket_(const char* name, Dispatcher* dispatcher)
    : mListenSocket(this),
      mDispatcher(dispatcherOrCurrent(dispatcher))
{
    // Non-blocking: a connection that goes away between readiness and
    // accept must not hold up the dispatcher.
    Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const std::string dir = serviceRuntimeDir();
    const std::string path = dir + "/" + name;
    if (!socket.valid() || prepareRuntimeDir(dir) != STATUS_OK || !mDispatcher) {
        LOG_ERROR << "Failed to open AF_UNIX socket";
        return;
    }

    // A socket file left by an earlier run would make the bind fail.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        logErrno("Failed to unlink ", path, errno);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        logErrno("Failed to bind to ", path, errno);
        return;
    }
    // The directory already keeps strangers out; the mode says the same of
    // the socket itself.
    chmod(address.sun_path, 0660);
    if (listen(socket.get(), kListenBacklog) != 0) {
        logErrno("Failed to listen on ", path, errno);
        return;
    }
    mListenFd = socket.release();
    mListenSocket.assign(mListenFd, mDispatcher);
    mAcceptRetry = std::make_unique<AcceptRetry>(this, mDispatcher);
    LOG_INFO << "started service socket at " << path;
}

ServiceSocket_::~ServiceSocket_()
{
    stopAccepting();
    reap();
    while (!mClients.empty()) {
        Client* client = &mClients.front();
        delete client;
        // A client that did not unlink itself must not stop the loop.
        if (!mClients.empty() && &mClients.front() == client)
            mClients.pop_front();
    }
    mAcceptRetry.reset();
    mListenSocket.unassign();
    if (mListenFd >= 0)
        close(mListenFd);
}

void ServiceSocket_::startAccepting()
{
    mAccepting = true;
    if (mListenFd >= 0)
        mListenSocket.readHalf().enable();
}

void ServiceSocket_::stopAccepting()
{
    mAccepting = false;
    if (mAcceptRetry)
        mAcceptRetry->disable();
    if (mListenFd >= 0)
        mListenSocket.readHalf().disable();
}

void ServiceSocket_::pauseAccepting()
{
    mListenSocket.readHalf().disable();
    mAcceptRetry->start(kAcceptRetryMicros);
}

void ServiceSocket_::resumeAccepting()
{
    if (mAccepting && mListenFd >= 0)
        mListenSocket.readHalf().enable();
}

void ServiceSocket_::reap()
{
    std::list<Client*> queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue.swap(mReapQueue);
    }
    for (Client* client : queue)
        delete client;
}

void ServiceSocket_::queueForReaping(Client* client)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReapQueue.push_back(client);
}

bool ServiceSocket_::full() const
{
    size_t held = 0;
    for (auto client = mClients.begin(); client != mClients.end() && held < kMaxConnections; ++client)
        ++held;
    return held >= kMaxConnections;
}

void ServiceSocket_::accept()
{
    reap();
    Fd fd(::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return; // the connection went away before it was taken
        const bool outOfResources = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        // The first failure of an episode is logged; the level-triggered
        // readiness would otherwise repeat it as fast as the loop turns.
        if (!outOfResources || !mOutOfDescriptors)
            LOG_ERROR_LIMITED << "Failed to accept " << error << ": " << strerror(error);
        if (outOfResources) {
            mOutOfDescriptors = true;
            pauseAccepting();
        }
        return;
    }
    if (mOutOfDescriptors) {
        mOutOfDescriptors = false;
        LOG_INFO << "accepting connections again";
    }
    if (!isTrustedPeer(fd.get()))
        return;
    if (full()) {
        // Accepted and closed rather than left waiting: a connection left in
        // the backlog would keep the listening descriptor readable.
        LOG_ERROR_LIMITED << "Refusing a connection: the socket holds " << kMaxConnections << " already";
        return;
    }
    Client* client = createClient(*this, fd);
    if (client)
        mClients.push_back(*client);
}

} // namespace Service
