/*
 * Exercises the path helpers on real files in a scratch directory. The fixture makes two
 * directories, a and b, and path() lists them in that order. Tests add files as they go, so the
 * same search gives different answers within one test.
 */
#include "util/os/file.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "support/sandbox_run.h"

class SearchPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((root + "/a").c_str(), 0755);
        mkdir((root + "/b").c_str(), 0755);
    }
    void touch(const std::string& path) { std::ofstream(root + path) << "x"; }
    std::string path() const { return root + "/a:" + root + "/b"; }

    // The test's own scratch directory, removed when the test is done.
    TestSupport::Sandbox scratch{"search-path"};
    // Members are initialised in declaration order, so scratch has to stand above root.
    const std::string root = scratch.scratch();
};

TEST_F(SearchPath, FirstExistingCandidateWins)
{
    EXPECT_EQ(findInSearchPath("x", path().c_str(), "y"), "y");
    // The later directory is filled first: finding b/x and then a/x shows that position in the
    // list decides, not age.
    touch("/b/x");
    EXPECT_EQ(findInSearchPath("x", path().c_str(), "y"), root + "/b/x");
    touch("/a/x");
    EXPECT_EQ(findInSearchPath("x", path().c_str(), "y"), root + "/a/x");
}

TEST_F(SearchPath, NullPathGivesFallbackAndEmptyElementIsRoot)
{
    EXPECT_EQ(findInSearchPath("x", nullptr, "y"), "y");
    EXPECT_EQ(findInSearchPath("tmp", ":/nowhere", "y"), "/tmp");
}

TEST_F(SearchPath, PathExistsAndIsDirectory)
{
    touch("/a/f");
    EXPECT_TRUE(pathExists((root + "/a/f").c_str()));
    EXPECT_FALSE(isDirectory((root + "/a/f").c_str()));
    EXPECT_TRUE(isDirectory((root + "/a").c_str()));
    EXPECT_FALSE(pathExists((root + "/none").c_str()));
    EXPECT_FALSE(isDirectory((root + "/none").c_str()));
}

TEST_F(SearchPath, FileSizeIsZeroForMissingAndEmptyFiles)
{
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // its size is read.
    std::ofstream(root + "/a/five") << "12345";
    std::ofstream(root + "/a/empty");
    EXPECT_EQ(fileSize((root + "/a/five").c_str()), 5u);
    EXPECT_EQ(fileSize((root + "/a/empty").c_str()), 0u);
    EXPECT_EQ(fileSize((root + "/a/none").c_str()), 0u);
}
