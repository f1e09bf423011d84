#pragma once

#include <cstddef>
#include <functional>
#include <google/protobuf/io/coded_stream.h>

#include "util/status.h"

namespace Service {

// Writes one datagram (interface id and message) into a coded stream.
using CodedWriter = std::function<StatusT(google::protobuf::io::CodedOutputStream&)>;

// Runs the writer on a buffer of `length` bytes and sets `length` to the bytes
// written. The writer's failure is returned as it is; a datagram that does not
// fit gives STATUS_OVERFLOW. Meant as the filler of a client's send.
StatusT writeCodedDatagram(void* buffer, size_t& length, const CodedWriter& writer);

// Serializes a message behind its interface id; STATUS_FAILED when the
// message cannot be serialized.
template <typename Message>
StatusT writeInterfaceMessage(google::protobuf::io::CodedOutputStream& out, uint32_t interface, const Message& message)
{
    out.WriteVarint32(interface);
    return message.SerializeToCodedStream(&out) ? STATUS_OK : STATUS_FAILED;
}

} // namespace Service
