/*
 * Keeps one SOCK_SEQPACKET connection to a named service's socket in the runtime directory and
 * reopens it from a periodic timer. Sends run on the callers' threads under mMutex: a writer
 * serialises the message into a buffer, which leaves as a single datagram. On the dispatcher's
 * thread, the number that starts each received datagram selects either the requester or the newest
 * handler registered for that interface. Whichever side notices a broken connection only sets
 * mDisconnectPending and activates mCloseEvent; onDisconnect then releases the descriptor, and a
 * later tick connects again. The handler tables have their own recursive mutex, held while
 * handlers run.
 */
#include "zentrel/socket_client_manager.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_passing.h"
#include "event/dispatcher.h"
#include "service_common/interface_id.h"
#include "service_common/runtime_dir.h"
#include "util/log.h"

namespace {

// One second. The same clock paces the reconnect attempts, the status requests and the tick
// handlers.
constexpr int64_t kReconnectPeriodUs = 1000000;

} // namespace

// A null or empty name falls back to "nubrix". The result of the first attempt is ignored: with
// the service away, construction still succeeds and the clock keeps trying.
SocketClientManager::SocketClientManager(const char* serviceName, Dispatcher* dispatcher)
    : mName(serviceName && *serviceName ? serviceName : "nubrix"),
      mDispatcher(dispatcher),
      mSocket(this),
      mClock(this, &SocketClientManager::onTimer, dispatcher),
      mCloseEvent(this, &SocketClientManager::onDisconnect, dispatcher)
{
    (void)connect();
    mRequester.setObserver(this);
    mClock.start(kReconnectPeriodUs);
}

// The clock is disabled first, because a tick could reconnect and assign the socket again after it
// had been unassigned.
SocketClientManager::~SocketClientManager()
{
    // Each removal waits for a callback running on the client's thread, so
    // nothing of this object is used once the members start to go.
    mClock.disable();
    mCloseEvent.disable();
    mSocket.unassign();
    mRequester.setObserver(nullptr);
}

// A descriptor alone is not enough: after the peer has gone, mFd can stay valid until onDisconnect
// runs. The answer is a snapshot and may be out of date once the lock is released.
bool SocketClientManager::connected()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFd.valid() && upLocked();
}

// Returns STATUS_OK at once when the connection is up, STATUS_NOT_READY while an old one is still
// being taken down, and otherwise the errno of the failed socket or connect call. It takes mMutex,
// which is not recursive, so callers must not hold it.
StatusT SocketClientManager::connect()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFd.valid() && upLocked())
        return STATUS_OK;
    // mSocket still belongs to the old descriptor until onDisconnect has run; assigning a new one
    // now would have it taken down by that pending event.
    if (mDisconnectPending)
        return STATUS_NOT_READY;
    if (!mFd.valid()) {
        mFd = Fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        if (!mFd.valid()) {
            const int error = errno;
            LOG_ERROR << "Failed to open socket " << error << ": " << strerror(error);
            return static_cast<StatusT>(error);
        }
        setFdFlags(mFd, O_CLOEXEC);
        mSocket.unassign();
    }
    mSocket.assign(mFd.get(), mDispatcher);

    const std::string path = Service::serviceRuntimeDir() + "/" + mName + "_socket";
    // While the peer is away the clock retries every second: the first
    // attempt, the first failure and the recovery are logged, not each retry.
    if (!mRetrying)
        LOG_INFO << "opening socket " << path << " fd is " << mFd.get();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the copy stops one byte short, so the path is always terminated.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(mFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (mRetrying)
            LOG_INFO << "connected to " << path << " again";
        mRetrying = false;
        // Reading is enabled only after connect succeeded, so receive() is not asked to read from
        // an unconnected socket.
        mSocket.readHalf().enable();
        ++mConnections;
        return STATUS_OK;
    }
    // Saved before logging, which may itself change errno.
    const int error = errno;
    // No socket file (ENOENT) or no listener behind it (ECONNREFUSED) is the normal state before
    // the service starts, so those two are logged as information and the rest as errors.
    if (error != ECONNREFUSED && error != ENOENT) {
        if (!mRetrying)
            LOG_ERROR << "Failed to connect to " << path << ' ' << error << ": " << strerror(error);
    } else if (!mRetrying) {
        LOG_INFO << "cannot connect to " << path << " yet (" << strerror(error) << "), retrying every second";
    }
    mRetrying = true;
    // The events are removed before the descriptor is closed, so the dispatcher never watches a
    // number that could be reused.
    mSocket.unassign();
    mFd.reset();
    return static_cast<StatusT>(error);
}

// Claims an interface exclusively: it fails for an empty handler or when any registration exists,
// including one made by takeInterface. No token is handed out, so such a handler is removed with
// the overload that takes only the interface.
bool SocketClientManager::registerInterface(uint32_t interface, Handler handler)
{
    if (!handler)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    std::vector<Registration>& registrations = mHandlers[interface];
    if (!registrations.empty())
        return false;
    registrations.push_back(Registration{std::move(handler), ++mLastToken});
    return true;
}

// Drops every registration of the interface, including those stacked by takeInterface, whoever
// made them.
void SocketClientManager::unregisterInterface(uint32_t interface)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    mHandlers.erase(interface);
}

// Stacks a handler on top of those already there, and dispatch uses the top one. If A and then B
// take interface 12, B gets its messages; when B's token is removed, A gets them again. The token
// is needed for that removal; 0 means that the handler was empty and nothing was registered.
uint64_t SocketClientManager::takeInterface(uint32_t interface, Handler handler)
{
    if (!handler)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    mHandlers[interface].push_back(Registration{std::move(handler), ++mLastToken});
    return mLastToken;
}

// Removes only the registration with this token, wherever it stands in the stack; 0 or an unknown
// token changes nothing. dispatch holds the same mutex while a handler runs, so a call from
// another thread returns only after that handler has finished. The caller must therefore not hold
// a lock the handler needs.
void SocketClientManager::unregisterInterface(uint32_t interface, uint64_t token)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    auto found = mHandlers.find(interface);
    if (token == 0 || found == mHandlers.end())
        return;
    std::vector<Registration>& registrations = found->second;
    for (auto at = registrations.begin(); at != registrations.end(); ++at) {
        if (at->token == token) {
            registrations.erase(at);
            break;
        }
    }
    if (registrations.empty())
        mHandlers.erase(found);
}

void SocketClientManager::registerTickHandler(uint32_t interface, std::function<void()> handler)
{
    if (!handler)
        return;
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    // emplace keeps an existing entry, so a second tick handler for the same interface is silently
    // ignored until the first is unregistered.
    mTickHandlers.emplace(interface, std::move(handler));
}

void SocketClientManager::unregisterTickHandler(uint32_t interface)
{
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    mTickHandlers.erase(interface);
}

// The buffer is allocated and cleared before the lock is taken, which keeps that work out of the
// time other senders wait.
StatusT SocketClientManager::send(Writer writer)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kSendBufferSize]());
    std::lock_guard<std::mutex> lock(mMutex);
    return sendLocked(writer, buffer.get(), kSendBufferSize, nullptr);
}

// For messages whose size the caller knows, mainly those beyond kSendBufferSize; a writer that
// produces more than size bytes gets STATUS_OVERFLOW.
StatusT SocketClientManager::sendBuffer(Writer writer, unsigned size)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]());
    std::lock_guard<std::mutex> lock(mMutex);
    return sendLocked(writer, buffer.get(), size, nullptr);
}

StatusT SocketClientManager::sendMsgData(Writer writer, const std::vector<int>& fds)
{
    uint8_t buffer[kSendBufferSize] = {};
    std::lock_guard<std::mutex> lock(mMutex);
    return sendLocked(writer, buffer, sizeof buffer, &fds);
}

// Expects mMutex to be held. The writer runs under that lock, so it must not call connected() or
// another send of this object, which would deadlock. An error from the writer is returned
// unchanged, with nothing sent and the connection left as it was.
StatusT SocketClientManager::sendLocked(const Writer& writer, uint8_t* buffer, size_t size, const std::vector<int>* fds)
{
    if (!mFd.valid())
        return STATUS_INVALID_OPERATION;
    size_t length = 0;
    {
        // The streams end with this block, so the message is complete in the buffer before it is
        // sent.
        google::protobuf::io::ArrayOutputStream array(buffer, static_cast<int>(size));
        google::protobuf::io::CodedOutputStream out(&array);
        const StatusT status = writer(out);
        if (status != STATUS_OK)
            return status;
        // A message larger than the buffer leaves the stream in error.
        if (out.HadError())
            return STATUS_OVERFLOW;
        length = static_cast<size_t>(out.ByteCount());
    }
    const int fd = mFd.get();
    if (fds) {
        const StatusT status = sendWithFds(fd, *fds, buffer, length, nullptr, 0, mLogLimits);
        if (status == STATUS_OK)
            return STATUS_OK;
        failSend(static_cast<int>(status), Path::SendMsg, fd);
        return status;
    }
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process. A datagram is sent whole or not at all, so no partial write needs handling.
    if (::send(fd, buffer, length, MSG_NOSIGNAL) >= 0)
        return STATUS_OK;
    const int error = errno;
    failSend(error, Path::Write, fd);
    return static_cast<StatusT>(error);
}

// Expects mMutex to be held. Only ENOTCONN, EPIPE and EBADF give up the connection; after any
// other error it stays in use. Giving it up empties mFd, so later sends return
// STATUS_INVALID_OPERATION, while mClosing keeps the number open until its events have been
// removed.
void SocketClientManager::failSend(int error, Path path, int fd)
{
    if (error == ENOTCONN || error == EPIPE || error == EBADF) {
        if (error == EBADF)
            LOG_ERROR_LIMITED_BY(mFatalLogLimit) << "Fatal error! program should exit";
        else
            LOG_ERROR_LIMITED_BY(mClosingLogLimit)
                << (path == Path::SendMsg ? "sendmsg" : "send") << " socket error, trigger closing socket";
        // A descriptor that is no longer open is forgotten, never closed:
        // its number may already belong to someone else.
        if (error == EBADF)
            (void)mFd.release();
        else
            mClosing = std::move(mFd);
        // The events come down in onDisconnect, on the client's thread. Taken
        // down here, with the send lock held, the removal would wait for a
        // receive handler in progress, and the handler may be waiting for
        // that lock to send its answer.
        mDisconnectPending = true;
        // Until onDisconnect has run, the pending flag makes receive() return at once and
        // connect() refuse.
        mCloseEvent.activate();
    }
    if (path == Path::SendMsg)
        LOG_ERROR_LIMITED_BY(mSendMsgFailLogLimit)
            << "sendMsgData: Failed to send " << error << ": " << strerror(error) << " socket fd " << fd;
    else
        LOG_ERROR_LIMITED_BY(mWriteFailLogLimit) << "Failed to write " << error << ": " << strerror(error);
}

// Handles one datagram per call. Descriptors that no handler has taken are closed when fds goes
// out of scope, on the error returns as well.
void SocketClientManager::receive()
{
    if (mDisconnectPending.load())
        return;
    std::vector<int> raw;
    size_t length = mReceiveBuffer.size();
    const StatusT status = recvWithFds(mSocket.fd(), raw, mReceiveBuffer.data(), length, mLogLimits);
    // Every descriptor that came along is owned from here on.
    std::vector<Fd> fds;
    // Reserved up front so that no reallocation can fail while some of the raw numbers still have
    // no owner.
    fds.reserve(raw.size());
    for (int fd : raw)
        fds.emplace_back(fd);
    if (status == STATUS_DISCONNECTED) {
        LOG_INFO << "---->socket disconnected\n";
        // mFd is left alone because mMutex is not held here; onDisconnect closes it.
        mDisconnectPending = true;
        mCloseEvent.activate();
        return;
    }
    if (status == STATUS_OVERFLOW)
        return; // dropped and logged by recvWithFds
    if (status != STATUS_OK) {
        const int error = errno;
        LOG_ERROR_LIMITED_BY(mReadFailLogLimit) << "Failed to read " << error << ": " << strerror(error);
        return;
    }
    dispatch(mReceiveBuffer.data(), length, fds);
}

// The interface number is a varint, so 12 is the single byte 0x0C, and the handler goes on reading
// in right behind it. An empty datagram already fails at this first read. A handler moves the
// descriptors it keeps out of fds; the rest remain the caller's to close.
void SocketClientManager::dispatch(const uint8_t* data, size_t length, std::vector<Fd>& fds)
{
    google::protobuf::io::CodedInputStream in(data, static_cast<int>(length));
    uint32_t interface = 0;
    if (!in.ReadVarint32(&interface)) {
        LOG_ERROR_LIMITED_BY(mUnparsedLogLimit) << "Failed to parse interface from " << length << "received bytes";
        return;
    }
    StatusT result = STATUS_OK;
    if (interface == Service::SERVICE_INTERFACE) {
        result = mRequester.handleResponse(in);
    } else {
        // Held during the handler's call, so unregistering from another thread waits for it. The
        // mutex is recursive, so the handler itself may register and unregister.
        std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
        auto found = mHandlers.find(interface);
        if (found == mHandlers.end() || found->second.empty()) {
            LOG_INFO_LIMITED_BY(mNoHandlerLogLimit)
                << "No messages handler for interface: " << static_cast<Service::InterfaceId>(interface);
            result = STATUS_FAILED;
        } else {
            // A copy, so that a handler that unregisters itself keeps running.
            const Handler handler = found->second.back().handler;
            handler(in, fds);
        }
    }
    if (result != STATUS_OK)
        LOG_ERROR_LIMITED_BY(mHandleFailLogLimit)
            << "Failed to handle response for iface " << interface << ": " << result;
}

void SocketClientManager::onTimer()
{
    bool up;
    {
        // The lock covers only this check and is released before connect(), which takes it again.
        std::lock_guard<std::mutex> lock(mMutex);
        up = mFd.valid() && upLocked();
    }
    // While the service is away the tick ends here: no status request is made and no tick handler
    // runs.
    if (!up && connect() != STATUS_OK)
        return;
    (void)mRequester.getStatus();
    std::lock_guard<std::recursive_mutex> lock(mHandlersMutex);
    // Copies, so that a tick handler may unregister itself.
    const auto handlers = mTickHandlers;
    // The loop runs over the copy, so a handler that another one unregisters during this round is
    // still called once more.
    for (const auto& entry : handlers)
        entry.second();
}

// Finishes a disconnect from either side: after a failed receive the descriptor is still in mFd,
// after a failed send it is in mClosing. Events are removed before either is closed, and the flag
// is cleared last, which lets the next tick connect again.
void SocketClientManager::onDisconnect()
{
    std::lock_guard<std::mutex> lock(mMutex);
    LOG_INFO << "close socket\n";
    mSocket.unassign();
    mFd.reset();
    mClosing.reset();
    mDisconnectPending = false;
}

void SocketClientManager::onGetStatus(uint32_t status)
{
    // Status answers arrive about every second, so only a change is logged.
    if (status != mLastStatus)
        LOG_WARNING << "status " << mLastStatus << " -> " << status << " service " << mName;
    mLastStatus = status;
}

void SocketClientManager::onShutDown(uint32_t status)
{
    if (status != 0)
        LOG_ERROR << "shutdown failed - service " << mName;
}

// Errors reported by the service are only logged; the connection and the registrations stay as
// they are.
void SocketClientManager::onError(uint32_t reason, uint32_t interface)
{
    LOG_ERROR_LIMITED_BY(mErrorLogLimit) << "code=" << reason
                                         << " iface=" << static_cast<Service::InterfaceId>(interface);
    LOG_ERROR_LIMITED_BY(mNoErrorHandlingLogLimit) << "no error handling written yet";
}
