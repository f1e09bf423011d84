/*
 * Prints an interface id as its enumerator's name.
 */
#include "service_common/interface_id.h"

namespace Service {

std::ostream& operator<<(std::ostream& os, InterfaceId id)
{
    // Without a default case, a compiler that checks switches can point out a new enumerator that
    // has no name here.
    switch (id) {
    case SERVICE_INTERFACE_NONE:
        return os << "SERVICE_INTERFACE_NONE";
    case SERVICE_INTERFACE:
        return os << "SERVICE_INTERFACE";
    case DEBUG_FILES_INTERFACE:
        return os << "DEBUG_FILES_INTERFACE";
    case DISKACCESS_INTERFACE:
        return os << "DISKACCESS_INTERFACE";
    case ORVIKZARP_INTERFACE:
        return os << "ORVIKZARP_INTERFACE";
    case ORVIKRTMP_INTERFACE:
        return os << "ORVIKRTMP_INTERFACE";
    case ORVIKTALKBACK_INTERFACE:
        return os << "ORVIKTALKBACK_INTERFACE";
    case PROG_UPLOAD_INTERFACE:
        return os << "PROG_UPLOAD_INTERFACE";
    }
    // Reached by values such as 2, which the fixed underlying type allows an id to hold.
    return os << "<unknown>";
}

} // namespace Service
