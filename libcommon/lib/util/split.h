#pragma once

#include <string>
#include <string_view>
#include <vector>

// The pieces of the text between occurrences of the delimiter, in order.
// Without the delimiter in the text, or with an empty delimiter, the whole
// text is the one piece (possibly empty); a delimiter at either end, and two
// in a row, give empty pieces.
std::vector<std::string> split(std::string_view text, std::string_view delimiter);
