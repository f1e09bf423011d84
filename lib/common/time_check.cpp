/*
 * Reads the steady clock on construction and on destruction and logs a warning when the difference
 * exceeds the limit; a duration equal to the limit logs nothing.
 */
#include "common/time_check.h"

#include "util/log.h"

// Label and path are kept as pointers, so both strings must outlive the object.
TimeCheck::TimeCheck(const char* label, const char* path, int line, int64_t limitMicroseconds)
    : mLabel(label),
      mPath(path),
      mLine(line),
      mLimit(limitMicroseconds),
      mStart(std::chrono::steady_clock::now())
{ }

TimeCheck::~TimeCheck()
{
    const int64_t duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - mStart).count();
    if (duration > mLimit)
        LOG_WARNING_LIMITED << mPath << ':' << mLine << ' ' << mLabel << "(): Time check failed: duration=" << duration
                            << "us timeout=" << mLimit << "us";
}
