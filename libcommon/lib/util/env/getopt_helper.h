#pragma once

#include <cstdint>
#include <getopt.h>
#include <map>
#include <string>
#include <vector>

#include "util/status.h"

// A command line declared as a table of rows, parsed with getopt_long. A
// program derives from it and handles its own rows.
class GetOptHelper {
public:
    enum Kind {
        kHandled = 0, // handleOption
        kHelpLine = 1, // help text copied into the usage, not an option
        kChoice = 2, // the argument must be a word of the row's choices
        kFlag = 3, // sets the row's bool
    };

    struct Option {
        Option(int id, const char* longName, const char* defaultText, bool takesArgument, const char* help)
            : id(id),
              longName(longName),
              defaultText(defaultText),
              takesArgument(takesArgument),
              help(help)
        { }

        int id;
        const char* longName;
        const char* defaultText;
        bool takesArgument;
        const char* help;
        int kind = kHandled;
        std::map<std::string, int> choices;
        bool* flag = nullptr;
    };

    // A row whose argument must be one of the words of the map.
    static Option choice(Option row, std::map<std::string, int> words);

    GetOptHelper(const Option* table, size_t count);
    virtual ~GetOptHelper() = default;

    virtual StatusT handleOption(int id, const char* argument) = 0;
    virtual StatusT handleArguments(char** arguments, int count) = 0;
    virtual StatusT handleChoice(int id, const char* argument, int value);
    virtual StatusT invalidChoice(int id, const char* argument);

    // Stops at the first handler that refuses and returns its status.
    StatusT parse(int argc, char** argv);
    const Option* optFor(const char* longName) const;
    std::string usage(unsigned column, unsigned width) const;

    const std::string& shortOptions() const { return mShortOptions; }
    const std::vector<option>& longOptions() const { return mLongOptions; }

private:
    const Option* rowFor(int id) const;

    std::vector<Option> mRows;
    std::vector<option> mLongOptions;
    std::string mShortOptions;
};

// An option's whole 32-bit number, in base 0 (decimal, 0x hexadecimal,
// leading-0 octal); false for an empty text, trailing characters or a value
// beyond 32 bits.
bool parseOptionU32(const char* text, uint32_t& value);

// What the programs' option handlers do alike. The messages go to standard
// output, where the programs print their option errors.
// "Unexpected option <id> <character>"; refuses.
StatusT unexpectedOption(int id);
// "Invalid option <id>"; refuses.
StatusT invalidOption(int id);
// Writes this process's id and a newline to path (for a service manager
// watching the program); "Unable to write to pid file <path>" and refuses
// when it cannot.
StatusT writePidFile(const char* path);
// Prints the help text and ends the program with status 0 (--help).
[[noreturn]] void exitWithHelp(const std::string& text);
