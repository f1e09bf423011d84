/*
 * Runs a table of real shell commands and compares status and collected output for each, including
 * output printed before a failure.
 */
#include "common/execute_command.h"

#include <gtest/gtest.h>

namespace {

// clang-format off
struct CommandCase {
    const char* label;
    const char* command;
    StatusT status;
    // Null where the loop builds the expected text itself.
    const char* output;
};
// $$ is the shell's own process id, so the signal ends the very process that pclose waits for.
const CommandCase kCommands[] = {
    {"silent success",         "true",                                   STATUS_OK,        ""},
    {"output kept on failure", "echo partial; exit 3",                   STATUS_FAILED,    "partial\n"},
    {"ended by a signal",      "echo before; kill -9 $$",                STATUS_NOT_FOUND, "before\n"},
    {"long lines whole",       "head -c 600 /dev/zero | tr '\\0' x; echo", STATUS_OK,      nullptr},
};
// clang-format on

TEST(ExecuteCommand, StatusAndOutputTable)
{
    for (const CommandCase& row : kCommands) {
        SCOPED_TRACE(row.label);
        // Leftover text shows whether the output is emptied first.
        std::string output = "stale";
        EXPECT_EQ(executeCommand(std::string(row.command), output), row.status);
        if (row.output)
            EXPECT_EQ(output, row.output);
        else
            EXPECT_EQ(output, std::string(600, 'x') + "\n");
    }
}

} // namespace
