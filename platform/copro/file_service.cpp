/*
 * Stores files that arrive over the simulator's channel under a host directory, and sends local
 * files the other way. For an incoming file, onMessage lends a buffer, opens a name under a new
 * handle, copies the handed-over buffers into the file and drops the handle on close. The handle
 * table and the behaviour switches are guarded by mMutex, which is released before replies go out.
 * push uses neither of them: it cuts a file into pieces that each carry their own header.
 */
#include "copro/file_service.h"

#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "message_router/message_catalogue.h"
#include "util/fd.h"

namespace Copro {

namespace {
constexpr uint8_t kReply = 0x80;
constexpr size_t kHeaderSize = 512;

void putBigEndian(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}
} // namespace

// Returns STATUS_NOT_FOUND for an unknown key and for a range beyond the buffer's end. sendfile
// writes at the position of fd, hence the seek first, and may move less than asked, hence the
// loop. It advances from itself; a result of 0 with bytes left means the source ended early and is
// a failure.
StatusT BufferRegistry::copyTo(uint32_t key, uint64_t offset, uint64_t length, int fd, uint64_t at) const
{
    auto found = mBuffers.find(key);
    struct stat status { };
    if (found == mBuffers.end() || fstat(found->second.memory.get(), &status) != 0
        || offset + length > static_cast<uint64_t>(status.st_size))
        return STATUS_NOT_FOUND;
    if (lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
        return static_cast<StatusT>(errno);
    off_t from = static_cast<off_t>(offset);
    uint64_t left = length;
    while (left > 0) {
        const ssize_t moved = sendfile(fd, found->second.memory.get(), &from, left);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            return moved < 0 ? static_cast<StatusT>(errno) : STATUS_FAILED;
        left -= static_cast<uint64_t>(moved);
    }
    return STATUS_OK;
}

StatusT Simulator::copyBuffer(uint32_t key, uint64_t offset, uint64_t length, int fd, uint64_t at) const
{
    // Held for the whole copy, so createBuffer and the other calls on this mutex wait until it is
    // done.
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffers.copyTo(key, offset, length, fd, at);
}

FileService::FileService(Simulator& simulator, std::string directory, Simulator::Handler observer)
    : mSimulator(simulator),
      mDirectory(std::move(directory))
{
    mSimulator.setHandler(Simulator::observedBy(
        std::move(observer), [this](Simulator& sim, const SentMessage& message) { onMessage(sim, message); }));
}

FileService::~FileService()
{
    mSimulator.setHandler({});
}

void FileService::setBehaviour(const Behaviour& behaviour)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBehaviour = behaviour;
}

size_t FileService::openCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen.size();
}

std::string FileService::storedPath(const std::string& name) const
{
    // Dropping the root and normalising turns "/a/../b" into "b", stored inside the directory,
    // while "a/../../b" becomes "../b" and is refused.
    const std::filesystem::path relative = std::filesystem::path(name).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == "..")
        return {};
    return (std::filesystem::path(mDirectory) / relative).string();
}

void FileService::onMessage(Simulator& simulator, const SentMessage& message)
{
    std::unique_lock<std::mutex> lock(mMutex);
    const auto& w = message.words;
    switch (message.id) {
    case CoproCtrl::BUFFER_REQUEST: {
        if (!mBehaviour.answerBuffers)
            return;
        // Never wraps below zero: with bufferShortBy at 100, a request for 4096 lends 3996 bytes
        // and one for 50 lends 1.
        const uint32_t size = w[1] > mBehaviour.bufferShortBy ? w[1] - mBehaviour.bufferShortBy : 1;
        lock.unlock();
        const uint32_t key = simulator.createBuffer(size);
        simulator.resendBuffer(CoproCtrl::BUFFER_GRANT, key, {key, size}, kReply);
        return;
    }
    case CoproCtrl::FILE_OPEN: {
        if (!mBehaviour.answerOpens)
            return;
        // The name takes 20 bytes, words 2 to 6; the extra byte keeps it terminated when all 20
        // are used.
        char name[21] = {};
        memcpy(name, &w[2], 20);
        uint32_t handle = 0;
        const std::string path = storedPath(name);
        if (!mBehaviour.refuseOpen && !path.empty()) {
            handle = mNextHandle++;
            mOpen[handle] = OpenFile{name, path};
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
            // Creates the file or empties an old one. FILE_DATA opens it again by path without
            // O_TRUNC, so later pieces leave earlier ones in place.
            Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        }
        lock.unlock();
        simulator.send(CoproCtrl::FILE_OPEN, {w[0], handle}, kReply);
        return;
    }
    case CoproCtrl::FILE_DATA: {
        auto found = mOpen.find(w[3]);
        // A configured non-zero status is reported without writing anything, but an unknown handle
        // gives 1 whatever is configured.
        uint32_t status = mBehaviour.ackStatus;
        if (found == mOpen.end()) {
            status = 1;
        } else if (status == 0) {
            Fd file(open(found->second.path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!file.valid() || simulator.copyBuffer(w[0], 0, w[1], file.get(), w[2]) != STATUS_OK)
                status = 1;
        }
        lock.unlock();
        simulator.send(CoproCtrl::FILE_DATA, {w[0], w[1], w[2], w[3], status}, kReply);
        return;
    }
    case CoproCtrl::FILE_CLOSE: {
        mOpen.erase(w[0]);
        lock.unlock();
        simulator.send(CoproCtrl::FILE_CLOSE, {w[0]}, kReply);
        return;
    }
    default:
        return;
    }
}

StatusT FileService::push(const std::string& localFile, const std::string& target, size_t pieceSize)
{
    std::ifstream in(localFile, std::ios::binary);
    if (!in || target.size() > kHeaderSize - 12 || pieceSize == 0)
        return STATUS_INVALID_PARAMETER;
    const std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t offset = 0;
    // Runs once even for an empty file, which goes out as a header with size 0. With pieces of
    // 1000, a file of 2500 bytes is sent as 1000, 1000 and 500 at offsets 0, 1000 and 2000.
    do {
        const size_t size = std::min(pieceSize, content.size() - offset);
        std::vector<uint8_t> piece(kHeaderSize + size, 0);
        putBigEndian(&piece[0], static_cast<uint32_t>(offset));
        putBigEndian(&piece[4], static_cast<uint32_t>(size));
        putBigEndian(&piece[8], static_cast<uint32_t>(target.size()));
        memcpy(&piece[12], target.data(), target.size());
        memcpy(piece.data() + kHeaderSize, content.data() + offset, size);
        BufferPlacement placement;
        placement.placeWords = false;
        if (mSimulator.sendBuffer(CoproCtrl::FILE_DATA_BUFFER, {0, static_cast<uint32_t>(piece.size())}, piece.data(),
                                  piece.size(), placement)
            == 0)
            return STATUS_FAILED;
        offset += size;
    } while (offset < content.size());
    return STATUS_OK;
}

} // namespace Copro
