#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Copro {

class Simulator;

// A message structure as a table of named fields, so that tests and a person
// at the console can build and read the programs' structures by name.
struct PayloadField {
    enum Kind {
        kNumber, // little-endian, 1, 2 or 4 bytes
        kText, // NUL-terminated within the field
        kBytes, // raw bytes; shown without the trailing NULs
    };
    const char* name;
    size_t offset;
    size_t size;
    Kind kind;
};

struct PayloadLayout {
    uint16_t id;
    size_t size;
    std::vector<PayloadField> fields;
    // In a DMA buffer (written back by the program) or in the message's
    // words (answered by a reply on the same id).
    bool inBuffer = true;
};

// The payload of the fields given by name; unnamed fields are 0. Texts and
// bytes are given percent-encoded ("%20" for a blank). False for an unknown
// field name.
bool buildPayload(const PayloadLayout& layout, const std::map<std::string, std::string>& fields,
                  std::vector<uint8_t>& payload, std::string& error);
// Every field as "name=value" words, in layout order.
std::string describePayload(const PayloadLayout& layout, const std::vector<uint8_t>& payload);

// The "<prefix>-set ID NAME=VALUE..." and "<prefix>-get ID" commands over a
// set of layouts; false when the verb is not one of them. A buffer layout
// goes out in a fresh buffer and is answered, once the buffer is back, with
// "answer ID ..." and every field of what came back; a words layout goes out
// as the message's words and is answered with the fields of the program's
// reply on the id. "-get" sends a buffer full of garbage (the program must
// not read it), or zero words.
bool namedPayloadCommand(Simulator& simulator, const std::vector<PayloadLayout>& layouts, const std::string& prefix,
                         const std::string& verb, std::istringstream& in,
                         const std::function<void(const std::string&)>& say);

} // namespace Copro
