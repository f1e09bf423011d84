/*
 * Turns nmcli's terse text into lines, fields and key-value pairs, and keeps no state between
 * calls. The whole output is first cut by lines or grep, which leave escapes in place; single
 * lines then go to fields or keyValue, which undo them.
 */
#include "network/nmcli_text.h"

#include <sstream>

namespace Network::Nmcli {

std::vector<std::string> fields(const std::string& line)
{
    // Starting with one empty field keeps out.back() valid from the first character. An empty line
    // therefore yields one empty field, and "a:b:" yields a, b and an empty field.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
            out.back() += line[++i];
        } else if (c == ':') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

bool keyValue(const std::string& line, std::string& key, std::string& value)
{
    for (size_t i = 0; i < line.size(); ++i) {
        // The character after a backslash cannot end the key: in a\:b:c the split falls at index
        // 4, giving key a:b and value c.
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            continue;
        }
        if (line[i] == ':') {
            const std::vector<std::string> keyPart = fields(line.substr(0, i));
            key = keyPart.empty() ? "" : keyPart[0];
            // The value is one field however many escaped colons it holds.
            value.clear();
            const std::string rest = line.substr(i + 1);
            for (size_t j = 0; j < rest.size(); ++j) {
                if (rest[j] == '\\' && j + 1 < rest.size() && (rest[j + 1] == ':' || rest[j + 1] == '\\'))
                    value += rest[++j];
                else
                    value += rest[j];
            }
            return true;
        }
    }
    // Without a separator, key and value keep what the caller had in them.
    return false;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Comparing with invert flips the choice. An empty word counts as found in each line.
std::vector<std::string> grep(const std::string& text, const std::string& word, bool invert)
{
    std::vector<std::string> out;
    for (const std::string& line : lines(text))
        if ((line.find(word) != std::string::npos) != invert)
            out.push_back(line);
    return out;
}

} // namespace Network::Nmcli
