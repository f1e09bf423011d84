/*
 * Maps a status value to the spelling of its constant through one switch, for messages and logs.
 */
#include "util/status.h"

const char* statusName(StatusT status)
{
    // StatusT is a plain integer, not an enum, so the compiler cannot point out a constant that
    // lacks a case: a new one prints as "<unknown>" until it is added here. The strings are
    // literals, so the caller may keep the pointer and must not free it.
    switch (status) {
    case STATUS_OK:
        return "STATUS_OK";
    case STATUS_NOT_FOUND:
        return "STATUS_NOT_FOUND";
    case STATUS_NOT_ENOUGH_SPACE:
        return "STATUS_NOT_ENOUGH_SPACE";
    case STATUS_NOT_AVAILABLE:
        return "STATUS_NOT_AVAILABLE";
    case STATUS_INVALID_PARAMETER:
        return "STATUS_INVALID_PARAMETER";
    case STATUS_OUT_OF_RANGE:
        return "STATUS_OUT_OF_RANGE";
    case STATUS_NOT_IMPLEMENTED:
        return "STATUS_NOT_IMPLEMENTED";
    case STATUS_FAILED:
        return "STATUS_FAILED";
    case STATUS_OVERFLOW:
        return "STATUS_OVERFLOW";
    case STATUS_INVALID_OPERATION:
        return "STATUS_INVALID_OPERATION";
    case STATUS_DISCONNECTED:
        return "STATUS_DISCONNECTED";
    case STATUS_EXIT:
        return "STATUS_EXIT";
    case STATUS_TIMEOUT:
        return "STATUS_TIMEOUT";
    case STATUS_NOTHING_TO_DO:
        return "STATUS_NOTHING_TO_DO";
    case STATUS_NOT_READY:
        return "STATUS_NOT_READY";
    default:
        return "<unknown>";
    }
}
