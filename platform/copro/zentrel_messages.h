#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace Copro {

class Simulator;

// zentrel's configuration messages as the co-processor builds and reads
// them: the payload layouts of ids 23, 64, 65, 112, 113, 114 and 120 as
// tables of named fields (named_payload.h), written from the firmware's
// side. Texts are given and shown percent-encoded ("%20" for a blank).

// The copro-sim commands for them (README.md); false when the verb is not
// one of them.
//   zentrel-set ID NAME=VALUE...   sends the payload in a buffer, waits for
//                                  it to come back, answers "answer ID ..."
//   zentrel-get ID                 the same with a payload full of garbage
bool zentrelCommand(Simulator& simulator, const std::string& verb, std::istringstream& in,
                    const std::function<void(const std::string&)>& say);

} // namespace Copro
