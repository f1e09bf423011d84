// Programs run without a shell: arguments arrive as they were given.
#include "common/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each row runs one program and compares status and output. The first row hands printf text that a
// shell would expand or unquote, so its output shows that the arguments arrive untouched.
TEST(RunProgramTest, OutcomesAndOutput)
{
    struct Row {
        const char* label;
        ProgramRun run;
        StatusT expected;
        std::string output;
    };
    const Row rows[] = {
        {"success",
         {{"printf", "%s|", "a b", "$(touch /tmp/never)", "\"q\""}},
         STATUS_OK,
         "a b|$(touch /tmp/never)|\"q\"|"},
        {"empty output", {{"true"}}, STATUS_OK, ""},
        {"exit status 3 keeps the output", {{"sh", "-c", "echo out; exit 3"}}, STATUS_FAILED, "out\n"},
        {"stderr left out", {{"sh", "-c", "echo err >&2"}}, STATUS_OK, ""},
        {"stderr merged", {{"sh", "-c", "echo err >&2"}, true}, STATUS_OK, "err\n"},
        {"killed by a signal", {{"sh", "-c", "kill -9 $$"}}, STATUS_NOT_FOUND, ""},
        {"no such program", {{"/nonexistent/program"}}, STATUS_FAILED, ""},
        {"no arguments", {{}}, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Text left from before must be gone in each row, also where no program runs because argv
        // is empty.
        std::string output = "stale";
        EXPECT_EQ(row.expected, runProgram(row.run, output));
        EXPECT_EQ(row.output, output);
    }
    // The file would exist if the $(touch ...) argument had been carried out.
    EXPECT_NE(0, access("/tmp/never", F_OK));
}

TEST(RunProgramTest, PassedDescriptorIsDescriptorThree)
{
    // Close-on-exec, so the program has the descriptor only because passFd names it.
    const int fd = memfd_create("secret", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(6, write(fd, "secret", 6));
    lseek(fd, 0, SEEK_SET);
    ProgramRun run{{"cat", "/dev/fd/3"}};
    run.passFd = fd;
    std::string output;
    EXPECT_EQ(STATUS_OK, runProgram(run, output));
    EXPECT_EQ("secret", output);
    close(fd);
}

} // namespace
