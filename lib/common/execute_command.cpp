/*
 * Runs a command through popen, gathers its output to the end and turns the wait status into a
 * StatusT.
 */
#include "common/execute_command.h"

#include <cstdio>
#include <sys/wait.h>

StatusT executeCommand(const char* command, std::string& output)
{
    FILE* stream = popen(command, "r");
    if (!stream)
        return STATUS_FAILED;
    output.clear();
    // A longer line arrives in pieces of up to 255 characters, which the appending joins again.
    char line[256];
    while (fgets(line, sizeof line, stream))
        output += line;
    const int status = pclose(stream);
    if (status == -1)
        return STATUS_FAILED;
    if (WIFSIGNALED(status))
        return STATUS_NOT_FOUND;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return STATUS_FAILED;
    return STATUS_OK;
}

StatusT executeCommand(const std::string& command, std::string& output)
{
    return executeCommand(command.c_str(), output);
}
