#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "message_router/message_router.h"

namespace Files {

// Writes the file pieces that the co-processor sends to Linux (message 32):
// each DMA buffer holds a 512-byte header (big-endian offset, data size and
// name length, then the target path within the header) and the data behind
// it. A piece at offset 0 replaces the file; a later piece extends it.
// A file that exists keeps its mode; a new one is made 0644.
class RecvFiles : public MessageRouter::Callback {
public:
    static constexpr size_t kHeaderSize = 512;
    static constexpr size_t kNameOffset = 12;
    static constexpr size_t kMaxNameLength = kHeaderSize - kNameOffset;
    static constexpr size_t kWritePiece = 32768;

    explicit RecvFiles(uint16_t id)
        : Callback(id)
    { }

    StatusT onMessage(MessageRouter& router, uint16_t id, Fd& descriptor, const uint32_t* words, size_t count) override;

    // What a piece's header says, checked against the buffer.
    struct Piece {
        uint64_t offset = 0;
        uint64_t size = 0;
        std::string name;
    };
    // STATUS_INVALID_PARAMETER (logged) for a header that does not fit the
    // buffer, a name past the header, or an empty name.
    static StatusT parseHeader(const uint8_t* buffer, uint64_t length, Piece& piece);

    // One piece from a mapped buffer of `length` bytes.
    static StatusT onFile(const uint8_t* buffer, uint64_t length);
};

} // namespace Files
