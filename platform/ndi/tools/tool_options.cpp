/*
 * Adds a help row to a tool's option table and turns the command line into a decision to run or to
 * print the usage. handleOption keeps the end marker and the help id to itself and passes other
 * ids to take().
 */
#include "tool_options.h"

#include <cstdio>

namespace NdiTools {

std::vector<GetOptHelper::Option> ToolOptions::withHelp(const Option* table, size_t count, int helpId)
{
    std::vector<Option> rows(table, table + count);
    rows.emplace_back(helpId, "help", "", false, "this text");
    return rows;
}

// The helper keeps its own copy of the rows.
ToolOptions::ToolOptions(const Option* table, size_t count, int helpId)
    : GetOptHelper(withHelp(table, count, helpId).data(), count + 1),
      mHelpId(helpId)
{ }

StatusT ToolOptions::handleOption(int id, const char* argument)
{
    if (id == -1) // the end of the options
        return STATUS_OK;
    if (id == mHelpId) {
        help = true;
        return STATUS_OK;
    }
    return take(id, argument);
}

StatusT ToolOptions::handleArguments(char**, int count)
{
    return count == 0 ? STATUS_OK : STATUS_INVALID_PARAMETER;
}

bool ToolOptions::parseOrUsage(int argc, char** argv, int& exitStatus)
{
    // Parsing comes first, since it sets what help and complete() report; help wins even when the
    // options suffice.
    if (parse(argc, argv) == STATUS_OK && !help && complete())
        return true;
    fprintf(stderr, "usage: %s [options]\n%s", argv[0], usage(28, 100).c_str());
    exitStatus = help ? 0 : 1;
    return false;
}

} // namespace NdiTools
