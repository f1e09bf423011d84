#pragma once

#include <string>

// The configuration files are read by the init scripts as shell: values that
// come from outside are written so that the shell yields exactly the value.

// The text in single quotes, each ' written as '\''.
std::string shellQuote(const std::string& text);

// No control characters (a value is one line of text).
bool isPlainText(const std::string& text);

// Plain text that cannot add or split options when the shell splits it into
// words: no word after the first begins with '-'.
bool isOptionSafeText(const std::string& text);

// The value of a KEY=value word as the files hold it: single-quoted (with
// '\'' escapes), double-quoted, or bare. False for a broken quoted form.
bool decodeShellValue(const std::string& word, std::string& value);
