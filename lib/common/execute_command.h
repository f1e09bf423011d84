#pragma once

#include <string>

#include "util/status.h"

// Runs a command through the shell and collects what it prints.
//
// The output is emptied first and then holds everything the command wrote to
// its standard output. STATUS_FAILED when the shell cannot be started (the
// output is then left as it was) or the command ends with a non-zero exit
// code; STATUS_NOT_FOUND when it was ended by a signal; STATUS_OK otherwise.
StatusT executeCommand(const char* command, std::string& output);
StatusT executeCommand(const std::string& command, std::string& output);
