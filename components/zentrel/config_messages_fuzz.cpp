// Random configuration messages from the co-processor, through a router into
// the real handler and configuration: no crash, no leak. Runs in a private
// /etc/default and working directory, since set messages write the settings
// files; without them only the read messages are fuzzed.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "config_handler.h"
#include "configuration.h"
#include "message_router/router.h"
#include "testing/private_settings_dir.h"
#include "util/log.h"

namespace {

struct NullInterface : Router::Interface {
    StatusT send(uint16_t, const uint32_t*, size_t) override { return STATUS_OK; }
    StatusT sendReply(uint16_t, const uint32_t*, size_t) override { return STATUS_OK; }
    StatusT query(uint32_t*, size_t*, int) override { return STATUS_INVALID_OPERATION; }
};

bool gPrivate = false;

// Removes the private working directory when the fuzzer ends.
struct WorkDir {
    ~WorkDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
} gWorkDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gPrivate = enterPrivateSettingsDir(gWorkDir.path);
    setLogLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint16_t kIds[] = {23, 29, 64, 65, 80, 81, 112, 113, 114, 120};
    static const uint16_t kReadIds[] = {65, 81, 113};
    if (size < 2)
        return 0;
    const uint16_t id = gPrivate ? kIds[data[0] % 10] : kReadIds[data[0] % 3];
    const bool inBuffer = data[1] & 1;
    data += 2;
    size -= 2;

    NullInterface mailbox;
    Router router;
    router.setInterface(&mailbox);
    ZentrelService::ConfigHandler handler(router);
    Configuration configuration(nullptr, "zentrel");
    handler.setClient(&configuration);

    Fd descriptor;
    uint32_t words[7] = {};
    if (inBuffer) {
        descriptor = Fd(memfd_create("message", MFD_CLOEXEC));
        if (ftruncate(descriptor.get(), static_cast<off_t>(size)) != 0
            || pwrite(descriptor.get(), data, size, 0) != static_cast<ssize_t>(size))
            return 0;
        words[5] = static_cast<uint32_t>(size);
        router.dispatch(0, id, descriptor, words, 7);
    } else {
        const size_t count = std::min<size_t>(size / 4, 7);
        memcpy(words, data, count * 4);
        router.dispatch(0, id, descriptor, words, count);
    }
    handler.setClient(nullptr);
    return 0;
}
