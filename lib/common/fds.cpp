// The source file keeps the short name "fds": its path is the prefix of the
// log lines below, which operators grep for.
#include "common/fd_passing.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "util/log.h"

namespace {

// The kernel refuses more descriptors than this in one message (SCM_MAX_FD).
constexpr size_t kMaxSendFds = 253;
// Room for one SCM_RIGHTS message of up to 128 descriptors.
constexpr size_t kReceiveControlBytes = 528;
static_assert(CMSG_SPACE(128 * sizeof(int)) == kReceiveControlBytes);

// Closes every descriptor of every SCM_RIGHTS message of a received header.
void closeReceivedFds(msghdr& message)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(control);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

} // namespace

StatusT sendWithFds(int socket, const std::vector<int>& fds, const void* data, size_t length, const sockaddr* address,
                    socklen_t addressLength, DatagramLogLimits& limits)
{
    // Sized for the kernel's limit so the send path never allocates; a longer
    // list fails the way the kernel would fail it.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxSendFds * sizeof(int))];
    ssize_t result = -1;
    int error = EINVAL;
    if (fds.size() <= kMaxSendFds) {
        iovec vector{const_cast<void*>(data), length};
        msghdr message{};
        message.msg_name = const_cast<sockaddr*>(address);
        message.msg_namelen = addressLength;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        memset(control, 0, message.msg_controllen);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        if (!fds.empty())
            memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
        // A peer that has gone is reported as EPIPE, never as SIGPIPE.
        result = sendmsg(socket, &message, MSG_NOSIGNAL);
        error = errno;
    }
    if (result >= 0)
        return STATUS_OK;
    LOG_ERROR_LIMITED_BY(limits.send) << "sendmsg " << result << " errno " << error << ' ' << strerror(error);
    return static_cast<StatusT>(error);
}

StatusT recvWithFds(int socket, std::vector<int>& fds, void* data, size_t& length, DatagramLogLimits& limits)
{
    alignas(cmsghdr) unsigned char control[kReceiveControlBytes];
    iovec vector{data, length};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const ssize_t result = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (result < 0) {
        const int error = errno;
        LOG_ERROR_LIMITED_BY(limits.receive) << "recvmsg " << result << " errno " << error << ' ' << strerror(error);
        return static_cast<StatusT>(error);
    }
    if (result == 0) {
        // An empty datagram cannot be told from the peer's close; descriptors
        // that came with it must not stay open unowned.
        closeReceivedFds(message);
        length = 0;
        return STATUS_DISCONNECTED;
    }
    // A cut datagram or a cut descriptor list is not what the peer sent:
    // handing it on would act on a partial request and could leak or lose
    // descriptors, so the whole datagram is dropped.
    if (const int truncated = message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        closeReceivedFds(message);
        // Log streams print the 0x of hexadecimal numbers themselves.
        LOG_ERROR_LIMITED_BY(limits.truncated)
            << "recvmsg dropped a truncated datagram of " << result << " bytes, flags " << std::hex << truncated;
        length = 0;
        return STATUS_OVERFLOW;
    }
    length = static_cast<size_t>(result);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        closeReceivedFds(message);
        return STATUS_OK;
    }
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    fds.resize(count);
    memcpy(fds.data(), CMSG_DATA(header), count * sizeof(int));
    return STATUS_OK;
}
