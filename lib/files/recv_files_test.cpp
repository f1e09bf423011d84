// File pieces from the co-processor: headers checked before anything is
// written, pieces that replace and extend, modes kept or 0644.
#include "files/recv_files.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_directory.h"

namespace {

// The size and name length fields are given apart from the real data and name, so a test can build
// a header that lies about them.
std::vector<uint8_t> piece(uint32_t offset, const std::string& data, const std::string& name, uint32_t sizeField,
                           uint32_t nameField)
{
    std::vector<uint8_t> buffer(Files::RecvFiles::kHeaderSize + data.size(), 0);
    auto put = [&](size_t at, uint32_t value) {
        // The highest byte goes first, with shifts of 24, 16, 8 and 0: 512 becomes 00 00 02 00.
        for (int i = 0; i < 4; ++i)
            buffer[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    put(0, offset);
    put(4, sizeField);
    put(8, nameField);
    // The name has 500 bytes from byte 12 on; a longer one is cut so that it cannot run into the
    // data at 512.
    std::copy(name.begin(), name.begin() + std::min(name.size(), size_t(500)), buffer.begin() + 12);
    std::copy(data.begin(), data.end(), buffer.begin() + Files::RecvFiles::kHeaderSize);
    return buffer;
}

std::vector<uint8_t> piece(uint32_t offset, const std::string& data, const std::string& name)
{
    return piece(offset, data, name, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(name.size()));
}

// A file that cannot be opened reads as an empty string too, so a test for empty content must also
// check the status of the write.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RecvFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(mDirectory.empty());
        // The mask is taken off the mode of new files: 022 leaves 0644 as it is, while 077 would
        // make it 0600. It belongs to the whole process, so TearDown puts the previous one back.
        mPreviousMask = umask(022);
    }
    void TearDown() override { umask(mPreviousMask); }
    // The length is separate from the vector, so a test can announce fewer bytes than are there.
    StatusT receive(const std::vector<uint8_t>& buffer, size_t length)
    {
        return Files::RecvFiles::onFile(buffer.data(), length);
    }
    StatusT receive(const std::vector<uint8_t>& buffer) { return receive(buffer, buffer.size()); }

    Testing::TempDirectory mTemp{"recvfiles"};
    const std::string mDirectory = mTemp.path();
    mode_t mPreviousMask = 0;
};

TEST_F(RecvFilesTest, PiecesReplaceThenExtend)
{
    const std::string path = mDirectory + "/f.bin";
    std::ofstream(path) << "old content that is longer";
    // The old content is longer than the piece: without truncation its tail would still stand
    // behind "abc".
    ASSERT_EQ(STATUS_OK, receive(piece(0, "abc", path)));
    EXPECT_EQ("abc", contents(path));
    // Offset 3 is just where the first piece ended, and what is there already stays.
    ASSERT_EQ(STATUS_OK, receive(piece(3, "defg", path)));
    EXPECT_EQ("abcdefg", contents(path));
    // A piece without data is valid: its buffer is the bare 512-byte header, and the file is made
    // empty.
    ASSERT_EQ(STATUS_OK, receive(piece(0, "", mDirectory + "/empty")));
    EXPECT_EQ("", contents(mDirectory + "/empty"));
}

TEST_F(RecvFilesTest, LargePieceIsWrittenWhole)
{
    // More than two write pieces of 32768 bytes, so the loop has to go on to a third of 4464.
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    const std::string path = mDirectory + "/large";
    ASSERT_EQ(STATUS_OK, receive(piece(0, data, path)));
    EXPECT_EQ(data, contents(path));
}

TEST_F(RecvFilesTest, NewFilesAre0644AndExistingOnesKeepTheirMode)
{
    const std::string fresh = mDirectory + "/fresh";
    const std::string kept = mDirectory + "/kept";
    std::ofstream(kept) << "x";
    chmod(kept.c_str(), 0600);
    // The mode given to open() counts only when the file is created, which is why the second one
    // stays 0600.
    ASSERT_EQ(STATUS_OK, receive(piece(0, "1", fresh)));
    ASSERT_EQ(STATUS_OK, receive(piece(0, "2", kept)));
    struct stat status { };
    stat(fresh.c_str(), &status);
    EXPECT_EQ(0644u, status.st_mode & 07777);
    stat(kept.c_str(), &status);
    EXPECT_EQ(0600u, status.st_mode & 07777);
}

TEST_F(RecvFilesTest, MalformedHeadersWriteNothing)
{
    const std::string path = mDirectory + "/never";
    struct Row {
        const char* label;
        std::vector<uint8_t> buffer;
        size_t length;
        const char* logged;
    };
    const std::vector<uint8_t> good = piece(0, "abcd", path);
    // The good buffer has 516 bytes, 512 of header and 4 of data, so 515 is one short. The size
    // 0xFFFFFF00 plus 512 would wrap to 256 in 32 bits and pass; in 64 bits it is far beyond the
    // buffer. A name of 501 bytes is one more than the header can hold.
    const Row rows[] = {
        {"buffer shorter than the data", good, good.size() - 1, "Buffer isn't big enough!"},
        {"size that wraps in 32 bits", piece(0, "abcd", path, 0xFFFFFF00u, uint32_t(path.size())), good.size(),
         "Buffer isn't big enough!"},
        {"name past the header", piece(0, "abcd", path, 4, 501), good.size(), "reaches past the header"},
        {"empty name", piece(0, "abcd", "", 4, 0), good.size(), "Filename is empty"},
        {"no header at all", good, 100, "Buffer isn't big enough!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StatusT status = STATUS_OK;
        const std::string log = Testing::captureLog([&] { status = receive(row.buffer, row.length); });
        EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
        EXPECT_NE(std::string::npos, log.find(row.logged)) << log;
        // The refusal must come before the file is opened, since opening alone would create it.
        EXPECT_NE(0, access(path.c_str(), F_OK));
    }
}

// The length word is the co-processor's: a buffer that does not hold it is
// refused, where a mapping of that length would fault past the buffer's end.
TEST_F(RecvFilesTest, PieceLongerThanItsBufferIsRefused)
{
    const std::string path = mDirectory + "/piece";
    const std::vector<uint8_t> whole = piece(0, std::string(70000, 'x'), path);
    struct Row {
        const char* label;
        size_t bufferBytes;
        StatusT status;
    };
    // The 4096 bytes of the second row include a complete, valid header, so only the check of the
    // buffer's real size can refuse it.
    const Row rows[] = {
        {"buffer holds the piece", whole.size(), STATUS_OK},
        {"buffer holds only the header's page", 4096, STATUS_INVALID_PARAMETER},
        {"buffer is empty", 0, STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The accepted row leaves the file behind, and the rows after it check that none is there.
        unlink(path.c_str());
        Fd buffer(memfd_create("file-piece", MFD_CLOEXEC));
        ASSERT_EQ(static_cast<ssize_t>(std::min(row.bufferBytes, whole.size())),
                  pwrite(buffer.get(), whole.data(), std::min(row.bufferBytes, whole.size()), 0));
        ASSERT_EQ(0, ftruncate(buffer.get(), static_cast<off_t>(row.bufferBytes)));
        // Word 1 announces the full 70512 bytes in every row, whatever the buffer really holds.
        const uint32_t words[] = {0, static_cast<uint32_t>(whole.size())};
        Testing::RecordingRouter router;
        Files::RecvFiles receiver(CoproCtrl::FILE_DATA_BUFFER);
        StatusT status = STATUS_OK;
        Testing::captureLog(
            [&] { status = receiver.onMessage(router, CoproCtrl::FILE_DATA_BUFFER, buffer, words, 2); });
        EXPECT_EQ(row.status, status);
        // The file must exist exactly when the piece was accepted.
        EXPECT_EQ(row.status == STATUS_OK, access(path.c_str(), F_OK) == 0);
    }
}

} // namespace
