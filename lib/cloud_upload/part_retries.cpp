/*
 * A part has a map entry only while its latest try has failed: noteFailure creates or extends it,
 * mayGo reads it and noteSuccess erases it.
 */
#include "cloud_upload/part_retries.h"

#include <algorithm>

namespace CloudUpload {

std::chrono::seconds PartRetries::delayAfter(uint32_t failures)
{
    std::chrono::seconds delay = kFirstDelay;
    // Doubling stops once the cap is reached, so a huge count cannot overflow; 7 failures give 64
    // s, cut to 60 s below.
    for (uint32_t i = 1; i < failures && delay < kMaxDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxDelay);
}

PartRetries::Verdict PartRetries::noteFailure(uint64_t offset, TimePoint now)
{
    Part& part = mParts[offset];
    ++part.failures;
    const std::chrono::seconds delay = delayAfter(part.failures);
    part.notBefore = now + delay;
    return {delay, part.failures >= kSetAsideFailures};
}

bool PartRetries::mayGo(uint64_t offset, TimePoint now) const
{
    const auto it = mParts.find(offset);
    return it == mParts.end() || now >= it->second.notBefore;
}

void PartRetries::noteSuccess(uint64_t offset)
{
    mParts.erase(offset);
}

} // namespace CloudUpload
