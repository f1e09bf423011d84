/*
 * Passes descriptors over a Unix socket pair with sender and receiver in one process. The fixture
 * opens a fresh pair for each test; a test queues datagrams with the descriptors it owns and reads
 * them back with recvWithFds(). What arrives are new descriptors in a list of plain ints, so the
 * test has to close them itself. Leaks show as a difference between openFdCount() before and
 * after, and log lines are checked by capturing them.
 */
#include "common/fd_passing.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/open_fd_count_test_util.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {

// A received descriptor has another number than the one sent, so the inode is what shows that both
// refer to the same file.
ino_t inodeOf(int fd)
{
    struct stat st { };
    fstat(fd, &st);
    return st.st_ino;
}

class FdPassing : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        mSender.reset(pair[0]);
        mReceiver.reset(pair[1]);
    }

    std::vector<Fd> makeMemfds(size_t count)
    {
        std::vector<Fd> fds;
        for (size_t i = 0; i < count; ++i)
            fds.emplace_back(memfd_create("fd-passing-test", MFD_CLOEXEC));
        return fds;
    }

    StatusT send(const std::vector<Fd>& owned, const std::string& data)
    {
        std::vector<int> raw;
        for (const Fd& fd : owned)
            raw.push_back(fd.get());
        return sendWithFds(mSender.get(), raw, data.data(), data.size(), nullptr, 0, mLimits);
    }

    Fd mSender;
    Fd mReceiver;
    DatagramLogLimits mLimits;
};

TEST_F(FdPassing, ListHoldsExactlyTheReceivedDescriptors)
{
    // Five descriptors and then three go through the same list: a receive that appended would
    // leave 8 after the second datagram, and one that only overwrote would leave 5.
    const std::vector<Fd> five = makeMemfds(5);
    const std::vector<Fd> three = makeMemfds(3);
    ASSERT_EQ(send(five, "five"), STATUS_OK);
    ASSERT_EQ(send(three, "three"), STATUS_OK);

    std::vector<int> fds;
    char buffer[64];
    for (const std::vector<Fd>* sent : {&five, &three}) {
        size_t length = sizeof buffer;
        ASSERT_EQ(recvWithFds(mReceiver.get(), fds, buffer, length, mLimits), STATUS_OK);
        ASSERT_EQ(fds.size(), sent->size());
        for (size_t i = 0; i < fds.size(); ++i) {
            EXPECT_NE(fds[i], (*sent)[i].get());
            EXPECT_EQ(inodeOf(fds[i]), inodeOf((*sent)[i].get())) << "order kept";
            // Close-on-exec belongs to the descriptor and not to the open file, so it does not
            // travel with the datagram and the receiving side has to set it.
            EXPECT_EQ(fcntl(fds[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(fds[i]);
        }
    }
    EXPECT_EQ(std::string(buffer, 5), "three");
}

TEST_F(FdPassing, DatagramWithoutDescriptorsLeavesTheListAlone)
{
    ASSERT_EQ(send({}, "plain"), STATUS_OK);
    std::vector<int> fds{7, 8};
    char buffer[64];
    size_t length = sizeof buffer;
    ASSERT_EQ(recvWithFds(mReceiver.get(), fds, buffer, length, mLimits), STATUS_OK);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(fds, (std::vector<int>{7, 8}));
}

TEST_F(FdPassing, ClosedPeerIsDisconnected)
{
    mSender.reset();
    std::vector<int> fds;
    char buffer[8];
    size_t length = sizeof buffer;
    EXPECT_EQ(recvWithFds(mReceiver.get(), fds, buffer, length, mLimits), STATUS_DISCONNECTED);
    EXPECT_EQ(length, 0u);
}

TEST_F(FdPassing, TruncatedDatagramIsDroppedWithoutLeakingDescriptors)
{
    // Taken before the memfds exist. The block below closes the test's own descriptors while the
    // queued datagrams keep the files alive, so at the end only descriptors left open by a receive
    // could raise the count.
    const int before = openFdCount();
    {
        // Too long for the buffer; then more descriptors than the control
        // buffer holds; then a datagram that fits.
        const std::vector<Fd> two = makeMemfds(2);
        // 200 stays under the 253 descriptors that Linux accepts in one message, so the send
        // succeeds and the shortage arises on the receiving side.
        const std::vector<Fd> many = makeMemfds(200);
        ASSERT_EQ(send(two, std::string(100, 'x')), STATUS_OK);
        ASSERT_EQ(send(many, "many"), STATUS_OK);
        ASSERT_EQ(send(two, "fits"), STATUS_OK);
    }
    std::vector<int> fds;
    char buffer[16];
    // MSG_TRUNC, then MSG_CTRUNC.
    for (const char* flags : {"flags 0x20\n", "flags 0x8\n"}) {
        size_t length = sizeof buffer;
        DatagramLogLimits limits; // each line seen, not held back
        const std::string logged = Testing::captureLog(
            [&] { EXPECT_EQ(recvWithFds(mReceiver.get(), fds, buffer, length, limits), STATUS_OVERFLOW); });
        EXPECT_NE(logged.find(" recvmsg dropped a truncated datagram of "), std::string::npos) << logged;
        // The newline in the pattern pins the whole value: 0x28, with both flags set, would match
        // neither row.
        EXPECT_NE(logged.find(flags), std::string::npos) << logged;
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(fds.empty());
    }
    size_t length = sizeof buffer;
    ASSERT_EQ(recvWithFds(mReceiver.get(), fds, buffer, length, mLimits), STATUS_OK);
    EXPECT_EQ(std::string(buffer, length), "fits");
    ASSERT_EQ(fds.size(), 2u);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(openFdCount(), before);
}

TEST_F(FdPassing, EmptyDatagramWithDescriptorsLeaksNothing)
{
    const int before = openFdCount();
    // The memfds are a temporary that closes them at the end of this statement, so only the queued
    // datagram still refers to the files.
    ASSERT_EQ(send(makeMemfds(2), ""), STATUS_OK);
    std::vector<int> fds;
    char buffer[16];
    size_t length = sizeof buffer;
    // A datagram of no bytes gives the same 0 from recvmsg as a closed peer and is reported as
    // one, but it can still bring descriptors.
    EXPECT_EQ(recvWithFds(mReceiver.get(), fds, buffer, length, mLimits), STATUS_DISCONNECTED);
    EXPECT_EQ(openFdCount(), before);
}

TEST_F(FdPassing, SendFailuresReturnTheErrno)
{
    // A vanished peer is EPIPE, not a SIGPIPE that ends the test program.
    mReceiver.reset();
    EXPECT_EQ(send({}, "gone"), static_cast<StatusT>(EPIPE));
    DatagramLogLimits limits; // the line of the send above is not to hold this one back
    const std::string logged = Testing::captureLog(
        [&] { EXPECT_EQ(sendWithFds(-1, {}, "x", 1, nullptr, 0, limits), static_cast<StatusT>(EBADF)); });
    EXPECT_EQ(logged.rfind("lib/common/fds:", 0), 0u) << logged;
    EXPECT_NE(logged.find(" sendmsg -1 errno 9 Bad file descriptor"), std::string::npos) << logged;
    // 300 is above the kernel's limit of 253. The peer is gone by now, so EINVAL instead of EPIPE
    // shows that the count is refused first.
    const std::vector<int> tooMany(300, 0);
    EXPECT_EQ(sendWithFds(mSender.get(), tooMany, "x", 1, nullptr, 0, mLimits), static_cast<StatusT>(EINVAL));
}

// A peer that makes every datagram fail, or a socket that fails every call,
// meets the same line each time: a hundred failures of one socket's owner
// log it once, and the caller has each in its status.
TEST_F(FdPassing, FailuresThatRepeatPerDatagramAreLimited)
{
    struct Row {
        const char* what;
        const char* line;
        std::function<StatusT()> fail;
        StatusT status;
    };
    std::vector<int> fds;
    char buffer[16];
    // The rows share mLimits, so one kind of failure must not use up the line of another. The 16
    // in the first line is the part that fit the buffer, not the 100 bytes sent.
    const Row rows[] = {
        {"truncated", " recvmsg dropped a truncated datagram of 16 bytes, flags 0x20",
         [&] {
             EXPECT_EQ(send({}, std::string(100, 'x')), STATUS_OK);
             size_t length = sizeof buffer;
             return recvWithFds(mReceiver.get(), fds, buffer, length, mLimits);
         },
         STATUS_OVERFLOW},
        {"receive", " recvmsg -1 errno 9 Bad file descriptor",
         [&] {
             size_t length = sizeof buffer;
             return recvWithFds(-1, fds, buffer, length, mLimits);
         },
         static_cast<StatusT>(EBADF)},
        {"send", " sendmsg -1 errno 9 Bad file descriptor",
         [&] { return sendWithFds(-1, {}, "x", 1, nullptr, 0, mLimits); }, static_cast<StatusT>(EBADF)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string logged = Testing::captureLog([&] {
            for (int i = 0; i < 100; ++i)
                EXPECT_EQ(row.fail(), row.status);
        });
        EXPECT_EQ(Testing::occurrences(logged, row.line), 1u) << logged.substr(0, 300);
        EXPECT_EQ(Testing::occurrences(logged, "\n"), 1u);
    }
}

} // namespace
