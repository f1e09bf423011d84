#include "gst_pipeline/secret_runs.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "util/hex_value.h"

namespace {

constexpr size_t kShortestRun = 4;
// How deep one escape may stand inside another ("%252C" is '%' escaped
// inside "%2C"); deeper nesting is no form anything here prints.
constexpr int kMaxNesting = 3;

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// How many bytes of text from at stand for the byte c, in any of the forms
// above; 0 when they do not. An escape is tried before the byte itself:
// "%25" is one '%', not a '%' and two digits.
size_t encodedByteAt(std::string_view text, size_t at, unsigned char c, int nesting)
{
    if (at >= text.size())
        return 0;
    const char t = text[at];
    if (nesting < kMaxNesting) {
        if (t == '\\' && at + 3 < text.size()) {
            const char* d = text.data() + at + 1;
            if (isOctal(d[0]) && isOctal(d[1]) && isOctal(d[2])
                && (d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0') == c)
                return 4;
            if (d[0] == 'x' && hexValue(d[1]) >= 0 && hexValue(d[2]) >= 0 && hexValue(d[1]) * 16 + hexValue(d[2]) == c)
                return 4;
        }
        if (t == '\\') {
            if (const size_t escaped = encodedByteAt(text, at + 1, c, nesting + 1))
                return 1 + escaped;
        }
        if (t == '%' || t == '\\') {
            const size_t percent = encodedByteAt(text, at, '%', nesting + 1);
            const size_t digits = at + percent;
            if (percent != 0 && digits + 1 < text.size() && hexValue(text[digits]) >= 0
                && hexValue(text[digits + 1]) >= 0 && hexValue(text[digits]) * 16 + hexValue(text[digits + 1]) == c)
                return percent + 2;
        }
    }
    return static_cast<unsigned char>(t) == c || (c == ' ' && t == '+') ? 1 : 0;
}

// Marks in hidden each stretch of text that shows a run of the secret.
void markRuns(std::string_view text, std::string_view secret, std::vector<bool>& hidden)
{
    const size_t shortest = std::min(kShortestRun, secret.size());
    std::array<bool, 256> inSecret{};
    for (char c : secret)
        inSecret[static_cast<unsigned char>(c)] = true;
    for (size_t start = 0; start < text.size(); ++start) {
        const char first = text[start];
        // Only an escape's first byte or a byte of the secret can begin one.
        if (!inSecret[static_cast<unsigned char>(first)] && first != '\\' && first != '%' && first != '+')
            continue;
        for (size_t from = 0; from + shortest <= secret.size(); ++from) {
            size_t at = start;
            size_t matched = 0;
            while (from + matched < secret.size()) {
                const size_t length = encodedByteAt(text, at, static_cast<unsigned char>(secret[from + matched]), 0);
                if (length == 0)
                    break;
                at += length;
                ++matched;
            }
            if (matched >= shortest)
                std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(start),
                          hidden.begin() + static_cast<std::ptrdiff_t>(at), true);
        }
    }
}

} // namespace

std::string maskSecretRuns(const std::string& text, const std::vector<std::string>& secrets)
{
    std::vector<bool> hidden(text.size(), false);
    bool any = false;
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        markRuns(text, secret, hidden);
        any = true;
    }
    if (!any || std::find(hidden.begin(), hidden.end(), true) == hidden.end())
        return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i])
            out += text[i];
        else if (i == 0 || !hidden[i - 1])
            out += "****";
    }
    return out;
}
