// Random cloud messages from the co-processor, words and buffers alike, to
// every message the cloud handler registers: no crash, no read or write
// beyond what the message holds.
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "event/dispatcher_thread.h"
#include <map>

#include "message_router/message_router.h"
#include "orvik/cloud_handler.h"
#include "testing/fake_handler_gateway.h"
#include "util/log.h"

namespace {

constexpr uint16_t kIds[] = {152, 192, 193, 194, 196, 197, 200, 202, 204, 206, 207, 209, 211, 215, 225};

// Keeps the handler's callbacks and answers every send, remembering nothing,
// so that a long run does not grow.
struct NullRouter : MessageRouter {
    StatusT registerCallback(uint16_t id, Callback* callback) override
    {
        callbacks[id] = callback;
        return STATUS_OK;
    }
    StatusT unregisterCallback(uint16_t id) override { return callbacks.erase(id) ? STATUS_OK : STATUS_NOT_FOUND; }
    StatusT setDefaultCallback(Callback*) override { return STATUS_OK; }
    StatusT clearDefaultCallback() override { return STATUS_OK; }
    StatusT sendReply(uint16_t, const uint32_t*, size_t count) override { return count > 7 ? 22 : STATUS_OK; }
    StatusT send(uint16_t, const uint32_t*, size_t count) override { return count > 7 ? 22 : STATUS_OK; }
    bool hasInterface() override { return true; }
    StatusT query(uint32_t*, size_t*, int) override { return STATUS_NOT_IMPLEMENTED; }
    std::map<uint16_t, Callback*> callbacks;
};

struct Harness {
    Harness()
    {
        setLogLevel(0);
        gateway.hasProfile = true;
        gateway.account = "account";
        gateway.accountNameValue = "name";
        gateway.fileId = "0123abcd-4567-89ef-0011-223344556677";
        handler.requestStorePairingData("vx_qsat_p", "data", 4);
    }
    DispatcherThread main{"fuzz-main"};
    NullRouter router;
    Testing::FakeHandlerGateway gateway;
    OrvikCloud::Handler handler{router, gateway, &main.dispatcher()};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = new Harness;
    if (size < 3)
        return 0;
    const uint16_t id = kIds[data[0] % (sizeof kIds / sizeof kIds[0])];
    const bool lie = data[1] & 1; // a payload length that is not the buffer's
    data += 2;
    size -= 2;
    std::vector<uint32_t> words(std::min<size_t>(size / 4, 7));
    memcpy(words.data(), data, words.size() * 4);
    Fd buffer(memfd_create("fuzz", MFD_CLOEXEC));
    if (size > 0 && pwrite(buffer.get(), data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    if (words.size() == 7 && !lie) {
        words[4] = 0;
        words[5] = static_cast<uint32_t>(size);
    }
    harness->router.callbacks.at(id)->onMessage(harness->router, id, buffer, words.data(), words.size());
    Testing::FakeHandlerGateway& gateway = harness->gateway;
    gateway.pairingReplies.clear();
    gateway.deviceInfos.clear();
    gateway.codecRequests.clear();
    gateway.talkbackControls.clear();
    return 0;
}
