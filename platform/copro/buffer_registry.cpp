/*
 * Keeps a table of shared memory files under 32-bit keys and finds out when the descriptors handed
 * out for them have been closed. A buffer enters through create or, for a descriptor received,
 * through identify; both end in add. openForSending gives out a new open file description that
 * holds a lock on a byte of its own, and that lock goes when the description's last descriptor is
 * closed. collectReturns takes inotify's close events as a hint where to look, then asks the
 * locks; nextLookMs tells the caller when to call it again without an event.
 */
#include "copro/buffer_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"

namespace Copro {

namespace {

std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// A new open file description of the same file: closing it is then
// reported separately from every other holder's descriptors.
Fd reopen(int fd)
{
    const std::string path = procPath(fd);
    Fd copy(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    // A file that may not be opened for writing is still good for reading, and a read lock needs
    // no more than that.
    if (!copy)
        copy.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return copy;
}

// Whether a description still holds its lock on the byte: asked through the
// simulator's own description, which holds none.
bool stillLocked(int own, off_t byte)
{
    // Zeroed because the open file description lock calls require l_pid to be 0.
    struct flock lock { };
    // Asks about a write lock since that conflicts with the read locks openForSending sets; a
    // query for a read lock would find no conflict.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return fcntl(own, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

} // namespace

// The inotify descriptor is non-blocking so that collectReturns can read until nothing is left.
BufferRegistry::BufferRegistry()
    : mNotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      mKeySeed((static_cast<uint64_t>(std::random_device()()) << 32) | std::random_device()())
{
    if (!mNotify)
        LOG_ERROR << "copro: inotify unavailable, buffer returns go unnoticed";
}

// Takes over the descriptor and returns the new key, or 0 when the file cannot be examined. Device
// and inode are kept because identify recognises a file by them, whatever descriptor it comes
// through.
uint32_t BufferRegistry::add(Fd memory, bool fromSimulator)
{
    struct stat status { };
    if (fstat(memory.get(), &status) != 0)
        return 0;
    const uint32_t key = newKey();
    Buffer& buffer = mBuffers[key];
    buffer.info.key = key;
    buffer.info.size = static_cast<uint64_t>(status.st_size);
    buffer.info.fromSimulator = fromSimulator;
    buffer.device = status.st_dev;
    buffer.inode = status.st_ino;
    if (fromSimulator && mNotify) {
        buffer.watch = inotify_add_watch(mNotify.get(), procPath(memory.get()).c_str(), IN_CLOSE);
        if (buffer.watch >= 0)
            mByWatch[buffer.watch] = key;
    }
    // Moved last, since the steps above still use the descriptor.
    buffer.memory = std::move(memory);
    return key;
}

// The tag bits are fixed and the others come from the mixed counter; a key already in the table is
// passed over and the next one tried.
uint32_t BufferRegistry::newKey()
{
    for (;;) {
        // splitmix64: well spread keys from a random start.
        uint64_t z = (mKeySeed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const uint32_t key = kBufferKeyTag | static_cast<uint32_t>(z & ~kBufferKeyTagMask);
        if (!mBuffers.count(key))
            return key;
    }
}

// The buffer starts as zeros, and the payload is laid over it from the offset, cut at the end:
// size 4096, offset 4000 and length 200 write 96 bytes. An offset at or past the end writes
// nothing and still makes the buffer. Returns 0 on failure.
uint32_t BufferRegistry::create(uint64_t size, const void* payload, size_t length, uint64_t offset)
{
    Fd memory(memfd_create("copro-buffer", MFD_CLOEXEC));
    if (!memory || ftruncate(memory.get(), static_cast<off_t>(size)) != 0) {
        LOG_ERROR << "copro: cannot make a buffer of " << size << " bytes: " << strerror(errno);
        return 0;
    }
    if (offset < size && length) {
        const size_t fits = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
        if (pwrite(memory.get(), payload, fits, static_cast<off_t>(offset)) != static_cast<ssize_t>(fits))
            return 0;
    }
    return add(std::move(memory), true);
}

// Each call locks a different byte, so two sends of one buffer can be told apart: closing the
// first frees its byte only. The lock belongs to the description, which duplicates and descriptors
// passed to another process share, so the caller's own copy must be closed too before the return
// shows.
Fd BufferRegistry::openForSending(uint32_t key)
{
    auto found = mBuffers.find(key);
    if (found == mBuffers.end())
        return Fd();
    Buffer& buffer = found->second;
    Fd copy = reopen(buffer.memory.get());
    if (!copy)
        return copy;
    struct flock lock { };
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = buffer.nextByte;
    lock.l_len = 1;
    if (fcntl(copy.get(), F_OFD_SETLK, &lock) != 0) {
        LOG_ERROR << "copro: cannot mark a buffer description: " << strerror(errno);
        return Fd();
    }
    // Recorded only once the lock is held; otherwise the next probe would take the unlocked byte
    // for a return.
    buffer.lockedBytes.push_back(buffer.nextByte++);
    buffer.info.outstanding = static_cast<unsigned>(buffer.lockedBytes.size());
    return copy;
}

// Gives the key of a file already known, or enters it as one from outside; 0 for anything but a
// regular file, which a memfd is. The caller keeps its descriptor.
uint32_t BufferRegistry::identify(int fd)
{
    struct stat status { };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    for (auto& [key, buffer] : mBuffers) {
        if (buffer.device == status.st_dev && buffer.inode == status.st_ino) {
            // The file may have been resized since it was entered.
            buffer.info.size = static_cast<uint64_t>(status.st_size);
            return key;
        }
    }
    // Keep a description of our own, not the program's, so that the
    // program's closing its descriptors still means what it says.
    Fd copy = reopen(fd);
    return copy ? add(std::move(copy), false) : 0;
}

// Only buffers from outside can go. mByWatch has entries just for the simulator's own, so none is
// left naming an erased key.
bool BufferRegistry::forget(uint32_t key)
{
    auto it = mBuffers.find(key);
    if (it == mBuffers.end() || it->second.info.fromSimulator)
        return false;
    mBuffers.erase(it);
    return true;
}

// True only on the call that sees the last locked byte freed. With two sends out and one closed,
// outstanding falls to 1 and the result is false; a buffer with nothing out is not counted again.
bool BufferRegistry::probeReturns(Buffer& buffer)
{
    if (buffer.lockedBytes.empty())
        return false;
    const int own = buffer.memory.get();
    auto& bytes = buffer.lockedBytes;
    bytes.erase(std::remove_if(bytes.begin(), bytes.end(), [own](off_t byte) { return !stillLocked(own, byte); }),
                bytes.end());
    buffer.info.outstanding = static_cast<unsigned>(bytes.size());
    if (!bytes.empty())
        return false;
    ++buffer.info.returns;
    return true;
}

// Returns how many buffers came back fully in this call. It first empties the event queue, then
// looks at the buffers named there, then at those whose earlier look is due for a repeat.
unsigned BufferRegistry::collectReturns()
{
    // A set, so several closes of one buffer lead to one look.
    std::set<uint32_t> closed;
    bool everything = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t length = ::read(mNotify.get(), events, sizeof events);
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Lost reports: look at every buffer instead.
            if (event->mask & IN_Q_OVERFLOW)
                everything = true;
            // An overflow report carries the watch number -1, which finds nothing here, as add
            // enters only numbers from 0 up.
            const auto watched = mByWatch.find(event->wd);
            if (watched != mByWatch.end() && (event->mask & IN_CLOSE))
                closed.insert(watched->second);
        }
    }
    using namespace std::chrono;
    const auto now = steady_clock::now();
    unsigned returned = 0;
    // A close can be reported before the kernel has dropped the lock, so a buffer still locked is
    // looked at again after 1 ms.
    const auto look = [&](uint32_t key, Buffer& buffer) {
        if (probeReturns(buffer))
            ++returned;
        if (buffer.lockedBytes.empty())
            mSettling.erase(key);
        else
            mSettling[key] = Settling{now + milliseconds(1), milliseconds(1)};
    };
    if (everything) {
        for (auto& entry : mBuffers) {
            if (!entry.second.lockedBytes.empty())
                look(entry.first, entry.second);
        }
    }
    for (uint32_t key : closed)
        look(key, mBuffers[key]);
    // The wait doubles with each look, from 1 ms to 512 ms; after the tenth look it would be 1024
    // ms, over the limit, and the entry goes until another close is reported. Entries made just
    // above are due later than now, so they are not probed twice in this pass.
    for (auto settling = mSettling.begin(); settling != mSettling.end();) {
        Settling& state = settling->second;
        Buffer& buffer = mBuffers[settling->first];
        if (state.next > now) {
            ++settling;
            continue;
        }
        if (probeReturns(buffer))
            ++returned;
        state.interval *= 2;
        state.next = now + state.interval;
        if (buffer.lockedBytes.empty() || state.interval > seconds(1))
            settling = mSettling.erase(settling);
        else
            ++settling;
    }
    return returned;
}

// Milliseconds until the next repeat look is due, in the form poll takes as a timeout: -1 for no
// limit, 0 for at once.
int BufferRegistry::nextLookMs() const
{
    using namespace std::chrono;
    if (mSettling.empty())
        return -1;
    auto earliest = mSettling.begin()->second.next;
    for (const auto& entry : mSettling)
        earliest = std::min(earliest, entry.second.next);
    const auto left = duration_cast<microseconds>(earliest - steady_clock::now()).count();
    // Rounded up, so 300 microseconds give 1: a 0 would have the caller spin until the time came.
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

bool BufferRegistry::noteHandBack(uint32_t key)
{
    auto found = mBuffers.find(key);
    if (found == mBuffers.end())
        return false;
    ++found->second.info.handBacks;
    return true;
}

// Leaves info untouched when the key is unknown.
bool BufferRegistry::find(uint32_t key, BufferInfo& info) const
{
    auto found = mBuffers.find(key);
    if (found == mBuffers.end())
        return false;
    info = found->second.info;
    return true;
}

std::vector<BufferInfo> BufferRegistry::all() const
{
    std::vector<BufferInfo> infos;
    for (const auto& entry : mBuffers)
        infos.push_back(entry.second.info);
    return infos;
}

// Goes by the file's present size, not the recorded one. From 100 bytes, offset 90 and length 50
// give 10 bytes, so a huge length cannot ask for a huge vector. An unknown key, an offset past the
// end and a failed read all give an empty result.
std::vector<uint8_t> BufferRegistry::read(uint32_t key, uint64_t offset, uint64_t length) const
{
    auto found = mBuffers.find(key);
    if (found == mBuffers.end())
        return {};
    struct stat status { };
    if (fstat(found->second.memory.get(), &status) != 0 || offset >= static_cast<uint64_t>(status.st_size))
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(length, status.st_size - offset)));
    const ssize_t got = pread(found->second.memory.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

StatusT BufferRegistry::dump(uint32_t key, uint64_t offset, uint64_t length, const std::string& path) const
{
    // Asked first because read gives the same empty result for an unknown key, and the target file
    // would be emptied for nothing.
    if (!mBuffers.count(key))
        return STATUS_NOT_FOUND;
    const std::vector<uint8_t> bytes = read(key, offset, length);
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) {
        // Saved before logging, which may change errno.
        const int error = errno;
        logOpenFailure(path.c_str(), error);
        return static_cast<StatusT>(error);
    }
    if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return STATUS_FAILED;
    return STATUS_OK;
}

} // namespace Copro
