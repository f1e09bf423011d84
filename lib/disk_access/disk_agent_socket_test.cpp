// The disk-access interface of nubrix's control socket against an
// independent python peer, on a real socket in the sandbox.
#include <gtest/gtest.h>

#include "support/sandbox_run.h"

namespace {

TEST(DiskAgentSocket, ListingCopyingBusyAndConfinedDestinationsWithAPythonPeer)
{
    TestSupport::Sandbox sandbox("disk-agent-socket");
    const auto result = sandbox.run({"/usr/bin/python3",
                                     TestSupport::sourcePath("lib/disk_access/testing/disk_agent_peer.py"),
                                     TestSupport::buildPath("lib/disk_access/disk_agent_probe"), sandbox.scratch()});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("ok   big copy is byte-identical"), std::string::npos) << result.out;
}

} // namespace
