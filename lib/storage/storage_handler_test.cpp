/*
 * Drives the storage handler from outside: each test delivers raw message words to a recording
 * router and compares the words of the reply. Buffers are imported first through message 162, and
 * later messages refer to them by key. The dual file targets work on real files below a scratch
 * directory, so contents can be checked through a read message, a second descriptor of the buffer
 * or the file itself. In the request words, index 3 is the result and usually starts as junk such
 * as 9 to prove that the handler overwrites it.
 */
#include "storage/storage_handler.h"
#include "storage/file_read_target.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "message_router/testing/recording_router.h"
#include "storage/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A handler on a recording router, with buffers imported as the
// co-processor would (memfd stands in for its DMA buffers).
struct HandlerFixture : ::testing::Test {
    Testing::ScratchDir scratch;
    Testing::RecordingRouter router;
    DispatcherThread lowPriority{"low_priority"};
    // Declared last so that it is destroyed first, while the router, the dispatcher and the
    // directory it uses still exist.
    Storage::Handler handler{router, scratch.path() / "app", &lowPriority.dispatcher()};

    // A buffer of `size` bytes whose payload starts at `offset`.
    int import(uint32_t key, const std::string& bytes, size_t size, uint32_t offset = 0)
    {
        Fd fd(memfd_create("buffer", MFD_CLOEXEC));
        EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(offset + size)), 0);
        EXPECT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        // The duplicate refers to the same memory as the imported descriptor, so a test can see
        // what the handler wrote into the buffer. The caller has to close it.
        const int view = dup(fd.get());
        // Word 4 is the payload's offset, word 5 its size and word 6 the key.
        EXPECT_EQ(router.deliver(162, {0, 0, 0, 0, offset, static_cast<uint32_t>(size), key}, fd), STATUS_OK);
        return view;
    }
    std::vector<uint32_t> last(uint16_t id)
    {
        // Replies pile up over a test and the newest is returned; the result is empty if none was
        // sent on this id.
        auto replies = router.repliesOn(id);
        return replies.empty() ? std::vector<uint32_t>{} : replies.back();
    }
    size_t pings() { return router.repliesOn(0).size(); }
};

TEST_F(HandlerFixture, ReplaceThenReadBack)
{
    const std::string settings(5000, 's');
    // The payload starts at byte 100, off a page boundary, so the content only matches if the
    // handler skips those bytes.
    close(import(1, settings, 8192, 100));
    // Counted after the import, so that only pings from the replace are measured.
    const size_t before = pings();
    ASSERT_EQ(router.deliver(164, {0, 0, 1, 77, 5000}), STATUS_OK);
    EXPECT_EQ(last(164), (std::vector<uint32_t>{0, 0, 1, 0, 5000}));
    EXPECT_EQ(pings(), before + 1) << "one id-0 ping before the slot operation";
    const int view = import(2, "", 8192);
    ASSERT_EQ(router.deliver(166, {0, 0, 2, 9, 10, 0}), STATUS_OK);
    EXPECT_EQ(last(166), (std::vector<uint32_t>{0, 0, 2, 0, 10, 0})) << "a length of 0 reads nothing";
    // The request is cut to the buffer's 8192 bytes and the slot holds 5000, so the reply says
    // 5000.
    ASSERT_EQ(router.deliver(166, {0, 0, 2, 9, 0, 100000}), STATUS_OK);
    EXPECT_EQ(last(166), (std::vector<uint32_t>{0, 0, 2, 0, 0, 5000}));
    std::string back(5000, '\0');
    ASSERT_EQ(pread(view, back.data(), back.size(), 0), 5000);
    EXPECT_EQ(back, settings);
    close(view);
}

TEST_F(HandlerFixture, ResultWordsOfRefusals)
{
    close(import(1, "abc", 16));
    // clang-format off
    struct Row { const char* label; uint16_t id; std::vector<uint32_t> words; uint32_t result; };
    // The reply must equal the request except for word 3. The last row names a target that exists
    // but only offers file reads, so the refusal comes from its slot or slot lookup.
    const Row rows[] = {
        {"read of a never written slot",   166, {0, 0, 1, 9, 0, 16}, 2},
        {"unknown target",                 164, {18, 0, 1, 9, 3},    1},
        {"empty target entry",             165, {11, 0, 0, 9},       1},
        {"slot beyond the count",          164, {1, 26, 1, 9, 3},    1},
        {"second slot of the settings",    165, {0, 1, 0, 9},        1},
        {"replace with an unknown key",    164, {0, 0, 42, 9, 3},    1},
        {"write with an unknown key",      167, {0, 0, 42, 9, 0, 3}, 1},
        {"close without open",             176, {0, 0, 0, 9},        1},
        {"file read slot replaced",        164, {8, 0, 1, 9, 3},     1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(router.deliver(row.id, row.words), STATUS_OK);
        std::vector<uint32_t> expected = row.words;
        expected[3] = row.result;
        EXPECT_EQ(last(row.id), expected);
    }
    // The refused replace did not wipe anything.
    ASSERT_EQ(router.deliver(164, {0, 0, 1, 9, 3}), STATUS_OK);
    // Key 42 was never imported. The read after it must still find the 3 bytes stored just before.
    ASSERT_EQ(router.deliver(164, {0, 0, 42, 9, 3}), STATUS_OK);
    ASSERT_EQ(router.deliver(166, {0, 0, 1, 9, 0, 16}), STATUS_OK);
    EXPECT_EQ(last(166), (std::vector<uint32_t>{0, 0, 1, 0, 0, 3}));
    // A replace message has five words, so three are turned down by the router callback before the
    // handler sees them.
    EXPECT_EQ(router.deliver(164, {0, 0, 1}), STATUS_INVALID_PARAMETER) << "too few words: no answer";
}

TEST_F(HandlerFixture, WriteLengthsAndOpenWrite)
{
    close(import(3, "0123456789ABCDEF", 16));
    ASSERT_EQ(router.deliver(175, {2, 3, 0, 9}), STATUS_OK);
    EXPECT_EQ(last(175), (std::vector<uint32_t>{2, 3, 0, 0}));
    ASSERT_EQ(router.deliver(167, {2, 3, 3, 9, 0, 0}), STATUS_OK);
    EXPECT_EQ(last(167), (std::vector<uint32_t>{2, 3, 3, 0, 0, 16})) << "0 writes the whole buffer";
    // Continues at offset 16 where the first write ended. Of the 1000 bytes asked for only the
    // buffer's 16 are written, which makes 32 in the file.
    ASSERT_EQ(router.deliver(167, {2, 3, 3, 9, 16, 1000}), STATUS_OK);
    EXPECT_EQ(last(167), (std::vector<uint32_t>{2, 3, 3, 0, 16, 16})) << "at most the buffer";
    ASSERT_EQ(router.deliver(176, {2, 3, 0, 9}), STATUS_OK);
    EXPECT_EQ(last(176), (std::vector<uint32_t>{2, 3, 0, 0}));
    // The first app is the application directory given to the handler, the second belongs to the
    // target's own location app/overlays; 03 is the slot.
    std::ifstream in(scratch.path() / "app/app/overlays/03/2/data", std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(HandlerFixture, FileReadsThroughHandles)
{
    // The partition directories are fixed paths; a target over the
    // scratch directory takes the boot partition's id here.
    fs::create_directories(scratch.path() / "boot");
    std::ofstream(scratch.path() / "boot/BOOT.BIN") << "bootloader";
    // Takes the place of the target that the constructor registered under 8, which is deleted.
    handler.registerTarget(8, std::make_unique<Storage::FileReadTarget>(scratch.path() / "boot"));
    const int view = import(4, "", 64);
    // One word for the target and six for the 24-byte name.
    std::vector<uint32_t> open(7, 0);
    open[0] = 8;
    // Nine bytes, so the terminating zero is copied as well.
    memcpy(&open[1], "BOOT.BIN", 9);
    ASSERT_EQ(router.deliver(177, open), STATUS_OK);
    EXPECT_EQ(last(177), (std::vector<uint32_t>{8, 0, 0, 0, 10}));
    // The handle 0 from the open is used as the slot index. Reading from offset 4 of a 10-byte
    // file leaves 6 bytes, though 64 were asked for.
    ASSERT_EQ(router.deliver(166, {8, 0, 4, 9, 4, 64}), STATUS_OK);
    EXPECT_EQ(last(166), (std::vector<uint32_t>{8, 0, 4, 0, 4, 6}));
    char got[6];
    ASSERT_EQ(pread(view, got, 6, 0), 6);
    EXPECT_EQ(std::string(got, 6), "loader");
    ASSERT_EQ(router.deliver(178, {8, 0, 0, 9}), STATUS_OK);
    EXPECT_EQ(last(178), (std::vector<uint32_t>{8, 0, 0, 0}));
    // The handle is already closed, so closing it again is a failure.
    ASSERT_EQ(router.deliver(178, {8, 0, 0, 9}), STATUS_OK);
    EXPECT_EQ(last(178), (std::vector<uint32_t>{8, 0, 0, 1}));
    // A name that leads out of the target's directory must not open anything.
    memcpy(&open[1], "../app", 7);
    ASSERT_EQ(router.deliver(177, open), STATUS_OK);
    EXPECT_EQ(last(177), (std::vector<uint32_t>{8, 0, 0, 1, 0}));
    // A name filling its 24 bytes without an end is refused.
    memset(&open[1], 'A', 24);
    ASSERT_EQ(router.deliver(177, open), STATUS_OK);
    EXPECT_EQ(last(177)[3], 1u);
    // One past the last id; the answer still has its five words.
    open[0] = 18;
    ASSERT_EQ(router.deliver(177, open), STATUS_OK);
    EXPECT_EQ(last(177), (std::vector<uint32_t>{18, 0, 0, 1, 0}));
    close(view);
}

} // namespace
