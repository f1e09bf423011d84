#include "gst_pipeline/ip_list.h"

// g++ 12 warns falsely inside <regex> when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

bool IsValidIpList(const std::string& list)
{
    if (list.size() > kMaxIpListLength)
        return false;
    // The polynomial matcher: the default backtracking one takes time
    // exponential in the number of addresses written without commas
    // ("1.1.1.11.1.1.1...") and recurses once per character.
    static const std::regex kIpList(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d{1,5})?,?)+)",
                                    std::regex::ECMAScript | std::regex_constants::__polynomial);
    return std::regex_match(list, kIpList);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
