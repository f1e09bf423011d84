#pragma once

#include <string>

// The cloud client's log and console output, through the ZARP library's
// own facility (zarp::Logger): only levels 4 (debug) and 6 (error) are
// written, to standard output, and only while the library's log is switched
// on. Milestones are printed to standard output as banners between lines of
// "%" characters, whatever the switch says.
namespace ZarpCloud {

// One log line: message, level, tag ("Class::method").
void cloudLog(const std::string& message, int level, const std::string& tag);

// Writes text to standard output as it is (banners and their lines).
void consolePrint(const std::string& text);

// A line of n "%" characters.
std::string percentLine(int n);

// What stands in a log line or on the console in place of a secret
// (device secret, three words, account token, show token, stream key,
// ZARP key, URLs that carry them).
inline const char* hiddenSecret()
{
    return "<hidden>";
}

} // namespace ZarpCloud
