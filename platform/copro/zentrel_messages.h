#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Copro {

class Simulator;

// zentrel's configuration messages as the co-processor builds and reads
// them: the payload layouts of ids 23, 64, 65, 112, 113, 114 and 120 as
// tables of named fields, written from the firmware's side.

// One message payload by field name; unnamed fields are 0. Texts are given
// and shown percent-encoded ("%20" for a blank). False for an unknown id or
// field name.
bool buildZentrelPayload(uint16_t id, const std::map<std::string, std::string>& fields, std::vector<uint8_t>& payload,
                         std::string& error);
// Every field of a payload as "name=value" words, in layout order.
std::string describeZentrelPayload(uint16_t id, const std::vector<uint8_t>& payload);

// The copro-sim commands for them (README.md); false when the verb is not
// one of them.
//   zentrel-set ID NAME=VALUE...   sends the payload in a buffer, waits for
//                                  it to come back, answers "answer ID ..."
//   zentrel-get ID                 the same with a payload full of garbage
bool zentrelCommand(Simulator& simulator, const std::string& verb, std::istringstream& in,
                    const std::function<void(const std::string&)>& say);

} // namespace Copro
