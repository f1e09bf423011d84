#pragma once

#include <string>
#include <vector>

// Reading nmcli's terse output, in which a ":" inside a value is written
// "\:" and a backslash "\\".
namespace Network::Nmcli {

// The fields of one terse line, split at the colons that are not escaped,
// each with its escapes undone.
std::vector<std::string> fields(const std::string& line);

// One "key:value" line: the key before the first unescaped colon and the
// value after it, escapes undone. False when the line has no colon.
bool keyValue(const std::string& line, std::string& key, std::string& value);

// The lines of a text, without their line ends; a last line without one
// counts too.
std::vector<std::string> lines(const std::string& text);

// The lines that contain the word (as grep selects them), or that do not.
std::vector<std::string> grep(const std::string& text, const std::string& word, bool invert = false);

} // namespace Network::Nmcli
