#pragma once

#include <cstdint>
#include <string>

// The link statistics of one evaluation, as the show connection sends them
// to the cloud in its "post-stats" message.
namespace ZarpCloud {

struct LinkStatsReport {
    uint32_t cq = 0; // connection quality
    float re = 0;
    uint32_t mx = 0;
    uint32_t mi = 0;
    float lr = 0;
    float su = 0;
    float bo = 0;
    float fr = 0;
    float la = 0;
    std::string wm = "none";
};

// A value with two decimals: multiplied by 100 in single precision,
// truncated toward zero, divided by 100. A value that is not finite or whose
// hundredfold does not fit 32 bits is clamped first (NaN counts as 0).
double twoDecimals(float value);

// {"action":"post-stats","stats":{...}}, compact.
std::string postStatsMessage(const LinkStatsReport& report);

} // namespace ZarpCloud
