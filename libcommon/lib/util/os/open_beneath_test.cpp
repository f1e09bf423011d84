/*
 * Runs one set of escape attempts through both ways of opening, so that they have to agree on what
 * is refused. The test builds a directory with a file outside it and links that stay in or lead
 * out. It then tries reading, creating without following links, and creating a new file with a
 * mode. The cases compare success alone, as the errno may differ between the two ways.
 */
#include "util/os/open_beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox_run.h"

namespace {

// Both ways of opening: openat2, and the check on resolved paths used where
// openat2 is missing.
class OpenBeneath : public testing::TestWithParam<bool> {
protected:
    Fd openIt(int dir, const char* path, int flags, mode_t mode = 0)
    {
        return GetParam() ? openBeneathByPath(dir, path, flags, mode) : openBeneath(dir, path, flags, mode);
    }
};

// False goes through openBeneath, true straight to openBeneathByPath, so the fallback is tested
// even where the kernel has openat2.
INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneath, testing::Values(false, true));

TEST_P(OpenBeneath, PathsThatLeaveTheDirectoryAreRefused)
{
    TestSupport::Sandbox scratch{"open-beneath"};
    const std::string root = scratch.scratch();
    mkdir((root + "/inside").c_str(), 0755);
    mkdir((root + "/inside/sub").c_str(), 0755);
    std::ofstream(root + "/outside.txt") << "secret";
    std::ofstream(root + "/inside/sub/clip") << "clip";
    symlink("../outside.txt", (root + "/inside/escape").c_str());
    symlink("/etc/passwd", (root + "/inside/absolute").c_str());
    symlink("sub/clip", (root + "/inside/local").c_str());
    Fd dir(open((root + "/inside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());

    struct Case {
        const char* label;
        const char* path;
        bool opens;
    };
    // The dot-dot cases show in the path's text, "sub/../../outside.txt" falling to depth -1.
    // "escape" and "absolute" look harmless as text and are refused only once the link is
    // resolved.
    const Case cases[] = {
        {"plain file below", "sub/clip", true},
        {"link that stays inside", "local", true},
        {"dot-dot", "../outside.txt", false},
        {"dot-dot twice", "../../etc/passwd", false},
        {"absolute path", "/etc/passwd", false},
        {"link out by dot-dot", "escape", false},
        {"link to an absolute path", "absolute", false},
        {"down and back out", "sub/../../outside.txt", false},
        {"missing file", "sub/none", false},
    };
    for (const Case& c : cases) {
        // Cleared so that the errno in a failure message belongs to this case.
        errno = 0;
        Fd fd = openIt(dir.get(), c.path, O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(fd.valid(), c.opens) << c.label << " errno " << errno;
    }
    // "local" opened above, as its target is inside; here O_NOFOLLOW refuses it for being a link
    // at all.
    const Case creations[] = {
        {"new file below", "sub/made", true},
        {"new file through dot-dot", "../made", false},
        {"new file in a missing directory", "none/made", false},
        {"new file through a link out", "escape", false},
        {"final link under O_NOFOLLOW", "local", false},
    };
    for (const Case& c : creations) {
        Fd fd = openIt(dir.get(), c.path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        EXPECT_EQ(fd.valid(), c.opens) << c.label << " errno " << errno;
    }
    // A refused creation must also leave nothing behind outside the directory.
    EXPECT_NE(access((root + "/made").c_str(), F_OK), 0);
    Fd created = openIt(dir.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_TRUE(created.valid());
    struct stat st { };
    ASSERT_EQ(fstat(created.get(), &st), 0);
    // The umask may take bits away from 0640, so the check is only that none were added.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
}

} // namespace
