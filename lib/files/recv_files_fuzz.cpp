// Random message-32 buffers from the co-processor: the header is read and
// checked without reading past the buffer (only the check runs here: a
// piece that passes would be written where its name says).
#include <cstddef>
#include <cstdint>

#include "files/recv_files.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (setLogLevel(0), true);
    (void)quiet;
    Files::RecvFiles::Piece piece;
    if (Files::RecvFiles::parseHeader(data, size, piece) == STATUS_OK) {
        // A piece that passes lies wholly within the buffer.
        if (piece.size + Files::RecvFiles::kHeaderSize > size || piece.name.size() > Files::RecvFiles::kMaxNameLength)
            __builtin_trap();
    }
    return 0;
}
