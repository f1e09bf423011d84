// The sandbox itself, where the machine refuses it a plain mount namespace.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    const auto result = TestSupport::runCommand({"setpriv", "--bounding-set=-sys_admin",
                                                 TestSupport::buildPath("tests/sandbox/sandbox"), sandbox.scratch(),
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

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Files laid over fixed paths, existing or not outside, and fakes first on
// PATH; the host's own tree stays as it was.
TEST(Sandbox, LaysScratchFilesOverFixedPathsAndPutsFakesFirstOnPath)
{
    TestSupport::Sandbox sandbox("sandbox-root");
    mkdir(sandbox.path("root").c_str(), 0755);
    for (const char* dir : {"root/etc", "root/etc/init.d", "root/var", "root/var/nonvolatile",
                            "root/var/nonvolatile/app", "root/media", "root/media/boot", "root/media/static", "bin"})
        mkdir(sandbox.path(dir).c_str(), 0755);
    writeFile(sandbox.path("root/etc/init.d/zentrel"), "#!/bin/sh\necho script\n", 0755);
    writeFile(sandbox.path("root/etc/localtime"), "zone");
    writeFile(sandbox.path("bin/sfdisk"), "#!/bin/sh\necho fake sfdisk\n", 0755);
    const auto result = sandbox.run(
        {"sh", "-c",
         "/etc/init.d/zentrel; cat /etc/localtime; echo; sfdisk; test -e /etc/passwd && echo passwd; "
         "touch /var/nonvolatile/app/settings && test -d /media/boot && test -d /media/static && echo made"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "script\nzone\nfake sfdisk\npasswd\nmade\n") << result.err;
    EXPECT_EQ(access(sandbox.path("root/var/nonvolatile/app/settings").c_str(), F_OK), 0)
        << "what is written lands in the scratch directory";
    struct stat info;
    EXPECT_NE(stat("/var/nonvolatile", &info), 0) << "the host gets no new directory";
    EXPECT_NE(stat("/media/boot", &info), 0);
}

} // namespace
