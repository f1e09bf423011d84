#pragma once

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
    uint32_t key = 0;           // word 0 of the reference words; stable for the buffer's life
    uint64_t size = 0;          // bytes
    bool fromSimulator = false; // made by the simulator, or a program's buffer met in a query
    unsigned outstanding = 0;   // descriptions of it still open in programs
    unsigned returns = 0;       // times the programs closed the last of them
    unsigned handBacks = 0;     // program messages whose word 0 named it
};

// The buffers standing in for the co-processor's DMA buffers: memfds the
// simulator makes, and the programs' own buffers it meets in queries.
//
// A buffer goes out as a description of its own (the memfd reopened), and an
// inotify watch on the memfd reports each description's final close. So the
// simulator notices, as the firmware would, when a program has closed its
// last descriptor (and unmapped it) and the buffer is back.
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

    // Collects pending close reports; returns how many buffers came back.
    unsigned collectReturns();

    // A program message whose word 0 names a known buffer hands it back.
    bool noteHandBack(uint32_t key);

    bool find(uint32_t key, BufferInfo& info) const;
    std::vector<BufferInfo> all() const;
    std::vector<uint8_t> read(uint32_t key, uint64_t offset, uint64_t length) const;
    // Within the buffer's size only (frame_pool.cpp).
    StatusT write(uint32_t key, uint64_t offset, const void* data, size_t length);
    StatusT dump(uint32_t key, uint64_t offset, uint64_t length, const std::string& path) const;

private:
    struct Buffer {
        BufferInfo info;
        Fd memory; // the simulator's own description
        dev_t device = 0;
        ino_t inode = 0;
        int watch = -1;
    };

    uint32_t add(Fd memory, bool fromSimulator);

    Fd mNotify;
    uint32_t mNextKey = 0x100;
    std::map<uint32_t, Buffer> mBuffers;
    std::map<int, uint32_t> mByWatch;
};

} // namespace Copro
