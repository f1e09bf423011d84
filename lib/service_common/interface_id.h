#pragma once

#include <cstdint>
#include <ostream>

namespace Service {

// The varint that heads every control-socket datagram and names the protocol
// of the message behind it.
enum InterfaceId : uint32_t {
    SERVICE_INTERFACE_NONE = 0,
    SERVICE_INTERFACE = 1,
    DEBUG_FILES_INTERFACE = 10,
    DISKACCESS_INTERFACE = 11,
    ORVIKZARP_INTERFACE = 12,
    ORVIKRTMP_INTERFACE = 13,
    ORVIKTALKBACK_INTERFACE = 14,
    PROG_UPLOAD_INTERFACE = 15,
};

// The enumerator's name, "<unknown>" for any other value.
std::ostream& operator<<(std::ostream& os, InterfaceId id);

} // namespace Service
