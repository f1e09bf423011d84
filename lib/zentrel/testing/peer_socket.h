/*
 * Plays the service at the other end of a client's control socket, so that tests can run the
 * client against a real connection. Constructing a Peer makes the listening socket, after which
 * clients can connect; accept() must succeed before datagrams can be sent or received. A later
 * accept() replaces the connection, and hangUp() closes it while the peer goes on listening.
 * eventually() polls for effects that show up on other threads.
 */
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_passing.h"
#include "service_common/runtime_dir.h"
#include "util/fd.h"

namespace ZentrelTesting {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    // Asked once more after the limit, so a condition that came true during the last sleep still
    // counts.
    return predicate();
}

// The peer's side: a listening socket at "<run dir>/<name>_socket" and the
// one connection it accepted.
class Peer {
public:
    explicit Peer(const std::string& name)
        : mPath(Service::serviceRuntimeDir() + "/" + name + "_socket")
    {
        mkdir(Service::serviceRuntimeDir().c_str(), 0755);
        // A socket file left at this path would make bind fail.
        unlink(mPath.c_str());
        mListen = Fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the last byte is never written, so the path stays terminated.
        strncpy(address.sun_path, mPath.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(mListen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(mListen.get(), 4), 0);
    }
    ~Peer() { unlink(mPath.c_str()); }

    bool accept(int timeoutMs = 5000)
    {
        pollfd poll{mListen.get(), POLLIN, 0};
        if (::poll(&poll, 1, timeoutMs) != 1)
            return false;
        mConnection = Fd(::accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return mConnection.valid();
    }
    // The next datagram that is not a status request of the clock.
    Bytes receive()
    {
        for (;;) {
            pollfd poll{mConnection.get(), POLLIN, 0};
            if (::poll(&poll, 1, 5000) != 1)
                return {};
            uint8_t buffer[512];
            const ssize_t got = recv(mConnection.get(), buffer, sizeof buffer, 0);
            // A timeout, a hang-up and an error all give an empty result.
            if (got <= 0)
                return {};
            if (buffer[0] != 1)
                return Bytes(buffer, buffer + got);
        }
    }
    void send(const Bytes& bytes, const std::vector<int>& fds = {})
    {
        DatagramLogLimits limits;
        ASSERT_EQ(sendWithFds(mConnection.get(), fds, bytes.data(), bytes.size(), nullptr, 0, limits), STATUS_OK);
    }
    void hangUp() { mConnection.reset(); }
    int connection() const { return mConnection.get(); }

private:
    std::string mPath;
    Fd mListen;
    Fd mConnection;
};

} // namespace ZentrelTesting
