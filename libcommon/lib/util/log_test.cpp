/*
 * Checks the plain log statements by comparing captured output with the exact lines expected: the
 * verbosity gate, source locations, line splitting, format flags, recovery of a failed stream, and
 * status checks. Verbosity and output mode are process-wide, so a test that changes them has to
 * leave the defaults behind for the next one.
 */
#include "util/log.h"

#include "util/testing/log_capture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class Logging : public ::testing::Test {
protected:
    // Puts back the initial verbosity, under which warnings pass and info lines do not.
    void TearDown() override { setLogLevel(4); }
    template <class F>
    std::string capture(F&& statements)
    {
        return Testing::captureLog(statements);
    }
};

int sideEffects = 0;
int bump()
{
    return ++sideEffects;
}

} // namespace

// A statement prints when its priority is at or below the verbosity: 6 prints at 6 and 7 but not
// at 4. The newline comes from the end of the statement.
TEST_F(Logging, PriorityGateAndLineShapes)
{
    const struct {
        int verbosity;
        int priority;
        std::string expected;
    } cases[] = {
        {4, 6, ""},
        {6, 6, "Build pipeline\n"},
        {7, 6, "Build pipeline\n"},
        {4, 4, "Build pipeline\n"},
        {3, 4, ""},
        {7, 7, "Build pipeline\n"},
        {6, 7, ""},
    };
    for (const auto& c : cases) {
        setLogLevel(c.verbosity);
        const std::string out = capture([&] {
            switch (c.priority) {
            case 4:
                LOG_WARNING << "Build pipeline";
                break;
            case 6:
                LOG_INFO << "Build pipeline";
                break;
            case 7:
                LOG_DEBUG << "Build pipeline";
                break;
            }
        });
        EXPECT_EQ(out, c.expected) << "verbosity " << c.verbosity << " priority " << c.priority;
    }
}

TEST_F(Logging, ErrorAndCriticalCarryTheSourceLocation)
{
    int line = 0;
    const std::string out = capture([&] {
        line = __LINE__ + 1;
        LOG_ERROR << "x";
        LOG_CRITICAL << "y";
    });
    const std::string where = "libcommon/lib/util/log_test:";
    EXPECT_EQ(out, where + std::to_string(line) + " x\n*critical* " + where + std::to_string(line + 1) + " y\n");
}

TEST_F(Logging, EmbeddedNewlinesMakeSeveralLines)
{
    setLogLevel(6);
    EXPECT_EQ(capture([] { LOG_INFO << "a\nb"; }), "a\nb\n");
    EXPECT_EQ(capture([] { LOG_INFO << "a\n"; }), "a\n");
    // "d\n" completes the pending 'c' into one line; 'e' waits until the statement ends.
    EXPECT_EQ(capture([] { LOG_INFO << 'c' << "d\n" << 'e'; }), "cd\ne\n");
}

// The gate is the condition of the loop around the statement, so bump() does not run at all for
// priorities 6 and 7.
TEST_F(Logging, StatementsAboveVerbosityDoNotEvaluateArguments)
{
    sideEffects = 0;
    capture([] {
        LOG_INFO << bump();
        LOG_DEBUG << bump();
    });
    EXPECT_EQ(sideEffects, 0);
    capture([] { LOG_WARNING << bump(); });
    EXPECT_EQ(sideEffects, 1);
}

TEST_F(Logging, FormatFlagsDoNotLeakAndShowBase)
{
    const std::string out = capture([] {
        LOG_WARNING << std::hex << 255;
        LOG_WARNING << 255;
    });
    EXPECT_EQ(out, "0xff\n255\n");
}

TEST_F(Logging, BrokenStreamIsReportedAndReset)
{
    const char* nothing = nullptr;
    const std::string out = capture([&] {
        // Streaming a null char pointer sets badbit, which fail() reports too, hence bad=1 fail=1
        // below.
        LOG_WARNING << "before " << nothing;
        LOG_WARNING << "after";
    });
    EXPECT_EQ(out, "before \n*-*-*ERROR*-*-* LOG stream has failed: good=0 bad=1 fail=1 eof=0\nafter\n");
}

TEST_F(Logging, CheckStatus)
{
    EXPECT_EQ(capture([] { CHECK_STATUS(STATUS_OK); }), "");
    int line = 0;
    const std::string out = capture([&] {
        line = __LINE__ + 1;
        CHECK_STATUS(STATUS_INVALID_PARAMETER);
    });
    EXPECT_EQ(out,
              "[libcommon/lib/util/log_test:" + std::to_string(line) + "] err_code = 22 (STATUS_INVALID_PARAMETER)\n");
    // CHECK_STATUS logs only at a verbosity above 2, so even a failed status is silent here.
    setLogLevel(2);
    EXPECT_EQ(capture([] { CHECK_STATUS(STATUS_FAILED); }), "");
}

TEST_F(Logging, StderrMode)
{
    setLogOutput(2);
    ::testing::internal::CaptureStderr();
    LOG_WARNING << "to stderr";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
    // TearDown resets only the level, so the mode is put back here.
    setLogOutput(-1);
}
