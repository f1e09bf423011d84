/*
 * Checks the peer test against real sockets, first within one process and then with a forked child
 * that runs as another user. The child plays the client in one round and the server in the other,
 * so the check is made on an accepted and on a connected socket. A pipe tells the parent when the
 * child is ready, and closing the connection lets the child end.
 */
#include "service_common/peer_credentials.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/fd.h"

namespace {

// An abstract socket address, so file permissions play no part.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length)
{
    // The zeroed first byte of sun_path marks the address as abstract. The length must stop right
    // behind the name, because all counted bytes belong to it: "abc" counts 4 bytes of sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

TEST(PeerCredentials, SameUserIsTrusted)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    EXPECT_TRUE(Service::isTrustedPeer(a.get()));
    // No socket at all: getsockopt fails, and that counts as a refusal.
    EXPECT_FALSE(Service::isTrustedPeer(-1));
}

// The other side runs as nobody: a server refuses it as a client, and a
// client refuses it as a server.
TEST(PeerCredentials, OtherUserIsRefusedBothWays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    for (bool peerListens : {false, true}) {
        socklen_t length;
        const sockaddr_un address = abstractAddress("veltra-peer-test-" + std::to_string(getpid()), length);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        Fd listener;
        // Listening starts before the fork, so the child's connect cannot come too early.
        if (!peerListens) {
            listener.reset(socket(AF_UNIX, SOCK_SEQPACKET, 0));
            ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
            ASSERT_EQ(listen(listener.get(), 1), 0);
        }
        const pid_t child = fork();
        if (child == 0) {
            // The group goes first, as the process may no longer change it once it has given up
            // root. Both go before the socket calls, because the kernel records the peer's
            // credentials at connect or listen.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (peerListens) {
                if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0)
                    _exit(3);
                write(ready[1], "r", 1);
                const int connection = accept(fd, nullptr, nullptr);
                char byte;
                read(connection, &byte, 1);
            } else {
                if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
                    _exit(4);
                write(ready[1], "r", 1);
                char byte;
                // Blocks until the parent closes its end, which keeps the child alive during the
                // check.
                read(fd, &byte, 1);
            }
            _exit(0);
        }
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        Fd connection;
        if (peerListens) {
            connection.reset(socket(AF_UNIX, SOCK_SEQPACKET, 0));
            ASSERT_EQ(connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
        } else {
            connection.reset(accept(listener.get(), nullptr, nullptr));
        }
        EXPECT_FALSE(Service::isTrustedPeer(connection.get())) << (peerListens ? "server" : "client");
        // Must come before waitpid, or the child would stay in its read and both would wait
        // forever.
        connection.reset();
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(ready[0]);
        close(ready[1]);
    }
}

} // namespace
