#pragma once

// Test support: a command line parsed from a list of words. Only tests
// include this (it needs GoogleTest).

#include <cstdio>
#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "util/env/getopt_helper.h"

namespace Testing {

// Parses the words as the command line of `program`, getopt's state reset
// first (a parse may follow another) and its own messages off.
inline StatusT parseWords(GetOptHelper& helper, std::vector<std::string> words, const char* program = "prog")
{
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    optind = 0;
    opterr = 0;
    return helper.parse(static_cast<int>(words.size()), argv.data());
}

struct ParsedWords {
    StatusT status;
    std::string out; // what the handlers printed on standard output
};

// The same, with what was printed meanwhile.
inline ParsedWords parseWordsPrinting(GetOptHelper& helper, std::vector<std::string> words, const char* program)
{
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    const StatusT status = parseWords(helper, std::move(words), program);
    fflush(stdout);
    return {status, ::testing::internal::GetCapturedStdout()};
}

} // namespace Testing
