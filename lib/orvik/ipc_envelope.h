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

} // namespace OrvikCloud
