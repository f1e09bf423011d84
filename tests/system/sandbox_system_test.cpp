// The sandbox itself, where the machine refuses it a plain mount namespace.
#include <cmath>
#include <ctime>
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

// The clock against the monotonic clock: moves only when someone sets it.
double clockOffset()
{
    timespec real{}, monotonic{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    return double(real.tv_sec - monotonic.tv_sec) + double(real.tv_nsec - monotonic.tv_nsec) / 1e9;
}

std::string linkTarget(const std::string& path)
{
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    return length < 0 ? std::string() : std::string(target, size_t(length));
}

// Whatever runs inside, as root in a mount namespace or in the user
// namespace of the fallback, and whoever laid what: the zone is set by a
// rename over the link, /etc, /var and the system's logs are written, the
// clock is set through every tool and by path, and the host keeps its own.
TEST(Sandbox, KeepsTheHostsZoneClockFilesAndLogsWhateverRunsInside)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the host's clock and /etc are out of reach anyway";
    const std::string script =
        "ln -s /usr/share/zoneinfo/ROK /etc/localtime.new && mv -T /etc/localtime.new /etc/localtime"
        " && readlink /etc/localtime; echo x > /etc/sandbox-host-check; echo x >> /var/log/sandbox-host-check.log;"
        " mkdir -p /var/nonvolatile/app && touch /var/nonvolatile/app/x && echo stored;"
        " date -s @2082844800 >/dev/null; /usr/bin/date -s @2082844800 >/dev/null 2>&1 || echo refused;"
        " ntpdate pool.ntp.org 2>/dev/null || echo no-ntp; /usr/sbin/ntpdate pool.ntp.org 2>/dev/null || echo no-ntp;"
        " hwclock --systohc; timedatectl set-time 2036-01-01;"
        " cat /run/date-set.log /run/ntpdate-set.log /run/hwclock-set.log /run/timedatectl-set.log";
    struct Case {
        const char* label;
        std::vector<std::string> prefix;
    };
    const Case cases[] = {
        {"mount namespace", {}},
        {"user namespace", {"setpriv", "--bounding-set=-sys_admin"}},
    };
    const std::string zone = linkTarget("/etc/localtime");
    struct stat info;
    const bool nonvolatileBefore = stat("/var/nonvolatile", &info) == 0;
    for (const Case& c : cases) {
        TestSupport::Sandbox sandbox("sandbox-host");
        const double offset = clockOffset();
        std::vector<std::string> command = c.prefix;
        for (const std::string& word : {TestSupport::buildPath("tests/sandbox/sandbox"), sandbox.scratch(),
                                        std::string("--"), std::string("sh"), std::string("-c"), script})
            command.push_back(word);
        const auto result = TestSupport::runCommand(command);
        EXPECT_EQ(result.exitCode, 0) << c.label << ": " << result.out << result.err;
        EXPECT_EQ(result.out,
                  "/usr/share/zoneinfo/ROK\nstored\nrefused\nno-ntp\nno-ntp\n-s @2082844800\n"
                  "pool.ntp.org\npool.ntp.org\n--systohc\nset-time 2036-01-01\n")
            << c.label << ": " << result.err;
        EXPECT_EQ(linkTarget("/etc/localtime"), zone) << c.label << ": the host's zone link";
        EXPECT_LT(std::fabs(clockOffset() - offset), 2.0) << c.label << ": the host's clock";
        EXPECT_NE(stat("/etc/sandbox-host-check", &info), 0) << c.label;
        EXPECT_NE(stat("/var/log/sandbox-host-check.log", &info), 0) << c.label;
        EXPECT_EQ(stat("/var/nonvolatile", &info) == 0, nonvolatileBefore) << c.label;
    }
}

} // namespace
