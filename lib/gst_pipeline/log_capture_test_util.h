#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "util/log.h"

// Runs the statements with the log on standard output at the default
// verbosity and returns what they logged.
template <class F>
std::string captureLog(F&& statements)
{
    setLogOutput(0);
    setLogLevel(4);
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    statements();
    fflush(stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    setLogOutput(-1);
    return text;
}
