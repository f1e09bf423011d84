// Bytes from a peer through the message reader, the frame checks and the
// packet header reader, as a receiver takes them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "packet.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0; // stays within the socket's buffer
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size && write(pair[0], data, size) != static_cast<ssize_t>(size)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    shutdown(pair[0], SHUT_WR);
    Ndi::MessageReader reader;
    std::vector<Ndi::Received> messages;
    while (reader.readFrom(pair[1], messages) == Ndi::MessageReader::kMore) { }
    for (const Ndi::Received& message : messages) {
        if (!Ndi::frameFits(message) || message.type != Ndi::MessageType::kVideo)
            continue;
        Ndi::VideoBody body;
        std::memcpy(&body, message.body.get(), sizeof body);
        uint8_t* frame = message.body.get() + sizeof body + body.metadataLength;
        Ndi::isKeyFrame(frame, body.dataLength);
        Ndi::extraDataFirst(frame, body.dataLength);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
