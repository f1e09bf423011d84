#pragma once

#include <string>
#include <vector>

namespace Time {

// The 195 NTP servers that synchronisation goes through in turn.
const std::vector<std::string>& ntpServers();

} // namespace Time
