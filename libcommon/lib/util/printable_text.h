#pragma once

#include <string>
#include <string_view>

// Text a peer gave (a file name, a key, a destination) as it may go into a
// log line: control characters, DEL, the C1 controls in UTF-8 and the
// backslash come out as \n, \t, \r, \\ or \xNN, so the text can neither end
// the line early, forge one of its own nor drive a terminal. Other bytes,
// UTF-8 included, pass as they are.
std::string printableText(std::string_view text);
