// Copies to the co-processor, driven message by message through a recording
// router: what is sent at each step and what the observer hears.
#include "files/message_handling.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "files/cp_file.h"
#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

using Testing::captureLog;

// Reports are kept in the order they come, so comparing the vector with a one-element one checks
// the status and that it was heard exactly once.
struct Outcome : Files::CpFile::Observer {
    std::vector<StatusT> reports;
    void onCopyDone(StatusT status) override { reports.push_back(status); }
};

// Buffer requests are kept until the test grants them.
struct Lender {
    // Entries stay here after a test has run their receiver, so the size counts the requests taken
    // since the lender was made.
    std::vector<std::pair<uint64_t, Files::BufferReceiver>> pending;
    StatusT request(uint64_t size, Files::BufferReceiver receiver)
    {
        // CoproBuffer holds its length in 32 bits; a size outside 1 to 0xFFFFFFFF is turned down
        // and never reaches the list.
        if (size == 0 || size > 0xFFFFFFFFu)
            return STATUS_INVALID_PARAMETER;
        pending.emplace_back(size, std::move(receiver));
        return STATUS_OK;
    }
};

// An anonymous memory file plays the lent buffer. A new one is empty, so ftruncate must give it
// its length before anything can be mapped or read there. The returned buffer owns the descriptor,
// and a receiver may move it out: a test that wants to look inside later needs its own duplicate.
Files::CoproBuffer memfdBuffer(uint32_t id, uint32_t length)
{
    Files::CoproBuffer buffer;
    buffer.id = id;
    buffer.length = length;
    buffer.descriptor = Fd(memfd_create("copro-buffer", MFD_CLOEXEC));
    EXPECT_EQ(0, ftruncate(buffer.descriptor.get(), length));
    return buffer;
}

// Reading at a fixed offset keeps this independent of the file position, which a duplicated
// descriptor shares with the one it came from.
std::string readAll(int fd, size_t length)
{
    std::string text(length, '\0');
    EXPECT_EQ(static_cast<ssize_t>(length), pread(fd, text.data(), length, 0));
    return text;
}

class CopyTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes files under an
    // empty directory name.
    void SetUp() override { ASSERT_FALSE(mDirectory.empty()); }

    // The temporary stream is destroyed at the end of its statement, so the content is flushed and
    // the file closed before a copy can open it.
    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = mDirectory + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::vector<std::vector<uint32_t>> sent(uint16_t id) { return mRouter.sentOn(id); }

    // Starts a copy and answers the open with the handle.
    std::unique_ptr<Files::CpFile> opened(Outcome& outcome, const std::string& source, uint32_t handle)
    {
        auto copy = std::make_unique<Files::CpFile>(mFiles);
        copy->setObserver(&outcome);
        copy->start(source, "/x.bin");
        // Word 0 of an open request is its transaction number, and the reply must repeat it to
        // find its copy. Taking the newest request lets the helper work after earlier opens.
        const uint32_t transaction = sent(CoproCtrl::FILE_OPEN).back()[0];
        mRouter.deliver(CoproCtrl::FILE_OPEN, {transaction, handle, 0, 0, 0, 0, 0});
        return copy;
    }

    Testing::TempDirectory mTemp{"cpfile"};
    const std::string mDirectory = mTemp.path();
    Testing::RecordingRouter mRouter;
    Lender mLender;
    // Declared last because it keeps a reference to mRouter and its callback uses mLender: both
    // are built before it and destroyed after it.
    Files::MessageHandling mFiles{mRouter, [this](uint64_t size, Files::BufferReceiver receiver) {
                                      return mLender.request(size, std::move(receiver));
                                  }};
};

TEST_F(CopyTest, CopiesThroughOpenDataAndClose)
{
    Outcome outcome;
    const std::string content = "hello co-processor";
    auto copy = opened(outcome, file("a.bin", content), 0x77);
    // With the open answered, one buffer of the source's size has been asked for: 18 bytes here.
    ASSERT_EQ(1u, mLender.pending.size());
    EXPECT_EQ(content.size(), mLender.pending[0].first);

    Files::CoproBuffer buffer = memfdBuffer(0xCB01, 4096);
    // The duplicate is taken before the grant because the receiver may take the descriptor away.
    // Both refer to the same memory, so the copied bytes show through it.
    const int fd = dup(buffer.descriptor.get());
    mLender.pending[0].second(buffer);
    EXPECT_EQ(content, readAll(fd, content.size()));
    close(fd);
    ASSERT_EQ(1u, sent(CoproCtrl::FILE_DATA).size());
    // The words are the buffer's id, the byte count, 0, the remote handle and 0. The count is that
    // of the content, not the 4096 bytes lent.
    EXPECT_EQ((std::vector<uint32_t>{0xCB01, static_cast<uint32_t>(content.size()), 0, 0x77, 0}),
              sent(CoproCtrl::FILE_DATA)[0]);
    EXPECT_TRUE(outcome.reports.empty());

    mRouter.deliver(CoproCtrl::FILE_DATA, {0xCB01, 0, 0, 0x77, 0});
    ASSERT_EQ(1u, sent(CoproCtrl::FILE_CLOSE).size());
    EXPECT_EQ(0x77u, sent(CoproCtrl::FILE_CLOSE)[0][0]);
    EXPECT_TRUE(outcome.reports.empty()) << "answered only once the close is confirmed";

    // The confirmation names the handle in word 0. The observer then hears STATUS_OK, while
    // state() reads STATUS_NOTHING_TO_DO.
    mRouter.deliver(CoproCtrl::FILE_CLOSE, {0x77, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<StatusT>{STATUS_OK}, outcome.reports);
    EXPECT_EQ(STATUS_NOTHING_TO_DO, copy->state());
}

TEST_F(CopyTest, DestinationNamesUpToTwentyCharacters)
{
    Outcome outcome;
    const std::string source = file("a.bin", "x");
    Files::CpFile fits(mFiles);
    fits.setObserver(&outcome);
    fits.start(source, "12345678901234567890");
    ASSERT_EQ(1u, sent(CoproCtrl::FILE_OPEN).size());
    // The name starts at word 2 and fills five words, which is 20 bytes; with all of them used
    // there is no room for a terminator.
    const std::vector<uint32_t> words = sent(CoproCtrl::FILE_OPEN)[0];
    char name[20];
    memcpy(name, &words[2], 20);
    EXPECT_EQ("12345678901234567890", std::string(name, 20)) << "no terminator at 20 characters";

    Files::CpFile tooLong(mFiles);
    tooLong.setObserver(&outcome);
    // One character more is refused within start(): no second open goes out. The shared outcome
    // holds this failure alone, since the first copy still waits for its reply.
    const std::string log = captureLog([&] { tooLong.start(source, "123456789012345678901"); });
    EXPECT_NE(std::string::npos, log.find("filename '123456789012345678901' doesn't fit in open message"));
    EXPECT_EQ(1u, sent(CoproCtrl::FILE_OPEN).size());
    EXPECT_EQ(std::vector<StatusT>{STATUS_FAILED}, outcome.reports);
}

// Each failure is reported once; once the co-processor has a handle, it is
// closed.
TEST_F(CopyTest, FailuresAreReportedOnceAndCloseTheRemoteFile)
{
    struct Row {
        const char* label;
        std::string content;
        uint32_t handle;
        uint32_t bufferLength; // 0: no buffer granted
        StatusT expected;
        size_t closes;
    };
    // Handle 0 in the reply means a refused open, so there is nothing to close. The other two rows
    // got a handle and must send one close: the empty source fails before a buffer is granted, and
    // the last is lent 99 bytes for 100.
    const Row rows[] = {
        {"open refused", "data", 0, 0, STATUS_FAILED, 0},
        {"empty source", "", 5, 0, STATUS_INVALID_PARAMETER, 1},
        {"buffer shorter than the file", std::string(100, 'a'), 6, 99, STATUS_FAILED, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A router and lender for each row let the message counts start from zero; the copy,
        // declared after them, is destroyed first.
        Testing::RecordingRouter router;
        Lender lender;
        Files::MessageHandling files(router, [&](uint64_t size, Files::BufferReceiver receiver) {
            return lender.request(size, std::move(receiver));
        });
        Outcome outcome;
        Files::CpFile copy(files);
        copy.setObserver(&outcome);
        copy.start(file("f.bin", row.content), "/f.bin");
        router.deliver(CoproCtrl::FILE_OPEN, {router.sentOn(CoproCtrl::FILE_OPEN)[0][0], row.handle, 0, 0, 0, 0, 0});
        if (row.bufferLength) {
            ASSERT_EQ(1u, lender.pending.size());
            Files::CoproBuffer buffer = memfdBuffer(9, row.bufferLength);
            lender.pending[0].second(buffer);
        }
        // A failure is reported without waiting for the close confirmation, unlike a success, and
        // state() keeps the failed status.
        EXPECT_EQ(std::vector<StatusT>{row.expected}, outcome.reports);
        EXPECT_EQ(row.expected, copy.state());
        EXPECT_TRUE(router.sentOn(CoproCtrl::FILE_DATA).empty());
        EXPECT_EQ(row.closes, router.sentOn(CoproCtrl::FILE_CLOSE).size());
        router.deliver(CoproCtrl::FILE_CLOSE, {row.handle, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(1u, outcome.reports.size()) << "the close confirmation reports nothing more";
    }
}

TEST_F(CopyTest, MissingSourceIsNotFound)
{
    Outcome outcome;
    Files::CpFile copy(mFiles);
    copy.setObserver(&outcome);
    // The missing source ends the copy inside start(): the status returned is also the one
    // reported, and the co-processor hears nothing.
    EXPECT_EQ(STATUS_NOT_FOUND, copy.start(mDirectory + "/absent", "/a"));
    EXPECT_EQ(std::vector<StatusT>{STATUS_NOT_FOUND}, outcome.reports);
    EXPECT_TRUE(mRouter.sent().empty());
    EXPECT_EQ(STATUS_INVALID_OPERATION, copy.start(mDirectory + "/absent", "/a")) << "a copy runs once";
}

TEST_F(CopyTest, RefusedAcknowledgementIsAFailure)
{
    Outcome outcome;
    auto copy = opened(outcome, file("a.bin", "abc"), 3);
    Files::CoproBuffer buffer = memfdBuffer(1, 3);
    mLender.pending[0].second(buffer);
    // The last word is the result, and anything but 0, here 7, fails the copy. The remote file is
    // still closed.
    mRouter.deliver(CoproCtrl::FILE_DATA, {1, 3, 0, 3, 7});
    EXPECT_EQ(1u, sent(CoproCtrl::FILE_CLOSE).size());
    mRouter.deliver(CoproCtrl::FILE_CLOSE, {3, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<StatusT>{STATUS_FAILED}, outcome.reports);
}

TEST_F(CopyTest, ConcurrentCopiesUseTheirOwnTransactions)
{
    Outcome first, second;
    Files::CpFile a(mFiles), b(mFiles);
    a.setObserver(&first);
    b.setObserver(&second);
    a.start(file("a.bin", "AAAA"), "/a.bin");
    b.start(file("b.bin", "BBBBBB"), "/b.bin");
    const auto opens = sent(CoproCtrl::FILE_OPEN);
    ASSERT_EQ(2u, opens.size());
    EXPECT_NE(opens[0][0], opens[1][0]);
    // Answered in the other order.
    mRouter.deliver(CoproCtrl::FILE_OPEN, {opens[1][0], 20, 0, 0, 0, 0, 0});
    mRouter.deliver(CoproCtrl::FILE_OPEN, {opens[0][0], 10, 0, 0, 0, 0, 0});
    ASSERT_EQ(2u, mLender.pending.size());
    // Buffers are asked for in the order of the replies, not of the starts: first the 6 bytes of
    // b, then the 4 of a.
    EXPECT_EQ(6u, mLender.pending[0].first);
    EXPECT_EQ(4u, mLender.pending[1].first);
    // The loop walks the pending list itself, so it relies on no receiver asking for another
    // buffer, which could move the entries. Each buffer is exactly as long as its file, which is
    // enough.
    for (auto& [size, receiver] : mLender.pending) {
        Files::CoproBuffer buffer = memfdBuffer(static_cast<uint32_t>(size), static_cast<uint32_t>(size));
        receiver(buffer);
    }
    for (uint32_t handle : {10u, 20u}) {
        // The buffer id is 0 in both acknowledgements, so the handle alone leads to the copy: 10
        // is a, 20 is b.
        mRouter.deliver(CoproCtrl::FILE_DATA, {0, 0, 0, handle, 0});
        mRouter.deliver(CoproCtrl::FILE_CLOSE, {handle, 0, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(std::vector<StatusT>{STATUS_OK}, first.reports);
    EXPECT_EQ(std::vector<StatusT>{STATUS_OK}, second.reports);
}

TEST_F(CopyTest, DestroyedCopyClosesItsFileAndIgnoresItsBuffer)
{
    Outcome outcome;
    auto copy = opened(outcome, file("a.bin", "abc"), 0x42);
    ASSERT_EQ(1u, mLender.pending.size());
    // Destroying the copy sends the close by itself. The lender still holds the receiver, which
    // outlives the copy and must not reach into it when it runs.
    copy.reset();
    ASSERT_EQ(1u, sent(CoproCtrl::FILE_CLOSE).size());
    EXPECT_EQ(0x42u, sent(CoproCtrl::FILE_CLOSE)[0][0]);
    Files::CoproBuffer buffer = memfdBuffer(1, 3);
    mLender.pending[0].second(buffer); // the copy is gone: nothing happens
    EXPECT_TRUE(sent(CoproCtrl::FILE_DATA).empty());
    EXPECT_TRUE(outcome.reports.empty());
}

TEST_F(CopyTest, OpenAnsweredAfterTheCopyWentIsClosed)
{
    Outcome outcome;
    auto copy = std::make_unique<Files::CpFile>(mFiles);
    copy->setObserver(&outcome);
    copy->start(file("a.bin", "abc"), "/a.bin");
    // Noted before the copy goes, since the reply must still name it. No close can be sent at that
    // point because the handle is not known yet; it follows as soon as the reply brings 0x55.
    const uint32_t transaction = sent(CoproCtrl::FILE_OPEN)[0][0];
    copy.reset();
    EXPECT_TRUE(sent(CoproCtrl::FILE_CLOSE).empty());
    mRouter.deliver(CoproCtrl::FILE_OPEN, {transaction, 0x55, 0, 0, 0, 0, 0});
    ASSERT_EQ(1u, sent(CoproCtrl::FILE_CLOSE).size());
    EXPECT_EQ(0x55u, sent(CoproCtrl::FILE_CLOSE)[0][0]);
    EXPECT_TRUE(outcome.reports.empty());
}

TEST_F(CopyTest, RepliesOfUnknownOrShortMessagesChangeNothing)
{
    const std::string log = captureLog([&] {
        EXPECT_EQ(STATUS_NOT_FOUND, mRouter.deliver(CoproCtrl::FILE_OPEN, {99, 1, 0, 0, 0, 0, 0}));
    });
    EXPECT_NE(std::string::npos, log.find("files transaction not found 99"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.deliver(CoproCtrl::FILE_OPEN, {1, 1}));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.deliver(CoproCtrl::FILE_CLOSE, {1}));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.deliver(CoproCtrl::FILE_DATA, {1, 2, 3, 4}));
    // Five words are enough for a data acknowledgement. One for a handle without an open file is
    // accepted and ignored, where an open reply with an unknown transaction gives
    // STATUS_NOT_FOUND.
    EXPECT_EQ(STATUS_OK, mRouter.deliver(CoproCtrl::FILE_DATA, {1, 2, 3, 4, 0}));
    EXPECT_TRUE(mRouter.sent().empty());
}

TEST_F(CopyTest, MovedRemoteFileKeepsItsReplies)
{
    struct Recorder : Files::RemoteFile::Observer {
        int opens = 0;
        void onOpen() override { ++opens; }
        void onAck(bool) override { }
        void onClose() override { }
    } recorder;
    Files::RemoteFile first = mFiles.open("/m.bin");
    ASSERT_TRUE(first.bound());
    // The handlers find a waiting file through a plain pointer, so the move has to redirect that
    // entry to the new object. Otherwise the reply would go to the emptied one and the recorder
    // would count no open.
    Files::RemoteFile moved = std::move(first);
    moved.setObserver(&recorder);
    EXPECT_FALSE(first.bound());
    mRouter.deliver(CoproCtrl::FILE_OPEN, {moved.transaction(), 8, 0, 0, 0, 0, 0});
    EXPECT_EQ(1, recorder.opens);
    EXPECT_EQ(8u, moved.handle());
}

} // namespace
