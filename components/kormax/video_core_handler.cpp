/*
 * Keeps a connection to one program's control socket and combines it with the init script's view
 * of that program. A one-second timer connects when needed and then asks for the status through
 * the requester, which sends with send; replies come in through onReadable and go back to the
 * requester to be decoded. Lost connections are torn down by the mDisconnect event, after which
 * the timer connects again. The switch's thread uses only status, enable and disable, which work
 * on the ServiceManager's entry and share just mConnected with the socket side.
 */
#include "video_core_handler.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/fd_passing.h"
#include "service_common/interface_id.h"
#include "service_common/runtime_dir.h"
#include "util/log.h"

namespace {

constexpr size_t kReceiveBuffer = 64;
constexpr size_t kSendBuffer = 256;

} // namespace

GenericServiceHandler::GenericServiceHandler(ServiceManager& manager, const char* name, Dispatcher* dispatcher)
    : mName(name && *name ? name : "zentrel"),
      mDispatcher(dispatcher),
      mSocket(this),
      mTimer(this, &GenericServiceHandler::onTimer, dispatcher),
      mDisconnect(this, &GenericServiceHandler::onDisconnect, dispatcher)
{
    // The result of this first connect can be ignored, since the timer tries again every second.
    // If registration below fails, mService stays null and status, enable and disable answer
    // STATUS_NOT_AVAILABLE, while the socket side carries on.
    mRequester.setObserver(this);
    (void)connect();
    mTimer.start(1000000);
    if (manager.addService(mName.c_str(), mName.c_str()) == STATUS_OK)
        mService = manager.getService(mName.c_str());
    else
        LOG_ERROR << "Failed to configure " << mName << " service";
}

GenericServiceHandler::~GenericServiceHandler()
{
    // The timer goes first, as its expiry could open the socket again; the socket then leaves the
    // dispatcher while its descriptor is still there.
    mTimer.disable();
    mDisconnect.disable();
    mSocket.unassign();
}

StatusT GenericServiceHandler::connect()
{
    if (mSocketFd.valid() && mSocket.readHalf().assigned())
        return STATUS_OK;
    if (!mSocketFd.valid()) {
        // Non-blocking: a program that stops reading cannot hold up the
        // thread that serves the co-processor.
        mSocketFd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!mSocketFd.valid()) {
            // Kept at once, because logging may itself change errno.
            const int error = errno;
            LOG_ERROR_LIMITED << "Failed to create socket " << error << ": " << strerror(error);
            return static_cast<StatusT>(error);
        }
        mSocket.assign(mSocketFd.get(), mDispatcher);
    }
    const std::string path = ::Service::serviceRuntimeDir() + "/" + mName + "_socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays terminated.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(mSocketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // These are ordinary while the program is down, starting or busy, and would otherwise be
        // logged on every tick.
        if (error != ECONNREFUSED && error != ENOENT && error != EAGAIN)
            LOG_ERROR_LIMITED << "Failed to connect to " << path << " " << error << ": " << strerror(error);
        // Each attempt starts with a new socket. The dispatcher must let go of the descriptor
        // before it is closed, or it would watch a number that may be reused.
        mSocket.unassign();
        mSocketFd.reset();
        return static_cast<StatusT>(error);
    }
    mSocket.readHalf().enable();
    mConnected = true;
    return STATUS_OK;
}

void GenericServiceHandler::onTimer()
{
    // A tick that has just connected goes on to ask for the status at once.
    if (!mConnected && connect() != STATUS_OK)
        return;
    (void)mRequester.getStatus();
}

StatusT GenericServiceHandler::send(::Service::CodedWriter writer)
{
    char buffer[kSendBuffer];
    size_t length = sizeof buffer;
    const StatusT status = ::Service::writeCodedDatagram(buffer, length, writer);
    if (status != STATUS_OK)
        return status;
    // Without MSG_NOSIGNAL, writing to a program that has gone would raise SIGPIPE, which by
    // default ends the process.
    if (::send(mSocketFd.get(), buffer, length, MSG_NOSIGNAL) >= 0)
        return STATUS_OK;
    const int error = errno;
    // A program slow to read its socket: this tick's request is skipped.
    if (error == EAGAIN)
        return STATUS_OK;
    // The teardown is left to the event, so the socket is not closed in the middle of a send.
    if (error == EPIPE || error == ENOTCONN)
        mDisconnect.activate();
    LOG_ERROR_LIMITED << "Failed to write " << error << ": " << strerror(error);
    return static_cast<StatusT>(error);
}

void GenericServiceHandler::onReadable()
{
    char buffer[kReceiveBuffer];
    size_t length = sizeof buffer;
    std::vector<int> fds;
    errno = 0;
    StatusT result = recvWithFds(mSocketFd.get(), fds, buffer, length, mLogLimits);
    // Received descriptors belong to this process and have no use here; closing them before the
    // returns below keeps them from piling up.
    for (int fd : fds)
        close(fd);
    if (result == STATUS_DISCONNECTED) {
        mDisconnect.activate();
        return;
    }
    if (result == EAGAIN)
        return;
    if (result != STATUS_OK) {
        LOG_ERROR_LIMITED << "Failed to read " << result << ": " << strerror(static_cast<int>(result));
        return;
    }
    // A reply starts with the interface number as a varint, and the requester reads on from where
    // that ends. An empty datagram fails at this first read.
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(buffer), static_cast<int>(length));
    uint32_t interface = 0;
    if (!in.ReadVarint32(&interface)) {
        result = STATUS_NOT_ENOUGH_SPACE;
    } else if (interface == ::Service::SERVICE_INTERFACE) {
        result = mRequester.handleResponse(in);
    } else {
        LOG_ERROR_LIMITED << "invalid interface " << interface;
        result = STATUS_INVALID_OPERATION;
    }
    if (result != STATUS_OK)
        LOG_ERROR_LIMITED << "Failed to handle response " << result;
}

// With mConnected false, the next tick connects again, and until then status reports a running
// program as changing.
void GenericServiceHandler::onDisconnect()
{
    mConnected = false;
    mSocket.unassign();
    mSocketFd.reset();
}

StatusT GenericServiceHandler::status(int& out)
{
    if (!mService)
        return STATUS_NOT_AVAILABLE;
    switch (mService->state()) {
    case ServiceManager::kStarting:
    case ServiceManager::kStopping:
        out = 2;
        break;
    case ServiceManager::kRunning:
        // Running by the init script but without a connection is 2, not 1: a program just started
        // counts as changing until a tick has reached its socket.
        out = mConnected ? 1 : 2;
        break;
    case ServiceManager::kFailed:
        out = 3;
        break;
    default:
        out = 0;
        break;
    }
    return STATUS_OK;
}

StatusT GenericServiceHandler::enable()
{
    if (!mService)
        return STATUS_NOT_AVAILABLE;
    LOG_INFO << "GenericServiceHandler::enable() " << mName;
    return mService->start();
}

StatusT GenericServiceHandler::disable()
{
    if (!mService)
        return STATUS_NOT_AVAILABLE;
    LOG_INFO << "GenericServiceHandler::disable() " << mName;
    return mService->stop();
}

// Logs changes only. mLastStatus starts at 2, so replies of 2, 2, 5, 5 give one warning, "2 -> 5".
void GenericServiceHandler::onGetStatus(uint32_t status)
{
    const int32_t value = static_cast<int32_t>(status);
    if (value != mLastStatus)
        LOG_WARNING << "status " << mLastStatus << " -> " << value << " service " << mName;
    mLastStatus = value;
}

void GenericServiceHandler::onShutDown(uint32_t result)
{
    if (result != 0)
        LOG_ERROR << "shutdown failed - service " << mName;
}

void GenericServiceHandler::onError(uint32_t code, uint32_t interface)
{
    LOG_ERROR_LIMITED << "code=" << code << " iface=" << static_cast<::Service::InterfaceId>(interface);
    LOG_ERROR_LIMITED << "no error handling written yet";
}
