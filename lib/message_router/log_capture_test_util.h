/*
 * Captures stdout while a test runs and counts substrings in the captured text, so that a test can
 * check log lines.
 */
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "util/log.h"

// Log lines written while it lives (the framework logs to stdout here).
class LogCapture {
public:
    LogCapture()
    {
        setLogOutput(1);
        testing::internal::CaptureStdout();
    }
    ~LogCapture()
    {
        // Fetching the text also ends the capture, so it must happen once, here or in take().
        if (!mTaken)
            testing::internal::GetCapturedStdout();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string take()
    {
        mTaken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool mTaken = false;
};

inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // Stepping by one counts overlaps: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}
