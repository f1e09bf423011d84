#pragma once

#include "util/env/getopt_helper.h"

namespace Kormax {

// kormax's command line: -v/--verbose, -d/--debug, --syslog, -h/--help; -n is
// listed but refused, as is any non-option argument.
class Options : public GetOptHelper {
public:
    explicit Options(const char* programName);

    StatusT handleOption(int id, const char* argument) override;
    StatusT handleArguments(char** arguments, int count) override;
    StatusT handleChoice(int id, const char* argument, int value) override;

    // "Usage: <program> [OPTIONS]" and the option table's help.
    std::string usageText() const;

    bool syslog = false;
    bool verbose = false;
    bool debug = false;
    const char* programName;
};

} // namespace Kormax
