// Datagrams from nubrix as zentrel's client of its socket takes them: the
// interface id, then the service protocol's answers (the requester) or the
// peer IPC messages of the interfaces zentrel serves, with descriptors
// alongside. The first byte says how many buffers come along; none may
// crash, and every descriptor not kept is closed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event/dispatcher.h"
#include "orvik/rtmp_info_client_ipc.h"
#include "orvik/zarp_client_ipc.h"
#include "socket_client_manager.h"
#include "util/log.h"

namespace {

using namespace OrvikCloud;

class ZarpClient : public ZarpClientIPC {
public:
    void monitorAudioReceive(std::vector<Fd>&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool,
                             const char*) override
    { }
    void monitorVideoReceive(std::vector<Fd>&, uint32_t, uint32_t, StreamVideoFormat&, bool, const char*) override { }
};

class RtmpClient : public RtmpInfoClientIPC {
public:
    void onRtmpInfo(const std::string&, const std::string&) override { }
};

struct Harness {
    Dispatcher dispatcher;
    // A service name nobody serves: the client stays unconnected and only
    // the fed datagrams reach it.
    SocketClientManager client{("fuzz-absent-" + std::to_string(getpid())).c_str(), &dispatcher};
    ZarpClient zarp;
    RtmpClient rtmp;

    Harness()
    {
        client.registerInterface(12, [this](auto& in, std::vector<Fd>& fds) { zarp.handleMessage(in, fds); });
        client.registerInterface(13, [this](auto& in, std::vector<Fd>&) { rtmp.handleMessage(in); });
        client.registerInterface(15, [](auto& in, std::vector<Fd>&) { ProgUploadClientIPC::handleMessage(in); });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = [] {
        setLogLevel(0); // the refusals' log lines are expected
        return new Harness;
    }();
    if (size == 0)
        return 0;
    std::vector<Fd> fds;
    for (int i = 0; i < data[0] % 3; ++i) {
        Fd buffer(memfd_create("fuzz-buffer", MFD_CLOEXEC));
        if (buffer && ftruncate(buffer.get(), 4096) == 0)
            fds.push_back(std::move(buffer));
    }
    std::vector<uint8_t> datagram(data + 1, data + size);
    harness->client.dispatch(datagram.data(), datagram.size(), fds);
    return 0;
}
