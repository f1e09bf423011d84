// Random nmcli answers (a scan carries any SSID a nearby access point
// chooses): the terse readers and the scan reader take any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/nmcli_text.h"
#include "network/wifi.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (setLogLevel(0), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto points = Network::Target::WiFi::parseAccessPoints(12, text);
    if (points.size() > 12)
        __builtin_trap();
    for (const auto& point : points)
        if (point.ssid.empty() || point.bars > 4)
            __builtin_trap();
    for (const std::string& line : Network::Nmcli::lines(text)) {
        Network::Nmcli::fields(line);
        std::string key, value;
        Network::Nmcli::keyValue(line, key, value);
    }
    return 0;
}
