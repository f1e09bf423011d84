#include "message_router/mailbox_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/fd_passing.h"
#include "util/log.h"

namespace Protocol = MailboxSocketProtocol;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is readable; false when the time ran out first.
bool readableWithin(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        const int result = ::poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
        if (result > 0)
            return true;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

void closeAll(const std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
}

// The descriptors that came with one datagram, as many as the receive's
// control buffer holds: kept on the stack, since a receive happens for every
// message and every query.
struct Received {
    static constexpr size_t kMax = 4;
    int fds[kMax];
    size_t count = 0;

    // Closes those from index first on.
    void closeFrom(size_t first)
    {
        for (size_t i = first; i < count; ++i)
            ::close(fds[i]);
        count = first < count ? first : count;
    }
};

// One datagram into data and the descriptors that came with it: its length
// (0 when the peer closed), or -1 with errno set. cut is set when the
// datagram or its descriptor list did not fit.
ssize_t receiveDatagram(int socket, void* data, size_t size, int flags, Received& received, bool& cut)
{
    iovec vector{data, size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(Received::kMax * sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    if (length < 0)
        return length;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (received.count < Received::kMax)
                received.fds[received.count++] = fd;
            else
                ::close(fd);
        }
    }
    cut = message.msg_flags & (MSG_TRUNC | MSG_CTRUNC);
    return length;
}

// How long a blocking receive on the socket may wait before it fails with
// EAGAIN; false when it cannot be set.
bool setReceiveTimeout(int socket, std::chrono::microseconds timeout)
{
    const timeval value{static_cast<time_t>(timeout.count() / 1000000),
                        static_cast<suseconds_t>(timeout.count() % 1000000)};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

// The control page from the welcome: a memfd that cannot shrink under the
// mapping (which would kill the program with SIGBUS on its next send).
MMapAligned mapControlPage(int fd)
{
    struct stat status { };
    const int seals = fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(Protocol::ControlPage)) || seals < 0
        || !(seals & F_SEAL_SHRINK))
        return MMapAligned();
    return MMapAligned(fd, 0, sizeof(Protocol::ControlPage), PROT_READ | PROT_WRITE, MAP_SHARED);
}

uint32_t load(const uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

// Counts a verdict down by one; false when it was already used up.
bool takeOne(uint32_t& word)
{
    uint32_t left = load(word);
    while (left > 0) {
        if (__atomic_compare_exchange_n(&word, &left, left - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}

} // namespace

std::unique_ptr<MailboxSocket> MailboxSocket::connect(const char* path, int& error,
                                                      std::chrono::milliseconds answerTimeout)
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
    // The send buffer is the mailbox's FIFO.
    const int fifo = Protocol::SEND_BUFFER_BYTES;
    setsockopt(channel.get(), SOL_SOCKET, SO_SNDBUF, &fifo, sizeof fifo);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errno;
        return nullptr;
    }
    Fd requests(pair[0]);
    Fd theirs(pair[1]);

    // The greeting is made once per connection: its lines need no sharing.
    DatagramLogLimits greetingLimits;
    const Protocol::Hello hello{Protocol::HELLO_MAGIC, Protocol::VERSION};
    const StatusT status = sendWithFds(channel.get(), {theirs.get()}, &hello, sizeof hello, nullptr, 0, greetingLimits);
    if (status != STATUS_OK) {
        error = static_cast<int>(status);
        return nullptr;
    }
    theirs.reset();

    if (!readableWithin(channel.get(), Clock::now() + answerTimeout)) {
        error = ETIMEDOUT;
        return nullptr;
    }
    Protocol::Welcome welcome{};
    size_t length = sizeof welcome;
    std::vector<int> fds;
    const StatusT received = recvWithFds(channel.get(), fds, &welcome, length, greetingLimits);
    MMapAligned control;
    if (received == STATUS_OK && length == sizeof welcome && welcome.magic == Protocol::WELCOME_MAGIC
        && welcome.version == Protocol::VERSION && fds.size() == 1)
        control = mapControlPage(fds[0]);
    closeAll(fds);
    if (!control.valid()) {
        LOG_ERROR << "Mailbox socket: no valid welcome from the co-processor simulator at " << path;
        error = received == STATUS_DISCONNECTED ? ECONNRESET : EPROTO;
        return nullptr;
    }
    return std::make_unique<MailboxSocket>(std::move(channel), std::move(requests), std::move(control), answerTimeout);
}

MailboxSocket::MailboxSocket(Fd channel, Fd requests, MMapAligned control, std::chrono::milliseconds answerTimeout)
    : mChannel(std::move(channel)),
      mRequests(std::move(requests)),
      mControl(std::move(control)),
      mPage(static_cast<Protocol::ControlPage*>(mControl.payload())),
      mAnswerTimeout(answerTimeout)
{
    // A query's answer is awaited in the receive itself, bounded by the
    // socket's timeout: one call where a poll and a receive were two.
    mAnswerTimed = mRequests && setReceiveTimeout(mRequests.get(), mAnswerTimeout);
}

int MailboxSocket::request(unsigned long request, IpiMessage& record)
{
    if (request == IPI_REQUEST_RECEIVE)
        return receive(record);
    if (request == IPI_REQUEST_SEND)
        return send(record);
    if (request == IPI_REQUEST_QUERY)
        return query(record);
    errno = ENOTTY;
    return -1;
}

int MailboxSocket::receive(IpiMessage& record)
{
    if (mChannelClosed.load(std::memory_order_relaxed)) {
        errno = EAGAIN;
        return -1;
    }
    // Like the driver, fail at once when nothing waits (and stay quiet).
    Received received;
    bool cut = false;
    const ssize_t length = receiveDatagram(mChannel.get(), &record, sizeof record, MSG_DONTWAIT, received, cut);
    if (length < 0)
        return -1;
    if (length == 0) {
        received.closeFrom(0);
        channelClosed();
        errno = ENOTCONN;
        return -1;
    }
    if (static_cast<size_t>(length) != sizeof record || cut) {
        received.closeFrom(0);
        LOG_ERROR_LIMITED << "Mailbox socket: dropped a record of " << length << " bytes";
        errno = EPROTO;
        return -1;
    }
    // The descriptor that travelled is the record's; the number the
    // simulator wrote means nothing here.
    record.fd = received.count ? received.fds[0] : -1;
    received.closeFrom(1);
    return 0;
}

int MailboxSocket::verdict()
{
    if (!mPage)
        return 0; // no control page: nothing is refused
    Protocol::ControlPage& page = *mPage;
    if (load(page.hold) || takeOne(page.refuse)) {
        __atomic_add_fetch(&page.refused, 1, __ATOMIC_ACQ_REL);
        return EAGAIN;
    }
    if (takeOne(page.fail)) {
        __atomic_add_fetch(&page.failed, 1, __ATOMIC_ACQ_REL);
        const int error = static_cast<int>(load(page.error));
        return error > 0 && error != EAGAIN ? error : EIO;
    }
    return 0;
}

int MailboxSocket::send(const IpiMessage& record)
{
    if (mChannelClosed.load(std::memory_order_relaxed)) {
        errno = ENOTCONN;
        return -1;
    }
    if (const int error = verdict()) {
        if (error == EAGAIN)
            parkWaitNote();
        errno = error;
        return -1;
    }
    const ssize_t sent = ::send(mChannel.get(), &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(sizeof record))
        return 0;
    if (sent >= 0)
        errno = EPROTO;
    return -1;
}

void MailboxSocket::parkWaitNote()
{
    static const auto note = [] {
        std::vector<unsigned char> bytes(Protocol::WAIT_NOTE_BYTES, 0);
        memcpy(bytes.data(), &Protocol::WAIT_NOTE_MAGIC, sizeof Protocol::WAIT_NOTE_MAGIC);
        return bytes;
    }();
    // Fails harmlessly when the FIFO is already full (then it is unwritable
    // anyway).
    (void)::send(mChannel.get(), note.data(), note.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int MailboxSocket::query(IpiMessage& record)
{
    std::lock_guard<std::mutex> lock(mQueryMutex);
    if (!mRequests) {
        errno = ENOTCONN;
        return -1;
    }
    if (mAnswerWaitCut)
        mAnswerWaitCut = !setReceiveTimeout(mRequests.get(), mAnswerTimeout);
    const Protocol::Request out{static_cast<uint32_t>(IPI_REQUEST_QUERY), ++mSequence, record};
    StatusT status = sendWithFds(mRequests.get(), {record.fd}, &out, sizeof out, nullptr, 0, mLogLimits);
    if (status != STATUS_OK) {
        errno = static_cast<int>(status);
        return -1;
    }

    const auto deadline = Clock::now() + mAnswerTimeout;
    // The socket's timeout is the whole answer time for the first receive;
    // after a signal or an answer that was not this query's it is cut to
    // what is left, and set back by the next query.
    bool whole = mAnswerTimed;
    for (;;) {
        if (!whole && !cutAnswerWait(deadline)) {
            // The answer may still come; it is recognised as late by its
            // sequence and dropped, so the exchange stays usable.
            LOG_ERROR_LIMITED << "Mailbox socket: no answer to a query in time";
            errno = ETIMEDOUT;
            return -1;
        }
        whole = false;
        Protocol::Answer answer{};
        Received received;
        bool cut = false;
        const ssize_t length = receiveDatagram(mRequests.get(), &answer, sizeof answer, 0, received, cut);
        received.closeFrom(0);
        if (length < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && !mAnswerTimed)))
            continue;
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            LOG_ERROR_LIMITED << "Mailbox socket: no answer to a query in time";
            errno = ETIMEDOUT;
            return -1;
        }
        if (length == 0) {
            LOG_ERROR << "Mailbox socket: the co-processor simulator closed the request socket";
            mRequests.reset();
            errno = ENOTCONN;
            return -1;
        }
        if (length < 0 || cut || static_cast<size_t>(length) != sizeof answer) {
            LOG_ERROR_LIMITED << "Mailbox socket: dropped a malformed answer of " << (length < 0 ? 0 : length)
                              << " bytes";
            continue;
        }
        if (answer.sequence != out.sequence)
            continue; // the answer to a query given up on
        if (answer.result != 0) {
            errno = answer.result;
            return -1;
        }
        memcpy(record.words, answer.record.words, sizeof record.words);
        return 0;
    }
}

bool MailboxSocket::cutAnswerWait(Clock::time_point deadline)
{
    if (!mAnswerTimed)
        return readableWithin(mRequests.get(), deadline);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    mAnswerWaitCut = true;
    return setReceiveTimeout(mRequests.get(), left);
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
