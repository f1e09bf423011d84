// A real service program's control socket against an independent peer
// (service_socket_peer.py), in the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/sandbox_run.h"

namespace {

const std::string kProbe = TestSupport::buildPath("lib/service_common/service_socket_probe");
const std::string kPeer = TestSupport::sourcePath("lib/service_common/service_socket_peer.py");
// The peer's exit status where no other user can be switched to.
constexpr int kNoOtherUser = 77;

// How many of the sandbox's syslog records hold the text.
size_t recordsWith(const TestSupport::Sandbox& sandbox, const std::string& text)
{
    size_t count = 0;
    for (const auto& record : sandbox.syslogRecords())
        count += record.find(text) != std::string::npos;
    return count;
}

// Runs the peer in one of its modes against the probe.
TestSupport::RunResult runPeer(const TestSupport::Sandbox& sandbox, const char* mode)
{
    return sandbox.run({"/usr/bin/python3", kPeer, mode, kProbe});
}

TEST(ServiceSocketSystem, ProtocolBytesAndDescriptorsAgainstAnIndependentPeer)
{
    TestSupport::Sandbox sandbox("service-socket-protocol");
    const auto result = runPeer(sandbox, "protocol");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST(ServiceSocketSystem, PeerOfAnotherUserIsRefused)
{
    // A sandbox of an unprivileged user maps no other user to switch to.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    TestSupport::Sandbox sandbox("service-socket-other-user");
    const auto result = runPeer(sandbox, "other-user");
    if (result.exitCode == kNoOtherUser)
        GTEST_SKIP() << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_GE(recordsWith(sandbox, "Refusing peer"), 1u);
}

TEST(ServiceSocketSystem, AnotherUsersProgramKeepsItsRunDirectoryToItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    TestSupport::Sandbox sandbox("service-socket-other-uid");
    const auto result = runPeer(sandbox, "other-uid-server");
    if (result.exitCode == kNoOtherUser)
        GTEST_SKIP() << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(recordsWith(sandbox, "Refusing run directory /var/run/user/65534/veltra: owned by uid 65533"), 1u);
    EXPECT_EQ(
        recordsWith(sandbox, "Refusing run directory /var/run/user/65534/veltra: its parent is owned by uid 65533"),
        1u);
}

TEST(ServiceSocketSystem, AClientThatNeverReadsHoldsUpNeitherOthersNorSigterm)
{
    TestSupport::Sandbox sandbox("service-socket-flood");
    const auto result = runPeer(sandbox, "flood");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_GE(recordsWith(sandbox, "Dropping client socket "), 1u);
}

} // namespace
