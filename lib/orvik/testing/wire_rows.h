#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace OrvikCloud {
namespace testing {

// One datagram written by an endpoint's writer, with the bytes it must be.
struct WireRow {
    std::string label;
    // "OrvikIPCMessages" or "OrvikIPCMessagesToClient".
    std::string envelope;
    std::vector<uint8_t> written;
    std::vector<uint8_t> expected;
};

// Every writer of the server and client endpoints, with the table's values.
std::vector<WireRow> wireRows();

} // namespace testing
} // namespace OrvikCloud
