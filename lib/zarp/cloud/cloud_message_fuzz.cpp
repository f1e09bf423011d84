// Every cloud message handler of the device, account and show connections,
// fed the raw frame text and, so that each handler is reached often, the
// same bytes as an object of a chosen "type". The show's and the account's
// answers to the host's look-ups run on what the messages left behind.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "zarp/cloud/account.h"
#include "zarp/cloud/device.h"
#include "zarp/cloud/show.h"
#include "zarp/cloud/show_info.h"

using namespace ZarpCloud;

namespace {
const char* const kTypes[] = {
    "generated-secret",
    "register-to-account",
    "registered-to-account",
    "message",
    "link-to-show",
    "signed-part-url-return",
    "recording-clean-up-return",
    "recording-clean-up-return-error",
    "dev",
    "connection-context-message",
    "get-device-service-config-return",
    "device-service-config-update",
    "server-state-update",
    "server-return",
    "show-return",
    "device-return",
    "show-device-config-return",
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

int facade;

DeviceClientCallbacks showTable()
{
    DeviceClientCallbacks table;
    // The show information belongs to its receiver, which releases it.
    table.zarpShowInfoCallback = [](void*, const void* info) {
        releaseShowInfo(static_cast<ShowInfoClass*>(const_cast<void*>(info)));
    };
    table.serviceInfoCallback = [](void*, const void*) {};
    table.readyToFireZARP = [](void*, const char*, int32_t, const char*, const char*, int32_t, int32_t, uint8_t,
                               int32_t, uint8_t, uint8_t) {};
    return table;
}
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
    static Show* show = [] {
        auto* s = new Show(&facade, showTable(), 1, 0);
        s->setDeviceId("dev-77");
        return s;
    }();
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    device->messageFactory(text);
    account->messageFactory(text);
    show->messageFactory(text);
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_object()) {
        object["type"] = kTypes[data[0] % kTypeCount];
        if (object["type"] == "dev" && object.contains("freeform") && object["freeform"].is_object())
            object["freeform"]["type"] = kTypes[(data[0] / 16) % kTypeCount];
        std::string typed = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        device->messageFactory(typed);
        account->messageFactory(typed);
        show->messageFactory(typed);
    }
    uint32_t size3 = data[0] & 3, rate = data[0] % 11, scan = (data[0] >> 4) & 3;
    show->getEncoderProfile(size3, rate, scan, show->profileId());
    ORVIK_input_format format{size3, rate, scan};
    show->getPreferredEncoderProfileAndInputFormats(&format, show->profileId());
    account->getEncoderProfile(size3, rate, scan, account->profileId());
    return 0;
}
