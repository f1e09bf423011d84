#include "service_common/runtime_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/runtime-dir-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mParent = pattern;
    }
    void TearDown() override { system(("rm -rf '" + mParent + "'").c_str()); }

    static mode_t modeOf(const std::string& path)
    {
        struct stat st {};
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string mParent;
};

TEST_F(RuntimeDir, MissingDirectoryIsCreatedPrivate)
{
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
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Case cases[] = {
        {"symlink", [&](const std::string& p) { return symlink(good.c_str(), p.c_str()) == 0; }},
        {"group-writable", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0770) == 0; }},
        {"world-writable", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0703) == 0; }},
        {"sticky-world-writable", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 01777) == 0; }},
        {"regular file", [](const std::string& p) { return creat(p.c_str(), 0600) >= 0; }},
        {"other owner",
         [](const std::string& p) { return geteuid() == 0 && mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), 65534, 65534) == 0; }},
        {"missing parent", [](const std::string&) { return true; }},
    };
    for (const Case& c : cases) {
        std::string path = mParent + "/" + c.name;
        if (std::string(c.name) == "missing parent")
            path = mParent + "/absent/veltra";
        if (!c.make(path))
            continue; // "other owner" needs root
        EXPECT_NE(Service::prepareRuntimeDir(path), STATUS_OK) << c.name;
    }
}

TEST(ServiceRuntimeDir, DependsOnTheUser)
{
    if (getuid() == 0)
        EXPECT_EQ(Service::serviceRuntimeDir(), "/var/run/veltra");
    else
        EXPECT_EQ(Service::serviceRuntimeDir(), "/var/run/user/" + std::to_string(getuid()) + "/veltra");

    if (geteuid() != 0)
        return;
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(4321, 4321, 4321) != 0 || setresuid(1234, 1234, 1234) != 0)
            _exit(2);
        _exit(Service::serviceRuntimeDir() == "/var/run/user/1234/veltra" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
