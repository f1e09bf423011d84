/*
 * Chooses the transport once, by the file type of the path; fd() and request() then use the socket
 * if one connected, else the driver's descriptor.
 */
#include "message_router/mailbox_device.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "message_router/mailbox_socket.h"

MailboxDevice::MailboxDevice() = default;
MailboxDevice::~MailboxDevice() = default;

void MailboxDevice::open(const char* path)
{
    struct stat status { };
    if (::stat(path, &status) == 0 && S_ISSOCK(status.st_mode)) {
        int error = 0;
        mSocket = MailboxSocket::connect(path, error);
        if (!mSocket)
            logOpenFailure(path, error);
        // Returns after a failed connect too, so a socket path is never opened as a device and
        // fd() stays -1.
        return;
    }
    mFd = Fd::open(path, O_RDWR | O_CLOEXEC);
}

int MailboxDevice::fd() const
{
    return mSocket ? mSocket->fd() : mFd.get();
}

int MailboxDevice::request(unsigned long request, IpiMessage& record)
{
    if (mSocket)
        return mSocket->request(request, record);
    return ::ioctl(mFd.get(), request, &record);
}
