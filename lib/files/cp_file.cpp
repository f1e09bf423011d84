/*
 * Runs a file copy as a chain of callbacks: start() opens both ends, onOpen() asks for a buffer,
 * fillBuffer() loads and sends it, onAck() closes the remote file and onClose() reports. mState
 * carries the outcome from step to step. mReported marks the copy as over, so that a buffer or
 * close arriving late neither restarts work nor reports again.
 */
#include "files/cp_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "message_router/peer_buffer.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "util/os/mmap.h"

namespace Files {

CpFile::CpFile(MessageHandling& handling)
    : mHandling(handling),
      mAlive(std::make_shared<CpFile*>(this))
{ }

CpFile::~CpFile() = default;

StatusT CpFile::start(const std::string& source, const std::string& destination, const Rights& rights)
{
    if (!mObserver)
        return STATUS_NOT_READY;
    if (mStarted || mState != STATUS_OK)
        return STATUS_INVALID_OPERATION;
    mStarted = true;
    mSource = source;

    // Not blocking: a FIFO named as the source must not stall the thread
    // that serves every co-processor message.
    mSourceFd = openWithRights(rights, source, O_RDONLY | O_NONBLOCK);
    struct stat status { };
    if (mSourceFd.valid() && (fstat(mSourceFd.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        mSourceFd.reset();
        // Something like a directory opens and passes fstat() without setting errno, so the shared
        // failure path below needs a reason to log. It is set after the reset, since closing may
        // change errno.
        errno = EINVAL;
    }
    if (!mSourceFd.valid()) {
        // A peer names the source: its failures are limited like its other
        // requests' lines.
        const int error = errno;
        LOG_ERROR_LIMITED << "Failed to open " << printableText(source) << ": " << strerror(error);
        mState = STATUS_NOT_FOUND;
        report(mState);
        return mState;
    }
    // The size is fixed here: bytes appended to the source later are not copied.
    mSize = static_cast<uint64_t>(status.st_size);

    mRemote = mHandling.open(destination);
    if (mRemote.bound()) {
        mRemote.setObserver(this);
    } else {
        mSourceFd.reset();
        mState = STATUS_FAILED;
        report(mState);
    }
    return mState;
}

void CpFile::onOpen()
{
    // A zero handle counts as a refused open, the same as an unbound file.
    if (!mRemote.bound() || mRemote.handle() == 0) {
        fail(STATUS_FAILED);
        return;
    }
    std::weak_ptr<CpFile*> alive = mAlive;
    const StatusT status = mHandling.requestBuffer(mSize, [alive](CoproBuffer& buffer) {
        if (auto self = alive.lock())
            (*self)->fillBuffer(buffer);
    });
    if (status != STATUS_OK)
        fail(status);
}

void CpFile::fillBuffer(CoproBuffer& buffer)
{
    // The descriptor is taken over even if the copy has already ended; the check below then only
    // keeps a late buffer from being filled and sent.
    mBuffer.id = buffer.id;
    mBuffer.length = buffer.length;
    mBuffer.descriptor = std::move(buffer.descriptor);
    if (mState != STATUS_OK || mReported)
        return;
    if (mBuffer.length < mSize) {
        LOG_ERROR_LIMITED << "buffer of " << mBuffer.length << " bytes is shorter than " << printableText(mSource)
                          << " (" << mSize << " bytes)";
        fail(STATUS_FAILED);
        return;
    }
    // The length is the co-processor's word: only the file's bytes are
    // mapped (populating a longer buffer would cost its whole length), and
    // only when the buffer holds them (a write past its end would fault).
    if (!descriptorCovers(mBuffer.descriptor.get(), 0, mSize)) {
        LOG_ERROR_LIMITED << "buffer " << mBuffer.id << " does not hold the " << mSize << " bytes of "
                          << printableText(mSource);
        fail(STATUS_FAILED);
        return;
    }
    uint64_t total = 0;
    {
        // Populated at once: one pass over the pages instead of a fault each.
        MMapAligned mapping(mBuffer.descriptor.get(), 0, static_cast<size_t>(mSize), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_POPULATE);
        if (!mapping.valid()) {
            LOG_ERROR_LIMITED << "map failed";
            fail(STATUS_FAILED);
            return;
        }
        auto* data = static_cast<uint8_t*>(mapping.payload());
        // pread() may return less than asked: for 10000 bytes, a first result of 4096 makes the
        // next call read 5904 at offset 4096. A result of 0 means the file has shrunk, and the
        // loop ends with total below mSize.
        while (total < mSize) {
            const ssize_t result = pread(mSourceFd.get(), data + total, mSize - total, static_cast<off_t>(total));
            if (result < 0 && errno == EINTR)
                continue;
            if (result < 0) {
                // Saved first, because logging and closing the descriptor may overwrite errno.
                const int error = errno;
                LOG_ERROR_LIMITED << "failed to read file " << printableText(mSource) << ": " << strerror(error);
                mSourceFd.reset();
                fail(error);
                return;
            }
            if (result == 0)
                break;
            total += static_cast<uint64_t>(result);
        }
    }
    mSourceFd.reset();
    // Sends total, not mSize, so a source that shrank is handed over at its real length. The
    // mapping's block has ended by now, and mBuffer keeps the descriptor until the copy is
    // destroyed.
    const StatusT status = mRemote.write(mBuffer.id, total, 0);
    if (status != STATUS_OK)
        fail(status);
}

void CpFile::onAck(bool success)
{
    // A refusal is only noted here; onClose() reports it once the remote file is closed. If
    // close() itself fails, fail() reports at once and its status replaces the refusal.
    if (!success) {
        LOG_ERROR_LIMITED << "co-processor refused the data of " << printableText(mSource);
        mState = STATUS_FAILED;
    }
    const StatusT status = mRemote.close();
    if (status != STATUS_OK)
        fail(status);
}

void CpFile::onClose()
{
    mRemote = RemoteFile();
    if (mReported)
        return;
    report(mState);
    // Set after the report, so the observer receives STATUS_OK while later state() calls can tell
    // a finished copy from a running one.
    if (mState == STATUS_OK)
        mState = STATUS_NOTHING_TO_DO;
}

// Reports without waiting for the close reply; mReported then keeps onClose() silent when that
// reply comes.
void CpFile::fail(StatusT status)
{
    mState = status;
    if (mRemote.handle() != 0)
        mRemote.close();
    if (!mReported)
        report(status);
}

// Callers still read members after this returns, so the observer must not destroy the copy inside
// onCopyDone().
void CpFile::report(StatusT status)
{
    mReported = true;
    if (mObserver)
        mObserver->onCopyDone(status);
}

} // namespace Files
