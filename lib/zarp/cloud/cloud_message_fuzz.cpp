// Every cloud message handler of the device and account connections, fed
// the raw frame text and, so that each handler is reached often, the same
// bytes as an object of a chosen "type".
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "zarp/cloud/account.h"
#include "zarp/cloud/device.h"

using namespace ZarpCloud;

namespace {
const char* const kTypes[] = {
    "generated-secret", "register-to-account", "registered-to-account", "message",
    "link-to-show", "signed-part-url-return", "recording-clean-up-return",
    "recording-clean-up-return-error", "dev", "connection-context-message",
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Device* device = [] {
        DeviceInfo info;
        info.deviceType = 31;
        info.identifier = "VX-1";
        info.systemName = "VeltraOS";
        info.systemVersion = "1";
        return new Device(nullptr, DeviceClientCallbacks{}, info, 1, 0);
    }();
    static Account* account = new Account(nullptr, DeviceClientCallbacks{}, 1, 0);
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    device->messageFactory(text);
    account->messageFactory(text);
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_object()) {
        object["type"] = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
        if (object["type"] == "dev" && object.contains("freeform") && object["freeform"].is_object())
            object["freeform"]["type"] = kTypes[(data[0] / 16) % (sizeof kTypes / sizeof kTypes[0])];
        std::string typed = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        device->messageFactory(typed);
        account->messageFactory(typed);
    }
    return 0;
}
