/*
 * Looks a host up in a text file that is read afresh on each call, so an edit counts from the next
 * call.
 */
#include "tls_validation_setting.h"

#include <fstream>

#include "util/log.h"

bool tlsValidationRelaxedFor(const std::string& host, const char* path)
{
    if (host.empty())
        return false;
    // A file that cannot be opened yields no lines, and the answer is then false.
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        const size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.resize(comment);
        const size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos)
            continue;
        const size_t end = line.find_last_not_of(" \t\r");
        // The whole trimmed text must equal the host, case included.
        if (line.compare(begin, end - begin + 1, host) == 0) {
            LOG_WARNING << "TLS certificate checks relaxed for " << host << " by " << path;
            return true;
        }
    }
    return false;
}
