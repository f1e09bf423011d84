/*
 * Writes values as shell words, reads them back and checks text before it is stored. What
 * shellQuote writes, decodeShellValue turns back into the same text.
 */
#include "shell_text.h"

#include <cctype>

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

bool isPlainText(const std::string& text)
{
    // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fail the test.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool isOptionSafeText(const std::string& text)
{
    if (!isPlainText(text))
        return false;
    // "a -b" is refused, "a-b" and "-a" pass. Tabs and newlines have already failed isPlainText,
    // so a space is the only separator left.
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] == '-' && text[i - 1] == ' ')
            return false;
    return true;
}

bool decodeShellValue(const std::string& word, std::string& value)
{
    value.clear();
    // The length test lets a lone " fall through as a bare value. Backslashes between double
    // quotes are kept as they are.
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
        value = word.substr(1, word.size() - 2);
        return true;
    }
    if (word.empty() || word.front() != '\'') {
        value = word;
        return true;
    }
    // A sequence of single-quoted runs joined by \' escapes.
    size_t at = 0;
    // 'O'\''Hara' is read as O, then the escaped quote, then Hara. On failure, value keeps what
    // was decoded so far.
    while (at < word.size()) {
        if (word[at] == '\'') {
            const size_t end = word.find('\'', at + 1);
            if (end == std::string::npos)
                return false;
            value.append(word, at + 1, end - at - 1);
            at = end + 1;
        } else if (word[at] == '\\' && at + 1 < word.size()) {
            value += word[at + 1];
            at += 2;
        } else {
            return false;
        }
    }
    return true;
}
