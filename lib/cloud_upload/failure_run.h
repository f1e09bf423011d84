#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace CloudUpload {

// Keeps a run of identical failures to one log line: a store that refuses
// a part for ever, or a peer that has gone, would otherwise fill the log
// with the same line every try. The caller logs a failure when it is the
// first of its run, and the run's length when a success ends it.
//
//   CloudUpload::FailureRun run;
//   if (run.failed("HTTP 503") == 1)
//       LOG_ERROR << "PUT refused: HTTP 503";
//   ...
//   if (const uint32_t failures = run.succeeded())
//       LOG_INFO << "PUT stored again after " << failures << " failures";
//
// Any thread; it cannot fail.
class FailureRun {
public:
    // Notes a failure; the number of failures of this run so far (1: the
    // first, log it). A failure that differs from the run's starts a new one.
    uint32_t failed(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFailures == 0 || what != mWhat) {
            mWhat = what;
            mFailures = 0;
        }
        return ++mFailures;
    }

    // A success ends the run: the failures it had (0: there was none).
    uint32_t succeeded()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const uint32_t failures = mFailures;
        mFailures = 0;
        mWhat.clear();
        return failures;
    }

private:
    std::mutex mMutex; // guards both below
    std::string mWhat;
    uint32_t mFailures = 0;
};

} // namespace CloudUpload
