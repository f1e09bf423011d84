#pragma once

// Test support: what the framework's log statements wrote while a piece of
// code ran. Only tests include this (it needs GoogleTest).

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "util/log.h"

namespace Testing {

// Sends log records to standard output and collects them while it lives;
// the previous output mode comes back afterwards.
class LogCapture {
public:
    LogCapture()
        : mMode(Syslog::outputMode)
    {
        setLogOutput(0);
        fflush(stdout);
        ::testing::internal::CaptureStdout();
    }
    ~LogCapture() { take(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture and returns what was logged.
    std::string take()
    {
        if (mTaken)
            return {};
        mTaken = true;
        fflush(stdout);
        std::string text = ::testing::internal::GetCapturedStdout();
        setLogOutput(mMode);
        return text;
    }

private:
    int mMode;
    bool mTaken = false;
};

// What the statements logged at the current verbosity.
template <class F>
std::string captureLog(F&& statements)
{
    LogCapture capture;
    statements();
    return capture.take();
}

// A fixture for tests that log: each test runs at the verbosity given (it
// may set another), and the process's comes back afterwards.
class LogLevelTest : public ::testing::Test {
protected:
    explicit LogLevelTest(int level = 4) { setLogLevel(level); }
    ~LogLevelTest() override { setLogLevel(mVerbosity); }

private:
    const int mVerbosity = Syslog::verbosity;
};

inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace Testing
