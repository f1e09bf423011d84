#pragma once

#include <string>

// The cloud client's log and console output. Lines follow the ZARP library's
// logger: only levels 4 (debug) and 6 (error) are written, to standard
// output, and only while output is switched on. Milestones are printed to
// standard output as banners between lines of "%" characters.
namespace ZarpCloud {

// Switches the level-4/6 lines on (true) or off (false, the default).
void setCloudLogEnabled(bool enabled);
bool cloudLogEnabled();

// One log line: message, level, tag ("Class::method").
void cloudLog(const std::string& message, int level, const std::string& tag);

// Writes text to standard output as it is (banners and their lines).
void consolePrint(const std::string& text);

// A line of n "%" characters.
std::string percentLine(int n);

// What stands in a log line or on the console in place of a secret
// (device secret, three words, account token, URLs that carry them).
inline const char* hiddenSecret() { return "<hidden>"; }

} // namespace ZarpCloud
