/*
 * Tests reading through handles against a small tree that mixes plain files with a directory, a
 * FIFO and links. The fixture rebuilds the tree for each test, with one file placed outside the
 * root as the prize for an escape. The tests check the numbering of handles, short reads at the
 * end of a file, the refusals and the limit on open files.
 */
#include "storage/file_read_target.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/testing/scratch_dir.h"

namespace {

using Storage::FileReadTarget;
namespace fs = std::filesystem;

struct FileReadFixture : ::testing::Test {
    Testing::ScratchDir scratch;
    // Its initializer uses scratch, so scratch must be declared first.
    fs::path root = scratch.path() / "resources";

    void SetUp() override
    {
        fs::create_directories(root / "sub");
        // The temporary streams close at the end of each statement, so sizes are final before a
        // test opens the files.
        std::ofstream(root / "file.bin") << "0123456789";
        std::ofstream(root / "sub/inner.txt") << "inner";
        std::ofstream(root / "empty");
        std::ofstream(scratch.path() / "secret") << "outside";
        fs::create_symlink(scratch.path() / "secret", root / "escape");
        fs::create_symlink("../secret", root / "relative-escape");
        fs::create_symlink("file.bin", root / "inside-link");
        mkfifo((root / "fifo").c_str(), 0600);
    }
};

TEST_F(FileReadFixture, HandlesCountUpAndReadsAreIndependent)
{
    FileReadTarget target(root);
    uint32_t a = 99, b = 99;
    uint64_t size = 0;
    ASSERT_EQ(target.openFileRead("file.bin", a, size), STATUS_OK);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(target.openFileRead("file.bin", b, size), STATUS_OK);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(target.slotCount(), 2u);
    char buffer[8] = {};
    uint64_t got = 0;
    // Four bytes are asked for at offset 8 of a 10-byte file, so two come back. At offset 10 the
    // read still succeeds, with none.
    ASSERT_EQ(target.getSlot(a).first->read(buffer, 4, 8, got), STATUS_OK);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    ASSERT_EQ(target.getSlot(b).first->read(buffer, 4, 10, got), STATUS_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(target.getSlot(a).first->write(0, "x", 1), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(target.closeFileRead(a), STATUS_OK);
    EXPECT_EQ(target.closeFileRead(a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(target.getSlot(a).first, nullptr);
    uint32_t c = 0;
    ASSERT_EQ(target.openFileRead("empty", c, size), STATUS_OK);
    // Handle 0 is closed by now, yet the new file gets 2: a closed number is not handed out again.
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(target.closeAll(), STATUS_OK);
    EXPECT_EQ(target.slotCount(), 0u);
    ASSERT_EQ(target.openFileRead("sub/inner.txt", c, size), STATUS_OK);
    EXPECT_EQ(c, 3u) << "closeAll does not restart the numbering";
    ASSERT_EQ(target.openFileRead("inside-link", c, size), STATUS_OK);
    EXPECT_EQ(size, 10u) << "a link that stays inside is followed";
}

// clang-format off
const char* const kRefused[] = {
    "missing",
    "",
    ".",
    "sub",
    "fifo",
    "../secret",
    "sub/../../secret",
    "escape",
    "relative-escape",
    "/etc/passwd",
};
// clang-format on

TEST_F(FileReadFixture, EveryEscapeAndNonFileIsRefused)
{
    FileReadTarget target(root);
    // The names fail for different reasons: some don't exist, "sub" and "fifo" open but are no
    // regular files, and the others lead out by "..", by a link or by an absolute path.
    // "sub/../../secret" starts inside and leaves only on the way.
    for (const char* name : kRefused) {
        SCOPED_TRACE(name);
        uint32_t handle = 0;
        uint64_t size = 0;
        EXPECT_EQ(target.openFileRead(name, handle, size), STATUS_FAILED);
    }
    uint32_t handle = 0;
    uint64_t size = 0;
    ASSERT_EQ(target.openFileRead("file.bin", handle, size), STATUS_OK);
    EXPECT_EQ(handle, 0u) << "refusals use up no handle";
}

TEST_F(FileReadFixture, AtMostSixtyFourOpenReads)
{
    FileReadTarget target(root);
    uint32_t handle = 0;
    uint64_t size = 0;
    for (size_t i = 0; i < FileReadTarget::kMaxOpen; ++i)
        ASSERT_EQ(target.openFileRead("file.bin", handle, size), STATUS_OK);
    EXPECT_EQ(target.openFileRead("file.bin", handle, size), STATUS_FAILED);
    // The loop used handles 0 to 63 and the refused open used none. Closing 5 makes room for one
    // more file, which gets 64 and not the freed 5.
    EXPECT_EQ(target.closeFileRead(5), STATUS_OK);
    EXPECT_EQ(target.openFileRead("file.bin", handle, size), STATUS_OK);
    EXPECT_EQ(handle, 64u);
}

} // namespace
