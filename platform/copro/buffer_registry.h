#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/fd.h"
#include "util/status.h"

namespace Copro {

// What the simulator knows of one buffer.
struct BufferInfo {
    uint32_t key = 0; // word 0 of the reference words; stable for the buffer's life
    uint64_t size = 0; // bytes
    bool fromSimulator = false; // made by the simulator, or a program's buffer met in a query
    unsigned outstanding = 0; // descriptions of it sent out and still open
    unsigned returns = 0; // times the programs closed the last of them
    unsigned handBacks = 0; // program messages on a returning id whose word 0 named it
};

// Every buffer key carries this tag in its top byte, so that no ordinary
// word (a count, a status, a size) is taken for a key.
constexpr uint32_t kBufferKeyTag = 0xCB000000;
constexpr uint32_t kBufferKeyTagMask = 0xFF000000;

// The buffers standing in for the co-processor's DMA buffers: memfds the
// simulator makes, and the programs' own buffers it meets in queries.
//
// Every time a buffer goes out it goes as an open file description of its own
// (the memfd reopened) holding a lock on a byte of its own (an OFD lock,
// which lasts exactly as long as the description: until the receiver has
// closed every descriptor of it and unmapped it). An inotify watch on the
// memfd wakes the simulator after closes; the kernel merges identical close
// reports, so they only say "look": the locks say which descriptions are
// gone. The report comes just before the closing kernel drops the lock, so a
// buffer reported closed is looked at again for a while (1 ms, then doubling
// up to a second) until it is back. So every return is counted, also when
// two programs close one buffer at the same instant.
class BufferRegistry {
public:
    BufferRegistry();
    BufferRegistry(const BufferRegistry&) = delete;
    BufferRegistry& operator=(const BufferRegistry&) = delete;

    // The descriptor that becomes readable when returns are to be collected.
    int notifyFd() const { return mNotify.get(); }

    // A fresh buffer of size bytes with the payload at offset (cut at the
    // buffer's end). Its key, or 0 on failure.
    uint32_t create(uint64_t size, const void* payload, size_t length, uint64_t offset);
    // A new description of the buffer to send to a program (counted as
    // outstanding from now on); -1 on failure. The caller owns it.
    Fd openForSending(uint32_t key);

    // The key of the buffer behind a descriptor a program sent in a query,
    // registering a program's buffer on first sight; 0 when the descriptor is
    // no buffer (a pipe, a socket). Never keeps the descriptor itself.
    uint32_t identify(int fd);

    // Collects pending close reports and looks again at buffers reported
    // closed earlier; returns how many buffers came back.
    unsigned collectReturns();
    // Milliseconds until buffers reported closed are to be looked at again
    // (collectReturns), or -1 when none are.
    int nextLookMs() const;

    // A program message on a returning id whose word 0 names a known buffer
    // hands it back.
    bool noteHandBack(uint32_t key);

    // A program's buffer that the co-processor has given back for good: the
    // registry's own description closes, so the program's freeing it frees
    // the memory (a program that allocates a buffer per frame would
    // otherwise pile them up here). False for an unknown key or a buffer of
    // the simulator's own.
    bool forget(uint32_t key);

    bool find(uint32_t key, BufferInfo& info) const;
    std::vector<BufferInfo> all() const;
    std::vector<uint8_t> read(uint32_t key, uint64_t offset, uint64_t length) const;
    // Within the buffer's size only (frame_pool.cpp).
    StatusT write(uint32_t key, uint64_t offset, const void* data, size_t length);
    StatusT dump(uint32_t key, uint64_t offset, uint64_t length, const std::string& path) const;
    // Copies bytes of the buffer into a file at a position, in the kernel
    // (file_service.cpp).
    StatusT copyTo(uint32_t key, uint64_t offset, uint64_t length, int fd, uint64_t at) const;

private:
    struct Buffer {
        BufferInfo info;
        Fd memory; // the simulator's own description
        dev_t device = 0;
        ino_t inode = 0;
        int watch = -1;
        std::vector<off_t> lockedBytes; // one per description out
        off_t nextByte = 0;
    };

    uint32_t add(Fd memory, bool fromSimulator);
    uint32_t newKey();
    // Forgets the descriptions that are closed; true when that was the last.
    bool probeReturns(Buffer& buffer);

    // A buffer reported closed that still had descriptions out.
    struct Settling {
        std::chrono::steady_clock::time_point next;
        std::chrono::milliseconds interval;
    };

    Fd mNotify;
    uint64_t mKeySeed;
    std::map<uint32_t, Settling> mSettling;
    std::map<uint32_t, Buffer> mBuffers;
    std::map<int, uint32_t> mByWatch;
};

} // namespace Copro
