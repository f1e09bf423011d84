#pragma once

#include <string>

namespace NdiRx {

// Whether the whole text is a list of discovery servers: one or more
// groups, each a dotted IPv4 address of one-to-three-digit numbers,
// optionally ":" and a port of one to five digits, optionally ",". Decided
// in one pass over the text (every way of reading it at once), so no text
// can make it slow.
bool isValidServerList(const std::string& text);

} // namespace NdiRx
