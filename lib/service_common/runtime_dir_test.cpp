/*
 * Runs the run directory's checks on real directories in a scratch place and compares the status,
 * the logged reason and the modes left behind. Refused cases are built with one fault each, so
 * that the logged reason can be tied to it. The cases that need another user's files or ids run
 * only as root and are skipped otherwise.
 */
#include "service_common/runtime_dir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox_run.h"
#include "util/testing/log_capture.h"

namespace {

class RuntimeDir : public ::testing::Test {
protected:
    // Uses lstat, so a symbolic link gives its own mode and not its target's. The mask drops the
    // file type but keeps the sticky bit, as in 1777. A path that cannot be read gives 0.
    static mode_t modeOf(const std::string& path)
    {
        struct stat st { };
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    // Only its scratch directory is used here, not the sandbox.
    TestSupport::Sandbox mScratch{"runtime-dir"};
    // Must stay behind mScratch, since members are initialized in the order of their declaration.
    const std::string mParent = mScratch.scratch();
};

// The branch of the user the test runs as; a system test runs the program
// as another user for the other branch.
TEST_F(RuntimeDir, MissingDirectoryIsCreatedPrivate)
{
    // Under this mask a plain mkdir with 0755 would leave 0700, so for root the check below shows
    // that the mode does not depend on the caller's mask. The old mask is put back before the
    // checks, as it belongs to the whole process.
    const mode_t oldMask = umask(077);
    const std::string dir = mParent + "/veltra";
    EXPECT_EQ(Service::prepareRuntimeDir(dir), STATUS_OK);
    umask(oldMask);
    EXPECT_EQ(modeOf(dir), geteuid() == 0 ? 0755u : 0700u);
    // Once there, it is taken as it is.
    EXPECT_EQ(Service::prepareRuntimeDir(dir), STATUS_OK);
}

TEST_F(RuntimeDir, UnsafeDirectoriesAreRefused)
{
    const std::string good = mParent + "/good";
    // The link's target is acceptable in itself, which leaves the link as the only ground for
    // refusal.
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        const char* reason; // logged after the path; null: the caller says it
    };
    // The modes are set with chmod because mkdir's mode is cut by the process's mask: with 022, a
    // requested 0770 would become 0750 and not be group-writable at all.
    const Case cases[] = {
        {"symlink", [&](const std::string& p) { return symlink(good.c_str(), p.c_str()) == 0; },
         "it is a symbolic link"},
        {"group-writable",
         [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0770) == 0; },
         "writable by group or others (mode 770)"},
        {"world-writable",
         [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0703) == 0; },
         "writable by group or others (mode 703)"},
        {"sticky-world-writable",
         [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 01777) == 0; },
         "writable by group or others (mode 1777)"},
        {"regular file", [](const std::string& p) { return creat(p.c_str(), 0600) >= 0; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mParent + "/" + c.name;
        ASSERT_TRUE(c.make(path));
        // Taken before the call to show that a refused path is not repaired on the way.
        const mode_t before = modeOf(path);
        StatusT status = STATUS_OK;
        const std::string logged = Testing::captureLog([&] { status = Service::prepareRuntimeDir(path); });
        EXPECT_NE(status, STATUS_OK);
        // A reason is matched from the space before the text to the line's end, so nothing may
        // follow it. Without a reason the log must stay empty, and the status alone tells of the
        // refusal.
        if (c.reason)
            EXPECT_NE(logged.find(" Refusing run directory " + path + ": " + c.reason + "\n"), std::string::npos)
                << logged;
        else
            EXPECT_EQ(logged, "");
        EXPECT_EQ(modeOf(path), before) << "what was there is not changed";
    }
    // Only one level is created, so a missing parent is an error and is not made as well.
    const std::string logged = Testing::captureLog(
        [&] { EXPECT_NE(Service::prepareRuntimeDir(mParent + "/absent/veltra"), STATUS_OK); });
    EXPECT_NE(logged.find(" Failed to create directory " + mParent + "/absent/veltra 2: No such file or directory\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(modeOf(good), 0700u) << "a symbolic link's target is left alone";
}

TEST_F(RuntimeDir, AnotherUsersDirectoryOrParentIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    // The mode is 0700, so only the owner can be the ground for refusal.
    const std::string theirs = mParent + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    std::string logged = Testing::captureLog([&] { EXPECT_NE(Service::prepareRuntimeDir(theirs), STATUS_OK); });
    EXPECT_NE(logged.find(" Refusing run directory " + theirs + ": owned by uid 65534\n"), std::string::npos) << logged;

    // Here the directory itself does not exist yet. The parent's owner must be found out before
    // anything is created, which the lstat at the end confirms.
    const std::string theirParent = mParent + "/their-parent";
    ASSERT_EQ(mkdir(theirParent.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirParent.c_str(), 65534, 65534), 0);
    logged = Testing::captureLog([&] { EXPECT_NE(Service::prepareRuntimeDir(theirParent + "/veltra"), STATUS_OK); });
    EXPECT_NE(logged.find(" Refusing run directory " + theirParent + "/veltra: its parent is owned by uid 65534\n"),
              std::string::npos)
        << logged;
    struct stat st { };
    EXPECT_NE(lstat((theirParent + "/veltra").c_str(), &st), 0) << "nothing is created there";
}

TEST(ServiceRuntimeDir, DependsOnTheUser)
{
    if (getuid() == 0)
        EXPECT_EQ(Service::serviceRuntimeDir(), "/var/run/veltra");
    else
        EXPECT_EQ(Service::serviceRuntimeDir(), "/var/run/user/" + std::to_string(getuid()) + "/veltra");

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    // Done in a child, because the test process could not get root back after dropping it.
    const pid_t child = fork();
    if (child == 0) {
        // User and group ids differ, so a path built from the group id would be noticed. Exit code
        // 2 stands for a failed change of ids, 1 for a wrong path.
        if (setresgid(4321, 4321, 4321) != 0 || setresuid(1234, 1234, 1234) != 0)
            _exit(2);
        _exit(Service::serviceRuntimeDir() == "/var/run/user/1234/veltra" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
