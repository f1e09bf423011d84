// The configuration file and the environment change that writes it.
#include "config_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "environment_change.h"
#include "util/testing/temp_directory.h"

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs each test in a fresh working directory, where the fallback file goes
// (the program's name is one that /etc/default never holds).
class NubrixConfigFile : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(mDirectory.path().empty());
        mOld = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(mDirectory.path().c_str()), 0);
    }
    void TearDown() override
    {
        if (mOld)
            (void)chdir(mOld);
        free(mOld);
    }

    static constexpr const char* kName = "nubrix-config-file-test-none";
    Testing::TempDirectory mDirectory{"nubrix-config"};
    char* mOld = nullptr;
};

TEST_F(NubrixConfigFile, EachEnvironmentIsOneLineReplacingTheWholeFile)
{
    Nubrix::ConfigFile file(kName);
    EXPECT_EQ(file.path(), "./nubrix.conf");
    std::ofstream("nubrix.conf") << "ENVIRONMENT=prod\nOTHER=1\n";
    const std::pair<int32_t, const char*> rows[] = {{0, "prod"}, {1, "qa"}, {2, "dev"}, {7, "prod"}, {-1, "prod"}};
    for (const auto& row : rows) {
        file.setEnvironment(row.first);
        ASSERT_EQ(file.write(), STATUS_OK);
        EXPECT_EQ(readAll("nubrix.conf"), std::string("ENVIRONMENT=") + row.second + "\n") << row.first;
    }
}

TEST_F(NubrixConfigFile, AnUnwritableDirectoryIsReportedAndLeavesNoFile)
{
    Nubrix::ConfigFile file(kName);
    ASSERT_EQ(chmod(".", 0500), 0);
    // Root writes anyway: the refusal is then made by a file in the way.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(".", 0700), 0);
        ASSERT_EQ(mkdir("nubrix.conf", 0700), 0);
    }
    file.setEnvironment(2);
    EXPECT_NE(file.write(), STATUS_OK);
    struct stat st { };
    EXPECT_TRUE(root ? S_ISDIR((stat("nubrix.conf", &st), st.st_mode)) : stat("nubrix.conf", &st) != 0);
    (void)chmod(".", 0700);
}

TEST_F(NubrixConfigFile, AChangedEnvironmentStopsOnlyOnceRecorded)
{
    Nubrix::ConfigFile file(kName);
    int stops = 0;
    Nubrix::EnvironmentChange change(file, 1, [&stops] { ++stops; });

    change.apply(1);
    EXPECT_EQ(readAll("nubrix.conf"), "ENVIRONMENT=qa\n");
    EXPECT_EQ(stops, 0) << "the same environment keeps the program running";

    change.apply(2);
    EXPECT_EQ(readAll("nubrix.conf"), "ENVIRONMENT=dev\n");
    EXPECT_EQ(stops, 1) << "a new one is written, then the program stops";

    // A file that cannot be replaced: the program stays in its environment.
    ASSERT_EQ(unlink("nubrix.conf"), 0);
    ASSERT_EQ(mkdir("nubrix.conf", 0700), 0);
    change.apply(0);
    EXPECT_EQ(stops, 1);
}

} // namespace
