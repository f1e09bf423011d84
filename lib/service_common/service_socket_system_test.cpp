// A real service program's control socket against an independent peer
// (service_socket_peer.py), in the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/sandbox_run.h"

namespace {

const std::string kProbe = TestSupport::buildPath("lib/service_common/service_socket_probe");
const std::string kPeer = TestSupport::sourcePath("lib/service_common/service_socket_peer.py");

TEST(ServiceSocketSystem, ProtocolBytesAndDescriptorsAgainstAnIndependentPeer)
{
    TestSupport::Sandbox sandbox("service-socket-protocol");
    const auto result = sandbox.run({"/usr/bin/python3", kPeer, "protocol", kProbe});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST(ServiceSocketSystem, PeerOfAnotherUserIsRefused)
{
    // A sandbox of an unprivileged user maps no other user to switch to.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    TestSupport::Sandbox sandbox("service-socket-other-user");
    const auto result = sandbox.run({"/usr/bin/python3", kPeer, "other-user", kProbe});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The refusal is logged.
    bool logged = false;
    for (const auto& record : sandbox.syslogRecords())
        logged = logged || record.find("Refusing peer") != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
