/*
 * Describes the command line as a table for GetOptHelper and turns the options it reports into
 * flags, which main reads once parse has succeeded.
 */
#include "options.h"

namespace Kormax {

namespace {

// Lies beyond the range of a character, so an option with only a long name cannot clash with a
// short option's letter.
constexpr int kSyslog = 1000;

// clang-format off
const GetOptHelper::Option kRows[] = {
    {'n',     "",        "", false, "Perform no actions."},
    {'v',     "verbose", "", false, "Runs with extra logging to stdout."},
    {'d',     "debug",   "", false, "Runs with extra debug logging to stdout."},
    {kSyslog, "syslog",  "", false, "--verbose and --debug to syslog instead of stdout."},
    {'h',     "help",    "", false, "Print usage instructions."},
};
// clang-format on

} // namespace

Options::Options(const char* programName)
    : GetOptHelper(kRows, sizeof kRows / sizeof kRows[0]),
      programName(programName)
{ }

std::string Options::usageText() const
{
    return std::string("Usage: ") + programName + " [OPTIONS]\n" + usage(26, 80);
}

StatusT Options::handleOption(int id, const char*)
{
    switch (id) {
    case 'd':
        debug = true;
        return STATUS_OK;
    case 'v':
        verbose = true;
        return STATUS_OK;
    case kSyslog:
        syslog = true;
        return STATUS_OK;
    case 'h':
        exitWithHelp(usageText());
    case -1:
        return STATUS_OK;
    default:
        return unexpectedOption(id);
    }
}

StatusT Options::handleArguments(char**, int count)
{
    // One leftover word is enough for a refusal; a count of 0 passes.
    return count > 0 ? STATUS_INVALID_PARAMETER : STATUS_OK;
}

StatusT Options::handleChoice(int, const char*, int)
{
    // No row in the table offers a choice of values.
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace Kormax
