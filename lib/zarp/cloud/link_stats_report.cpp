/*
 * Turns one set of link statistics into the JSON text of a post-stats message: the float fields
 * pass through twoDecimals, the unsigned ones are cast to signed 32-bit integers and the text
 * field goes in unchanged.
 */
#include "zarp/cloud/link_stats_report.h"

#include <cmath>

#include "zarp/cloud/cloud_json.h"

namespace ZarpCloud {

double twoDecimals(float value)
{
    // The largest floats whose truncation still fits a 32-bit integer.
    constexpr float kHigh = 2147483520.0f;
    constexpr float kLow = -2147483648.0f;
    volatile float hundredfold = value * 100.0f; // single precision, as the cloud expects
    float scaled = hundredfold;
    if (std::isnan(scaled))
        scaled = 0.0f;
    else if (scaled > kHigh)
        scaled = kHigh;
    else if (scaled < kLow)
        scaled = kLow;
    // The cast drops the fraction, so 1.239 gives 123 and then 1.23; the clamps come first because
    // an out-of-range conversion would be undefined.
    return static_cast<double>(static_cast<int32_t>(scaled)) / 100.0;
}

std::string postStatsMessage(const LinkStatsReport& r)
{
    nlohmann::json stats = {
        {"cq", static_cast<int32_t>(r.cq)}, {"re", twoDecimals(r.re)},
        {"mx", static_cast<int32_t>(r.mx)}, {"mi", static_cast<int32_t>(r.mi)},
        {"lr", twoDecimals(r.lr)},          {"su", twoDecimals(r.su)},
        {"bo", twoDecimals(r.bo)},          {"fr", twoDecimals(r.fr)},
        {"la", twoDecimals(r.la)},          {"wm", r.wm},
    };
    return compactJson(nlohmann::json{{"action", "post-stats"}, {"stats", stats}});
}

} // namespace ZarpCloud
