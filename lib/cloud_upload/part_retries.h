#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace CloudUpload {

// The pacing of one file's parts after their transfers failed: a part waits
// before its next try, 1 s after its first failure and twice as long after
// each further one in a row, at most 60 s; after kSetAsideFailures failures
// in a row its file should make way for the files queued behind it. A
// success forgets the part. Plain data: the owner guards it.
//
//   PartRetries retries;
//   PartRetries::Verdict v = retries.noteFailure(offset, now);   // v.delay == 1 s
//   retries.mayGo(offset, now);                                   // false
//   retries.mayGo(offset, now + v.delay);                         // true
//   retries.noteSuccess(offset);
class PartRetries {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::seconds kFirstDelay{1};
    static constexpr std::chrono::seconds kMaxDelay{60};
    static constexpr uint32_t kSetAsideFailures = 3;

    // The wait after the given number of failures in a row (at least 1).
    static std::chrono::seconds delayAfter(uint32_t failures);

    struct Verdict {
        std::chrono::seconds delay;
        // The part has failed kSetAsideFailures times in a row or more.
        bool setAside;
    };
    // The part at offset failed at now: it may go again at now + delay.
    Verdict noteFailure(uint64_t offset, TimePoint now);
    // No wait of the part at offset is pending at now.
    bool mayGo(uint64_t offset, TimePoint now) const;
    void noteSuccess(uint64_t offset);

private:
    struct Part {
        uint32_t failures = 0;
        TimePoint notBefore{};
    };
    std::map<uint64_t, Part> mParts;
};

} // namespace CloudUpload
