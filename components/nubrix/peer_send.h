#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service_common/coded_datagram.h"
#include "service_common/service_socket.h"
#include "util/fd.h"

namespace Nubrix {

using Connection = Service::ServiceSocket_::Connection;

// One datagram that the writer builds (interface id and message), sent on
// the connection. Any thread.
StatusT sendCoded(Connection& connection, const Service::CodedWriter& writer);

// The same with one descriptor passed alongside. The datagram is built in
// 256 bytes: a message that carries a buffer describes it, the bytes travel
// in the buffer. A failed send is logged ("Error sending message:").
StatusT sendCodedWithFd(Connection& connection, const Service::CodedWriter& writer, int fd);

// Tells of a send that failed, for a caller that does not act on it: once
// per interval for the whole service, so that a peer that reconnects and
// leaves before its answers go out costs no line per connection. A peer
// that has gone is the connection's to tell (it does, limited) and is only
// a debug line here.
void checkSent(StatusT status);

// The path of the DMA heap "codec_output" that peer buffers come from;
// absent, after logging "Heap for IPC failed", when there is none.
std::optional<std::string> codecOutputHeap();

// A new DMA-heap buffer holding `header` and then `payload`, for a peer;
// an invalid Fd when it cannot be allocated ("Could not allocate buffer") or
// mapped ("Failed to map").
Fd copyToHeapBuffer(const std::string& heapPath, const uint8_t* header, size_t headerLength, const void* payload,
                    size_t payloadLength);

} // namespace Nubrix
