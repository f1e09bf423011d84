// Fuzzes the control socket's receive-and-dispatch path: each input becomes
// one datagram, with 0-7 descriptors attached, sent by a peer over a real
// connection to a ServiceSocket whose clients answer the service protocol.
// Besides crashes, a descriptor left open after a datagram aborts the run.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <event2/event.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/fd_passing.h"
#include "event/dispatcher.h"
#include "service_common/private_run_dir_test_util.h"
#include "service_common/probe_client.h"
#include "util/log.h"

namespace {

constexpr const char* kPath = "/var/run/veltra/fuzz_socket";

// Counts this process's descriptors whose target starts with the prefix.
// Leaks are told by kind, since the fuzzer itself opens pipes now and then.
int openFdsLike(const std::string& prefix)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
            ++count;
    }
    if (dir)
        closedir(dir);
    return count;
}

struct Harness {
    Dispatcher dispatcher;
    Service::ServiceSocket<Service::ProbeClient> socket{
        "fuzz_socket", &dispatcher,
        [](Service::ServiceSocket_& owner, Fd& fd) { return new Service::ProbeClient(owner, std::move(fd)); }};
    Fd peer;
    int sockets = -1; // the listener, the peer and the server's end of it

    // Serves whatever is ready, as the dispatcher thread would.
    void pump()
    {
        for (int i = 0; i < 3; ++i)
            event_base_loop(dispatcher.base(), EVLOOP_NONBLOCK);
    }

    void connectPeer()
    {
        peer.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, kPath);
        if (connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            perror("connect");
            abort();
        }
        pump();
    }

    // Reads the answers; false when the server has closed the connection.
    bool drain()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0)
                return false;
            if (n < 0)
                return true;
        }
    }
};

Harness* gHarness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!enterPrivateRunDir()) {
        fprintf(stderr, "service_socket_fuzz needs a private mount namespace\n");
        abort();
    }
    setLogLevel(1); // refusals and drops are expected by the thousand
    gHarness = new Harness;
    if (gHarness->socket.listenFd() < 0)
        abort();
    gHarness->connectPeer();
    gHarness->sockets = openFdsLike("socket:");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = *gHarness;
    const size_t fdCount = size ? data[0] & 7 : 0;
    const uint8_t* payload = size ? data + 1 : data;
    const size_t payloadSize = size ? size - 1 : 0;
    {
        std::vector<Fd> owned;
        std::vector<int> raw;
        for (size_t i = 0; i < fdCount; ++i) {
            owned.emplace_back(memfd_create("fuzz", MFD_CLOEXEC));
            raw.push_back(owned.back().get());
        }
        DatagramLogLimits limits;
        sendWithFds(h.peer.get(), raw, payload, payloadSize, nullptr, 0, limits);
    }
    h.pump();
    if (!h.drain()) // an empty datagram reads as a close: start over
        h.connectPeer();
    const int memfds = openFdsLike("/memfd:fuzz");
    const int sockets = openFdsLike("socket:");
    if (memfds != 0 || sockets != h.sockets) {
        fprintf(stderr, "descriptor leak: %d memfds, %d sockets (%d expected)\n", memfds, sockets, h.sockets);
        abort();
    }
    return 0;
}
