#pragma once

#include <cstddef>
#include <string>

// The longest address list that IsValidIpList looks at: far more than any
// list of discovery servers, and short enough for the regular expression.
constexpr size_t kMaxIpListLength = 1024;

// True when the whole text is one or more dotted IPv4 addresses, each with an
// optional ":port" of up to five digits, separated by commas (a trailing
// comma allowed). Octet values and port ranges are not checked. Texts longer
// than kMaxIpListLength are refused.
bool IsValidIpList(const std::string& list);
