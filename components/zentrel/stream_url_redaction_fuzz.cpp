// Any destination text through the log redaction: no crash, and every
// "passphrase" query key left in the logged text is followed by "****".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream_url_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string logged = redactStreamUrl(url);
    if (url.compare(0, 6, "srt://") != 0)
        return 0;
    // Every key the log still shows is followed by the mask.
    for (size_t at = logged.find("passphrase="); at != std::string::npos; at = logged.find("passphrase=", at + 1))
        if (at > 0 && (logged[at - 1] == '?' || logged[at - 1] == '&') && logged.compare(at + 11, 4, "****") != 0)
            abort();
    return 0;
}
