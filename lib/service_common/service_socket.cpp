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

int ServiceSocket_::Connection::fd() const
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return mFd.get();
}

void ServiceSocket_::Connection::close()
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    mFd.reset();
}

StatusT ServiceSocket_::Connection::send(const Filler& filler)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    size_t length = mSendBuffer.size();
    const StatusT status = filler(mSendBuffer.data(), length);
    if (status != STATUS_OK)
        return status;
    return writeLocked(mSendBuffer.data(), length);
}

StatusT ServiceSocket_::Connection::write(const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    return writeLocked(data, length);
}

StatusT ServiceSocket_::Connection::sendWithFds(const std::vector<int>& fds, const void* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (!mFd.valid())
        return STATUS_INVALID_OPERATION;
    return ::sendWithFds(mFd.get(), fds, data, length, nullptr, 0);
}

StatusT ServiceSocket_::Connection::writeLocked(const void* data, size_t length)
{
    if (!mFd.valid())
        return STATUS_INVALID_OPERATION;
    // send() rather than write(): a vanished peer gives EPIPE, not SIGPIPE.
    if (::send(mFd.get(), data, length, MSG_NOSIGNAL) >= 0)
        return STATUS_OK;
    const int error = errno;
    if (error == ENOTCONN || error == EPIPE) {
        LOG_ERROR << "send socket error, trigger closing client socket\n";
        // The peer is gone, so the socket reads end-of-file; the dispatcher
        // sees that and closes and reaps the client on its own thread, where
        // the descriptor's events live. Shutting down makes sure of it.
        shutdown(mFd.get(), SHUT_RDWR);
    } else if (error == EBADF) {
        LOG_ERROR << "Fatal error! program should exit";
        mFd.release();
    }
    LOG_ERROR << "Failed to write " << error << ": " << strerror(error);
    return static_cast<StatusT>(error);
}

// ---- Client ----

ServiceSocket_::Client::Client(ServiceSocket_& owner, Fd&& fd)
    : mOwner(&owner), mConnection(std::make_shared<Connection>(std::move(fd)))
{
    const int socket = mConnection->fd();
    if (socket >= 0 && owner.mDispatcher) {
        assign(socket, owner.mDispatcher);
        readHalf().enable();
    }
}

ServiceSocket_::Client::~Client()
{
    unassign();
    mConnection->close();
}

void ServiceSocket_::Client::onReadable()
{
    mFds.clear();
    errno = 0;
    size_t length = mReceiveBuffer.size();
    const StatusT status = recvWithFds(mConnection->fd(), mFds, mReceiveBuffer.data(), length);
    if (status == STATUS_DISCONNECTED) {
        disconnect();
        return;
    }
    if (status == STATUS_OVERFLOW)
        return; // a truncated datagram, already dropped and logged
    if (status != STATUS_OK) {
        LOG_ERROR << "Failed to read " << status << ": " << strerror(static_cast<int>(status));
        return;
    }
    std::vector<Fd> fds;
    fds.reserve(mFds.size());
    for (int fd : mFds)
        fds.emplace_back(fd);
    onMessage(mReceiveBuffer.data(), length, fds);
}

void ServiceSocket_::Client::disconnect()
{
    unassign();
    mConnection->close();
    mOwner->queueForReaping(this);
}

// ---- ListenSocket ----

void ServiceSocket_::ListenSocket::onEvent() { mOwner->reap(); }

void ServiceSocket_::ListenSocket::onReadable() { mOwner->accept(); }

// ---- ServiceSocket_ ----

ServiceSocket_::ServiceSocket_(const char* name, Dispatcher* dispatcher)
    : mListenSocket(this), mDispatcher(dispatcherOrCurrent(dispatcher))
{
    Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    const std::string dir = serviceRuntimeDir();
    const std::string path = dir + "/" + name;
    if (!socket.valid() || prepareRuntimeDir(dir) != STATUS_OK || !mDispatcher) {
        LOG_ERROR << "Failed to open AF_UNIX socket";
        return;
    }
    setFdFlags(socket, O_CLOEXEC);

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
    mListenSocket.unassign();
    if (mListenFd >= 0)
        close(mListenFd);
}

void ServiceSocket_::startAccepting()
{
    if (mListenFd >= 0)
        mListenSocket.readHalf().enable();
}

void ServiceSocket_::stopAccepting()
{
    if (mListenFd >= 0)
        mListenSocket.readHalf().disable();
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

void ServiceSocket_::accept()
{
    reap();
    Fd fd(::accept(mListenFd, nullptr, nullptr));
    if (!fd.valid()) {
        const int error = errno;
        LOG_ERROR << "Failed to accept " << error << ": " << strerror(error);
        return;
    }
    if (!isTrustedPeer(fd.get()))
        return;
    Client* client = createClient(*this, fd);
    if (client)
        mClients.push_back(*client);
}

} // namespace Service
