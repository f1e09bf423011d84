// The sandbox itself, where the machine refuses it a plain mount namespace.
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "support/sandbox_run.h"

namespace {

// Root without the right to mount, as in an unprivileged container: the
// sandbox makes a user namespace and works as before.
TEST(Sandbox, FallsBackToAUserNamespaceWhereAMountNamespaceIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: every sandbox here already runs in a user namespace";
    TestSupport::Sandbox sandbox("sandbox-fallback");
    const auto result = TestSupport::runCommand(
        {"setpriv", "--bounding-set=-sys_admin", TestSupport::buildPath("tests/sandbox/sandbox"), sandbox.scratch(),
         "--", "sh", "-c", "touch /run/inside && cat /proc/self/uid_map"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(access(sandbox.path("run/inside").c_str(), F_OK), 0) << "/run is the scratch directory's";
    // Root mapped alone, not the whole range of the first namespace.
    std::istringstream map(result.out);
    long inside = -1, outside = -1, count = -1;
    map >> inside >> outside >> count;
    EXPECT_EQ(inside, 0) << result.out;
    EXPECT_EQ(outside, 0) << result.out;
    EXPECT_EQ(count, 1) << result.out;
}

} // namespace
