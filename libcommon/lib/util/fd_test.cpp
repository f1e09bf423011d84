/*
 * Checks that a descriptor has one owner at a time and is closed with it, and that failures give
 * -1 and a single log line. Real descriptors on /dev/null are used, with a separate probe telling
 * whether each is still open.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "util/log.h"
#include "util/testing/log_capture.h"
#include "util/testing/open_file.h"

TEST(Fd, OwnsAndClosesItsDescriptor)
{
    const int raw = ::open("/dev/null", O_RDONLY);
    const Testing::OpenFile file(raw);
    {
        Fd fd(raw);
        ASSERT_TRUE(file.stillOpen());
    }
    EXPECT_FALSE(file.stillOpen());
}

TEST(Fd, MoveTransfersOwnershipAndLeavesNone)
{
    Fd a(::open("/dev/null", O_RDONLY));
    const int raw = a.get();
    Fd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    const Testing::OpenFile moved(raw);
    a.reset(); // closing a moved-from Fd does nothing
    EXPECT_TRUE(moved.stillOpen());

    Fd c(::open("/dev/null", O_RDONLY));
    const Testing::OpenFile other(c.get());
    // Assignment must close what c held before and take over b's descriptor without closing it.
    c = std::move(b);
    EXPECT_FALSE(other.stillOpen());
    EXPECT_EQ(c.get(), raw);
    // After release nobody owns the descriptor, so the test closes it itself.
    EXPECT_EQ(c.release(), raw);
    EXPECT_EQ(c.get(), -1);
    ::close(raw);
}

TEST(Fd, OpenFailureLeavesNone)
{
    Fd fd = Fd::open("/nonexistent/path", O_RDONLY);
    EXPECT_FALSE(fd.valid());
}

TEST(Fd, SetFdFlagsMarksCloseOnExec)
{
    Fd fd(::open("/dev/null", O_RDONLY));
    // Opened without O_CLOEXEC, so the flag is known to be clear before the call.
    ASSERT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(setFdFlags(fd, O_CLOEXEC), FD_CLOEXEC);
    EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    Fd none;
    // Reading the flags of descriptor -1 fails, and that -1 is returned.
    EXPECT_EQ(setFdFlags(none, O_CLOEXEC), -1);
}

TEST(Fd, FailuresLogOneErrorLine)
{
    const struct {
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {[] { EXPECT_FALSE(Fd::open("/nonexistent/path", O_RDONLY).valid()); },
         "Failed to open /nonexistent/path: No such file or directory"},
        {[] {
             Fd none;
             EXPECT_EQ(setFdFlags(none, O_CLOEXEC), -1);
         },
         "Failed to set flags -1: 9: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        const std::string out = Testing::captureLog(c.call);
        // The line starts with its source position; comparing everything after the first blank
        // shows that one message and one newline were logged.
        EXPECT_EQ(out.rfind("libcommon/lib/util/fd:", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.find(' ') + 1), c.text + "\n");
    }
}
