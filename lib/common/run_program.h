#pragma once

#include <string>
#include <vector>

#include "util/status.h"

// Runs a program with its arguments as they are, without a shell, so that
// no text taken from outside (a network name, a password) can change what
// runs. The program is looked up on PATH when its name has no "/".
struct ProgramRun {
    std::vector<std::string> argv;
    // Standard error joins the collected output (a shell's "2>&1").
    bool mergeStderr = false;
    // A descriptor the program finds as its descriptor 3 ("/dev/fd/3"), for
    // data that must not appear on its command line; -1 for none.
    int passFd = -1;
};

// Collects the program's standard output into `output` and waits for it.
// STATUS_OK for exit status 0, STATUS_FAILED for any other exit status or
// when it cannot be started, STATUS_NOT_FOUND when a signal ended it.
StatusT runProgram(const ProgramRun& run, std::string& output);

// The same, for the exit status alone (the output is dropped).
StatusT runProgram(const ProgramRun& run);
