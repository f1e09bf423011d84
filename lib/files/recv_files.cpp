/*
 * Takes file pieces out of buffers sent by the co-processor and writes them to the path each piece
 * names. A message passes through onMessage, which checks that the buffer really holds the
 * announced length, then onFile, which has parseHeader check the header before any file is opened.
 * Only then are the bytes behind the header written at the piece's offset. No state is kept
 * between pieces: each one opens and closes its file, so the piece at offset 0, which empties the
 * file, has to come before the others.
 */
#include "files/recv_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/fd.h"
#include "util/log.h"
#include "util/printable_text.h"
#include "message_router/peer_buffer.h"

namespace Files {

namespace {

// The bytes are widened to unsigned before the shift, as a byte of 0x80 or more moved up by 24
// would overflow an int. 00 00 02 00 gives 512.
uint32_t bigEndian32(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// Writes all bytes at the offset in pieces; the errno of a failure, else 0.
int writeAll(int fd, const uint8_t* data, uint64_t size, uint64_t offset, uint64_t& written)
{
    written = 0;
    // A short write just moves the start forward: 70000 bytes take at least three calls, of 32768,
    // 32768 and 4464 when each is written in full.
    while (written < size) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - written, RecvFiles::kWritePiece));
        const ssize_t result = pwrite(fd, data + written, piece, static_cast<off_t>(offset + written));
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write that makes no progress ends as an error; the loop would otherwise never finish.
        if (result == 0)
            return EIO;
        written += static_cast<uint64_t>(result);
    }
    return 0;
}

} // namespace

StatusT RecvFiles::onMessage(MessageRouter&, uint16_t, Fd& descriptor, const uint32_t* words, size_t count)
{
    if (!descriptor.valid() || count < 2)
        return STATUS_INVALID_PARAMETER;
    const uint64_t length = words[1];
    if (length == 0)
        return STATUS_INVALID_PARAMETER;
    // The length is the co-processor's word: a buffer that does not hold it
    // would map, then fault at the first byte beyond its end.
    const PeerBytes piece = PeerBytes::read(descriptor.get(), 0, static_cast<size_t>(length));
    if (!piece.valid()) {
        LOG_ERROR << "File piece of " << length << " bytes is not in its buffer";
        return STATUS_INVALID_PARAMETER;
    }
    return onFile(piece.data(), length);
}

StatusT RecvFiles::parseHeader(const uint8_t* buffer, uint64_t length, Piece& piece)
{
    if (length < kHeaderSize) {
        LOG_ERROR << "Buffer isn't big enough! Buffer size " << length << " header size " << kHeaderSize;
        return STATUS_INVALID_PARAMETER;
    }
    piece.offset = bigEndian32(buffer);
    piece.size = bigEndian32(buffer + 4);
    const uint64_t nameLength = bigEndian32(buffer + 8);
    // In 64 bits, so a size near 4 GiB cannot wrap past the check.
    if (piece.size + kHeaderSize > length) {
        LOG_ERROR << "Buffer isn't big enough! Buffer size " << length << " file size " << piece.size << " header size "
                  << kHeaderSize;
        return STATUS_INVALID_PARAMETER;
    }
    // The buffer is known to hold the 512-byte header by now, so a name of at most 500 bytes from
    // byte 12 can be copied without reading past it.
    if (nameLength > kMaxNameLength) {
        LOG_ERROR << "File name of " << nameLength << " bytes reaches past the header";
        return STATUS_INVALID_PARAMETER;
    }
    piece.name.assign(reinterpret_cast<const char*>(buffer + kNameOffset), nameLength);
    // open() stops at the first NUL, so a name with one inside would reach another file than the
    // one logged.
    if (piece.name.empty() || piece.name.find('\0') != std::string::npos) {
        LOG_ERROR << "Filename is empty";
        LOG_ERROR << "Bytes written " << 0 << "/" << piece.size;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_OK;
}

StatusT RecvFiles::onFile(const uint8_t* buffer, uint64_t length)
{
    Piece piece;
    const StatusT parsed = parseHeader(buffer, length, piece);
    if (parsed != STATUS_OK)
        return parsed;
    const std::string& name = piece.name;
    const uint64_t offset = piece.offset;
    const uint64_t size = piece.size;

    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    Fd file(open(name.c_str(), flags, 0644));
    if (!file.valid()) {
        const int error = errno;
        LOG_ERROR << "File '" << printableText(name) << "' is not open: " << strerror(error);
        LOG_ERROR << "Bytes written " << 0 << "/" << size;
        return STATUS_FAILED;
    }
    uint64_t written = 0;
    int error = writeAll(file.get(), buffer + kHeaderSize, size, offset, written);
    // Closing can be the first to report a failed write, so its result counts. The descriptor is
    // released first so that it is not closed twice.
    if (error == 0 && close(file.release()) != 0)
        error = errno;
    if (error != 0) {
        LOG_ERROR << "write errno was " << error << " " << strerror(error);
        LOG_ERROR << "Bytes written " << written << "/" << size;
        return error;
    }
    LOG_INFO << "copro: rx file '" << printableText(name) << "' size " << size << " bytes";
    return STATUS_OK;
}

} // namespace Files
