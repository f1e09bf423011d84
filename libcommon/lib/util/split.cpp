/*
 * Cuts a text at each occurrence of a delimiter by repeated searches, copying each piece into a
 * string of its own.
 */
#include "util/split.h"

std::vector<std::string> split(std::string_view text, std::string_view delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(delimiter, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        // With "a,b," the last start is 4, the text's size, where substr still works and gives the
        // empty last piece.
        start = at + delimiter.size();
    }
}
