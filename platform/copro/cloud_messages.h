#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace Copro {

class Simulator;

// nubrix's cloud messages as the co-processor builds and reads them, as
// tables of named fields (named_payload.h), written from the firmware's
// side: in a DMA buffer 192 (three words), 196 (streaming service), 200
// and 202 (pairing data), 206 (device information), 207 (account
// information) and 211 (codec table, its first entry); in the words 152
// (cloud id), 193 and 194 (enables), 197 (status), 204 (environment), 209
// (codec request), 215 (talkback control) and 225 (direct mode).
//
// The copro-sim commands for them (README.md); false when the verb is not
// one of them.
//   cloud-set ID NAME=VALUE...   sends the structure, answers "answer ID ..."
//                                with what the program wrote back or replied
//   cloud-get ID                 the same with a buffer full of garbage (or
//                                zero words)
bool cloudCommand(Simulator& simulator, const std::string& verb, std::istringstream& in,
                  const std::function<void(const std::string&)>& say);

} // namespace Copro
