/*
 * Takes one co-processor file through opening, writing and closing, packing each request into
 * 32-bit words for the router of its MessageHandling. Replies come back through onOpenReply, onAck
 * and onClosed, which pass the news on to the observer. A nonzero transaction number means an open
 * was requested; write and close also need the nonzero handle that the reply brings.
 */
#include "files/remote_file.h"

#include <cstring>
#include <utility>

#include "files/message_handling.h"
#include "message_router/message_catalogue.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace Files {

namespace {
// The open request carries the name in words 2 to 6.
constexpr size_t kMaxNameLength = 20;
} // namespace

RemoteFile::~RemoteFile()
{
    release();
}

RemoteFile::RemoteFile(RemoteFile&& other) noexcept
{
    takeFrom(other);
}

RemoteFile& RemoteFile::operator=(RemoteFile&& other) noexcept
{
    if (this != &other) {
        release();
        takeFrom(other);
    }
    return *this;
}

// Empties the other object, so its destructor finds no handler and sends no close. The tables are
// repointed last, once this object holds the transaction and handle.
void RemoteFile::takeFrom(RemoteFile& other)
{
    mHandling = std::exchange(other.mHandling, nullptr);
    mObserver = std::exchange(other.mObserver, nullptr);
    mTransaction = std::exchange(other.mTransaction, 0);
    mHandle = std::exchange(other.mHandle, 0);
    mCloseSent = std::exchange(other.mCloseSent, false);
    if (mHandling)
        mHandling->repoint(&other, this);
}

void RemoteFile::release()
{
    if (!mHandling)
        return;
    // close() needs the handler and both numbers, so it runs before they are cleared below.
    if (mHandle != 0) {
        if (!mCloseSent)
            close();
        mHandling->forgetOpen(mHandle, this);
    } else if (mTransaction != 0) {
        mHandling->forgetPending(mTransaction, this, true);
    }
    mHandling = nullptr;
    mTransaction = 0;
    mHandle = 0;
}

StatusT RemoteFile::open(const std::string& name)
{
    if (!mHandling)
        return STATUS_NOT_READY;
    if (mTransaction != 0 || mHandle != 0)
        return STATUS_NOT_AVAILABLE;
    // Checked before a number is taken, so a refused name leaves nothing
    // pending behind it.
    if (name.size() > kMaxNameLength) {
        LOG_ERROR_LIMITED << "filename '" << printableText(name) << "' doesn't fit in open message";
        return STATUS_INVALID_PARAMETER;
    }
    // The co-processor reads the name up to its first NUL: "a\0b.bin" would
    // be stored as "a" and reported as stored under the name asked for.
    if (name.find('\0') != std::string::npos) {
        LOG_ERROR_LIMITED << "filename with a NUL inside refused";
        return STATUS_INVALID_PARAMETER;
    }
    mTransaction = mHandling->takeTransaction(this);
    uint32_t words[7] = {mTransaction, 0, 0, 0, 0, 0, 0};
    // An 8-byte name fills words 2 and 3, and the zeros after it end it; a 20-byte name fills
    // words 2 to 6 with no NUL behind it.
    memcpy(&words[2], name.data(), name.size());
    return mHandling->router().send(CoproCtrl::FILE_OPEN, words, 7);
}

StatusT RemoteFile::write(uint32_t bufferId, uint64_t count, uint64_t offset)
{
    // Checked before the casts below, which would turn a count of 0x100000000 into 0.
    if (count == 0 || count > 0xFFFFFFFFu || offset > 0xFFFFFFFFu)
        return STATUS_INVALID_PARAMETER;
    if (!mHandling || mTransaction == 0 || mHandle == 0)
        return STATUS_NOT_READY;
    const uint32_t words[5] = {bufferId, static_cast<uint32_t>(count), static_cast<uint32_t>(offset), mHandle, 0};
    return mHandling->router().send(CoproCtrl::FILE_DATA, words, 5);
}

StatusT RemoteFile::close()
{
    if (!mHandling || mTransaction == 0 || mHandle == 0)
        return STATUS_NOT_READY;
    if (mCloseSent)
        return STATUS_OK;
    mCloseSent = true;
    const uint32_t words[7] = {mHandle, 0, 0, 0, 0, 0, 0};
    return mHandling->router().send(CoproCtrl::FILE_CLOSE, words, 7);
}

StatusT RemoteFile::onOpenReply(uint32_t handle)
{
    if (mTransaction == 0)
        return STATUS_INVALID_OPERATION;
    // Stored before the observer is told, so that handle() is already right inside onOpen. A
    // refusal (0) is reported too, but enters no table.
    mHandle = handle;
    if (handle != 0)
        mHandling->enterOpen(handle, this);
    if (mObserver)
        mObserver->onOpen();
    return STATUS_OK;
}

void RemoteFile::onClosed()
{
    // Cleared before the observer runs, so that onClose can open another file through this object,
    // and destroying it there sends no second close.
    mTransaction = 0;
    mHandle = 0;
    mCloseSent = false;
    // The observer may replace this object: nothing of it is used afterwards.
    if (mObserver)
        mObserver->onClose();
}

void RemoteFile::onAck(bool success)
{
    if (mObserver)
        mObserver->onAck(success);
}

} // namespace Files
