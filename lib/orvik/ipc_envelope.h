#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/fd.h"

namespace OrvikCloud {

// Parses one envelope that must fill the rest of the datagram: a parse that
// stops early (at a zero or end-group tag, even as the last byte) is refused.
bool parseWholeEnvelope(google::protobuf::io::CodedInputStream& in, google::protobuf::MessageLite& message);

// The first descriptor of a datagram, moved out of the vector (which keeps -1
// in its place); an Fd holding -1 when there is none.
Fd takeFirstDescriptor(std::vector<Fd>& fds);

// Whether the buffer behind the descriptor holds `length` bytes from
// `offset`; false for a descriptor whose size cannot be learnt.
bool descriptorCovers(int fd, uint64_t offset, uint64_t length);

// Copies `length` bytes at `offset` of the buffer behind the descriptor into
// `out`, as they are at the call. The bytes are read, not mapped: a sender
// that shrinks its memfd meanwhile or afterwards makes the read come up
// short (false) instead of killing the reader with SIGBUS at a later access
// to a mapping. A DMA buffer, which has no read but whose size is fixed, is
// mapped for the copy. False, without a log, for a zero length or a buffer
// that does not hold the bytes.
bool copyFromDescriptor(int fd, uint64_t offset, void* out, size_t length);

} // namespace OrvikCloud
