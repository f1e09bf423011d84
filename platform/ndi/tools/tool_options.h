#pragma once

#include <cstddef>
#include <vector>

#include "util/env/getopt_helper.h"

namespace NdiTools {

// The command line of the NDI tools: long options only and nothing after
// them. A --help row with the help id follows the tool's rows and asks for
// the usage; a tool handles its own rows in take() and says in complete()
// whether it has what it needs.
//
//   Options options;
//   int exitStatus = 0;
//   if (!options.parseOrUsage(argc, argv, exitStatus))
//       return exitStatus;
class ToolOptions : public GetOptHelper {
public:
    ToolOptions(const Option* table, size_t count, int helpId);

    // One of the tool's own rows; STATUS_INVALID_PARAMETER refuses it.
    virtual StatusT take(int id, const char* argument) = 0;
    // Whether the parsed options are enough to run.
    virtual bool complete() const = 0;

    StatusT handleOption(int id, const char* argument) final;
    StatusT handleArguments(char** arguments, int count) final;

    // Parses the command line; on a refusal, on help or when incomplete it
    // prints "usage: <program> [options]" and the rows on standard error,
    // sets exitStatus (0 for help, else 1) and returns false.
    bool parseOrUsage(int argc, char** argv, int& exitStatus);

    bool help = false;

private:
    static std::vector<Option> withHelp(const Option* table, size_t count, int helpId);

    int mHelpId;
};

} // namespace NdiTools
