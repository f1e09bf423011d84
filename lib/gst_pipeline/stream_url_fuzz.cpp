// Feeds arbitrary text to the destination URL parsers and the address-list
// check: none may crash, read out of bounds or take unbounded time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gst_pipeline/ip_list.h"
#include "stream_url/stream_url.h"
#include "gst_pipeline/stream_url_parser.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        setLogLevel(0);
        return true;
    }();
    (void)quiet;

    const std::string text(reinterpret_cast<const char*>(data), size);
    // The C-string entry points see the text up to its first NUL.
    const char* url = text.c_str();

    std::string scheme, host, application, key;
    uint16_t port = 0;
    SrtOptions options;
    ParseStreamUrl(text, scheme, host, port, options);
    splitStreamUrl(url, scheme, host, application, key);
    streamUrlScheme(url, StreamProtocol::None);

    const std::optional<StreamUrlParser> parsed = StreamUrlParser::parse(url);
    const StreamUrlParser named = StreamUrlParser::setDefaultTarget(size ? data[0] : 0, 0, url,
                                                                    parsed ? &*parsed : nullptr);
    named.setIp(url);

    IsValidIpList(text);
    return 0;
}
