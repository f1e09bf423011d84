// Sources are opened with the rights of the peer that asked, on the calling
// thread only.
#include "files/peer_rights.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/testing/temp_directory.h"

namespace {

constexpr uid_t kNobody = 65534;

class PeerRightsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // openWithRights switches identity only when the effective user is root; for others it
        // opens with the process's own rights, and the refusals below would not be tested.
        if (geteuid() != 0)
            GTEST_SKIP() << "switching the file-system identity needs root";
        ASSERT_FALSE(mDirectory.empty());
        // Other users must be able to pass through the directory, or the readable file would be
        // refused as well.
        chmod(mDirectory.c_str(), 0755);
        mSecret = mDirectory + "/secret";
        mOpen = mDirectory + "/open";
        std::ofstream(mSecret) << "s";
        std::ofstream(mOpen) << "o";
        chmod(mSecret.c_str(), 0600);
        chmod(mOpen.c_str(), 0644);
    }
    Testing::TempDirectory mTemp{"peerrights"};
    const std::string mDirectory = mTemp.path();
    std::string mSecret, mOpen;
};

TEST_F(PeerRightsTest, AnotherUserReadsOnlyWhatItMay)
{
    // The group list stays empty, so none of root's supplementary groups can help the peer.
    Files::Rights nobody;
    nobody.own = false;
    nobody.uid = kNobody;
    nobody.gid = kNobody;
    Fd denied = Files::openWithRights(nobody, mSecret, O_RDONLY);
    EXPECT_FALSE(denied.valid());
    // The errno of the refused open has to survive the system calls that restore root afterwards.
    EXPECT_EQ(EACCES, errno);
    EXPECT_TRUE(Files::openWithRights(nobody, mOpen, O_RDONLY).valid());
    // The thread is root again afterwards.
    EXPECT_TRUE(Files::openWithRights(Files::Rights{}, mSecret, O_RDONLY).valid());
    EXPECT_TRUE(Fd(open(mSecret.c_str(), O_RDONLY)).valid());
}

TEST_F(PeerRightsTest, UnidentifiedPeerOpensNothing)
{
    Files::Rights unknown;
    unknown.own = false;
    // The file is readable by everyone, so the refusal can come only from this flag.
    unknown.denied = true;
    EXPECT_FALSE(Files::openWithRights(unknown, mOpen, O_RDONLY).valid());
    EXPECT_EQ(EACCES, errno);
}

TEST_F(PeerRightsTest, PeerIdentityIsReadFromTheSocket)
{
    // Both ends belong to this process, so the peer's ids must be its own.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    Fd a(pair[0]), b(pair[1]);
    Files::Rights rights;
    ASSERT_TRUE(Files::Rights::ofPeer(a.get(), rights));
    EXPECT_FALSE(rights.own);
    EXPECT_EQ(getuid(), rights.uid);
    EXPECT_EQ(getgid(), rights.gid);
}

} // namespace
