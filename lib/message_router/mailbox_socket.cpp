#include "message_router/mailbox_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/fd_passing.h"
#include "message_router/mailbox_socket_protocol.h"
#include "util/log.h"

namespace Protocol = MailboxSocketProtocol;

namespace {

// The simulator answers at once; a much longer silence means it is stuck,
// and a program must not hang on it for ever.
constexpr time_t kAnswerTimeoutSeconds = 10;

} // namespace

std::unique_ptr<MailboxSocket> MailboxSocket::connect(const char* path, int& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return nullptr;
    }
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);

    Fd channel(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!channel || ::connect(channel.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return nullptr;
    }
    // The smallest send buffer, so that one parked wait note makes the
    // channel unwritable.
    const int smallest = 1;
    setsockopt(channel.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errno;
        return nullptr;
    }
    Fd requests(pair[0]);
    Fd theirs(pair[1]);
    const timeval timeout{kAnswerTimeoutSeconds, 0};
    setsockopt(requests.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const Protocol::Hello hello{Protocol::HELLO_MAGIC, Protocol::VERSION};
    const StatusT status = sendWithFds(channel.get(), {theirs.get()}, &hello, sizeof hello, nullptr, 0);
    if (status != STATUS_OK) {
        error = static_cast<int>(status);
        return nullptr;
    }
    return std::make_unique<MailboxSocket>(std::move(channel), std::move(requests));
}

MailboxSocket::MailboxSocket(Fd channel, Fd requests) : mChannel(std::move(channel)), mRequests(std::move(requests)) {}

int MailboxSocket::request(unsigned long request, IpiMessage& record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (request == IPI_REQUEST_RECEIVE)
        return receive(record);
    if (request == IPI_REQUEST_SEND || request == IPI_REQUEST_QUERY)
        return exchange(request, record);
    errno = ENOTTY;
    return -1;
}

int MailboxSocket::receive(IpiMessage& record)
{
    // Like the driver, fail at once when nothing waits (and stay quiet).
    pollfd ready{mChannel.get(), POLLIN, 0};
    if (mChannelClosed || ::poll(&ready, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
    }
    std::vector<int> fds;
    size_t length = sizeof record;
    const StatusT status = recvWithFds(mChannel.get(), fds, &record, length);
    if (status == STATUS_DISCONNECTED) {
        channelClosed();
        errno = ENOTCONN;
        return -1;
    }
    if (status != STATUS_OK) {
        errno = static_cast<int>(status);
        return -1;
    }
    // The descriptor that travelled is the record's; the number the
    // simulator wrote means nothing here.
    for (size_t i = 1; i < fds.size(); ++i)
        ::close(fds[i]);
    if (length != sizeof record) {
        if (!fds.empty())
            ::close(fds[0]);
        LOG_ERROR << "Mailbox socket: dropped a record of " << length << " bytes";
        errno = EPROTO;
        return -1;
    }
    record.fd = fds.empty() ? -1 : fds[0];
    return 0;
}

int MailboxSocket::exchange(unsigned long request, IpiMessage& record)
{
    if (!mRequests) {
        errno = ENOTCONN;
        return -1;
    }
    const Protocol::Request out{static_cast<uint32_t>(request), record};
    std::vector<int> fds;
    if (request == IPI_REQUEST_QUERY)
        fds.push_back(record.fd);
    StatusT status = sendWithFds(mRequests.get(), fds, &out, sizeof out, nullptr, 0);
    if (status != STATUS_OK) {
        errno = static_cast<int>(status);
        return -1;
    }

    Protocol::Answer answer{};
    size_t length = sizeof answer;
    fds.clear();
    status = recvWithFds(mRequests.get(), fds, &answer, length);
    for (int fd : fds)
        ::close(fd);
    if (status != STATUS_OK || length != sizeof answer) {
        // Without its answer the exchange is out of step for good.
        requestsBroken(status == STATUS_DISCONNECTED ? "the simulator closed it"
                       : status == EAGAIN           ? "no answer in time"
                                                    : "malformed answer");
        errno = status == EAGAIN ? ETIMEDOUT : ENOTCONN;
        return -1;
    }
    if (answer.result != 0) {
        if (answer.result == EAGAIN)
            parkWaitNote();
        errno = answer.result;
        return -1;
    }
    if (request == IPI_REQUEST_QUERY)
        memcpy(record.words, answer.record.words, sizeof record.words);
    return 0;
}

void MailboxSocket::parkWaitNote()
{
    static const auto note = [] {
        std::vector<unsigned char> bytes(Protocol::WAIT_NOTE_BYTES, 0);
        memcpy(bytes.data(), &Protocol::WAIT_NOTE_MAGIC, sizeof Protocol::WAIT_NOTE_MAGIC);
        return bytes;
    }();
    // Fails harmlessly when a note is already parked (the channel is full).
    (void)::send(mChannel.get(), note.data(), note.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void MailboxSocket::channelClosed()
{
    LOG_ERROR << "Mailbox socket: the co-processor simulator closed the channel";
    // Keep the descriptor number that the event loop watches, but behind it a
    // descriptor that never becomes readable: a closed socket would report
    // readiness for ever.
    Fd quiet(eventfd(0, EFD_CLOEXEC));
    if (quiet)
        dup3(quiet.get(), mChannel.get(), O_CLOEXEC);
    mChannelClosed = true;
}

void MailboxSocket::requestsBroken(const char* reason)
{
    LOG_ERROR << "Mailbox socket: request exchange broken: " << reason;
    mRequests.reset();
}
