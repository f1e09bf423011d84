#pragma once

#include <chrono>
#include <cstdint>

// Measures the scope it lives in; when the scope took longer than the limit
// it logs a warning naming the source location and the label:
//   "<path>:<line> <label>(): Time check failed: duration=<n>us timeout=<limit>us"
//
//   {
//       TimeCheck check("state", VELTRA_SOURCE_PATH, __LINE__, 100000);
//       ... the work being timed ...
//   }
class TimeCheck {
public:
    TimeCheck(const char* label, const char* path, int line, int64_t limitMicroseconds);
    ~TimeCheck();
    TimeCheck(const TimeCheck&) = delete;
    TimeCheck& operator=(const TimeCheck&) = delete;

private:
    const char* mLabel;
    const char* mPath;
    int mLine;
    int64_t mLimit;
    std::chrono::steady_clock::time_point mStart;
};
