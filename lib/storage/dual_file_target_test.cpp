/*
 * Exercises a target that keeps each slot as two copies on disk, in directories "1" and "2", with
 * a data file and a check file in each. The tests drive a slot through replace, erase, single
 * writes and open writes, then look at both the slot's answers and the raw files. A change goes to
 * the copy that is not current and then makes it current, so index 0 stands for directory "1" and
 * index 1 for "2". Restarts are played by constructing a second target on the same directory,
 * which has only the files to go by.
 */
#include "storage/dual_file_target.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/testing/scratch_dir.h"

namespace {

using Storage::DualFileTarget;
namespace fs = std::filesystem;

// Reads from offset 0 into a 131072-byte buffer and cuts the result to the bytes reported. A
// failed read also gives an empty string, so a test that must tell an erased slot from an empty
// one has to pass status.
std::string content(DualFileTarget::Slot& slot, StatusT* status = nullptr)
{
    std::string out(1 << 17, '\0');
    uint64_t got = 0;
    const StatusT result = slot.read(out.data(), out.size(), 0, got);
    if (status)
        *status = result;
    out.resize(result == STATUS_OK ? got : 0);
    return out;
}

// A file that cannot be opened yields an empty string, not a failure.
std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// target is constructed on it.
void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

timespec mtimeOf(const fs::path& path)
{
    struct stat info { };
    stat(path.c_str(), &info);
    return info.st_mtim;
}

TEST(DualFileTarget, FreshSlotHoldsNothing)
{
    Testing::ScratchDir dir;
    DualFileTarget target(dir.path() / "settings", 1);
    DualFileTarget::Slot& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
    EXPECT_FALSE(slot.exists());
    EXPECT_FALSE(slot.isValid());
    StatusT status = 0;
    content(slot, &status);
    EXPECT_EQ(status, STATUS_NOT_FOUND);
    // Index 0 is reported even with nothing stored, which is why the first replace in the tests
    // below lands in directory "2", index 1.
    EXPECT_EQ(slot.currentIndex(), 0);
    EXPECT_EQ(target.name(), "DualFileTarget " + (dir.path() / "settings").string());
    EXPECT_EQ(target.closeAll(), STATUS_NOT_IMPLEMENTED);
}

TEST(DualFileTarget, CheckFileOfAbcIsExact)
{
    Testing::ScratchDir dir;
    {
        DualFileTarget target(dir.path(), 1);
        auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
        ASSERT_EQ(slot.replace("abc", 3), STATUS_OK);
        EXPECT_EQ(slot.currentIndex(), 1);
    }
    // The explicit length of 8 is needed because the literal holds zero bytes. The file is the
    // 64-bit check value with its lowest byte first: 03 00 00 00 c2 41 24 35 reads back as
    // 0x352441C200000003, the number expected on the next line.
    EXPECT_EQ(bytesOf(dir.path() / "2/data.chk"), std::string("\x03\x00\x00\x00\xc2\x41\x24\x35", 8));
    EXPECT_EQ(Storage::checkValueOf("abc", 3), 0x352441C200000003ull);
    EXPECT_EQ(Storage::checkValueOf("", 0), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "2/data.chk.tmp"));
    // The first target is gone by now, so the index and content can come only from the files.
    DualFileTarget reopened(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(reopened.getSlot(0).first);
    EXPECT_EQ(slot.currentIndex(), 1);
    EXPECT_EQ(content(slot), "abc");
}

TEST(DualFileTarget, ReplacesAlternateAndTheNewerCheckFileIsNewer)
{
    Testing::ScratchDir dir;
    DualFileTarget target(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
    ASSERT_EQ(slot.replace("one", 3), STATUS_OK);
    ASSERT_EQ(slot.replace("two", 3), STATUS_OK);
    EXPECT_EQ(slot.currentIndex(), 0);
    // The first replace went to copy 2 and the second to copy 1, so copy 1 must carry the later
    // time.
    const timespec older = mtimeOf(dir.path() / "2/data.chk");
    const timespec newer = mtimeOf(dir.path() / "1/data.chk");
    // Both replaces can fall within one second, so the nanoseconds decide then. The order must be
    // strict because equal times choose copy 1, which would be the wrong choice after a restart
    // whenever copy 2 holds the later change.
    EXPECT_TRUE(newer.tv_sec > older.tv_sec || (newer.tv_sec == older.tv_sec && newer.tv_nsec > older.tv_nsec));
    // A replace of length zero still stores content: the slot goes on existing, unlike after an
    // erase, and the check file of copy 2 is eight zero bytes.
    ASSERT_EQ(slot.replace("", 0), STATUS_OK);
    EXPECT_TRUE(slot.exists());
    EXPECT_EQ(bytesOf(dir.path() / "2/data.chk"), std::string(8, '\0'));
}

TEST(DualFileTarget, EraseIsAValidEmptyCopyAcrossRestarts)
{
    Testing::ScratchDir dir;
    {
        DualFileTarget target(dir.path(), 1);
        auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
        ASSERT_EQ(slot.replace("abcd", 4), STATUS_OK);
        // The replace filled copy 2, so the erase is recorded in copy 1 and "abcd" stays on disk
        // in the other copy.
        ASSERT_EQ(slot.erase(), STATUS_OK);
        EXPECT_FALSE(slot.exists());
        EXPECT_TRUE(slot.isValid());
        StatusT status = 0;
        content(slot, &status);
        EXPECT_EQ(status, STATUS_NOT_FOUND);
        // Eight 0xff bytes mark an erased copy, distinct from the eight zero bytes of an empty
        // one. The copy is valid, so it can win the choice at a restart and keep the older bytes
        // from coming back.
        EXPECT_EQ(bytesOf(dir.path() / "1/data.chk"), std::string(8, '\xff'));
    }
    DualFileTarget reopened(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(reopened.getSlot(0).first);
    EXPECT_EQ(slot.currentIndex(), 0);
    EXPECT_TRUE(slot.isValid());
    EXPECT_FALSE(slot.exists());
}

TEST(DualFileTarget, SingleWriteCopiesTheCurrentContent)
{
    Testing::ScratchDir dir;
    DualFileTarget target(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
    ASSERT_EQ(slot.replace("abcd", 4), STATUS_OK);
    // The current bytes are carried into the other copy before the change is applied: "abcd" with
    // "XY" at offset 1 becomes "aXYd" in copy 1. Copy 2 keeps "abcd" untouched, as the last check
    // shows.
    ASSERT_EQ(slot.write(1, "XY", 2), STATUS_OK);
    EXPECT_EQ(content(slot), "aXYd");
    EXPECT_EQ(bytesOf(dir.path() / "2/data"), "abcd");
}

// After an erase the other copy still holds older bytes; a single write
// must not bring them back.
TEST(DualFileTarget, SingleWriteAfterEraseStartsFromEmpty)
{
    Testing::ScratchDir dir;
    DualFileTarget target(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
    ASSERT_EQ(slot.replace("old content", 11), STATUS_OK);
    ASSERT_EQ(slot.erase(), STATUS_OK);
    ASSERT_EQ(slot.write(1, "XY", 2), STATUS_OK);
    // Offset 1 lies past the end of an empty slot, so byte 0 is filled with zero and the result is
    // three bytes long.
    EXPECT_EQ(content(slot), std::string("\0XY", 3));
}

TEST(DualFileTarget, OpenWriteCommitsOnClose)
{
    Testing::ScratchDir dir;
    DualFileTarget target(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
    EXPECT_EQ(slot.closeWrite(), STATUS_INVALID_OPERATION);
    ASSERT_EQ(slot.replace("previous", 8), STATUS_OK);
    ASSERT_EQ(slot.openWrite(), STATUS_OK);
    // A second openWrite while one is already open is accepted.
    ASSERT_EQ(slot.openWrite(), STATUS_OK);
    ASSERT_EQ(slot.write(0, "abcd", 4), STATUS_OK);
    // This chunk leaves a gap after the first one. Bytes 4 to 9 read as zero after the close,
    // giving 4 + 6 + 4 = 14 bytes.
    ASSERT_EQ(slot.write(10, "wxyz", 4), STATUS_OK);
    // Until closeWrite the chunks stay out of sight and readers get the former content. The
    // write.open file exists for just as long, so that a restart can tell that an open write was
    // cut off.
    EXPECT_EQ(content(slot), "previous");
    EXPECT_TRUE(fs::exists(dir.path() / "write.open"));
    ASSERT_EQ(slot.closeWrite(), STATUS_OK);
    EXPECT_EQ(content(slot), std::string("abcd\0\0\0\0\0\0wxyz", 14));
    EXPECT_FALSE(fs::exists(dir.path() / "write.open"));
    EXPECT_EQ(slot.closeWrite(), STATUS_INVALID_OPERATION);
    // An open write with nothing in it leaves the slot as an erase does.
    ASSERT_EQ(slot.openWrite(), STATUS_OK);
    ASSERT_EQ(slot.closeWrite(), STATUS_OK);
    EXPECT_FALSE(slot.exists());
    EXPECT_TRUE(slot.isValid());
}

// clang-format off
struct AbortCase {
    const char* label;
    bool restart;
    bool replace;
    bool erase;
};
// Each row sets one flag, so each kind of interruption is tested alone.
const AbortCase kAborts[] = {
    {"a replace during the open write", false, true,  false},
    {"an erase during the open write",  false, false, true},
    {"a restart during the open write", true,  false, false},
};
// clang-format on

// An interrupted open write never commits a mixture: its later chunks and
// its close are refused until the next open write.
TEST(DualFileTarget, InterruptedOpenWriteIsAborted)
{
    for (const AbortCase& row : kAborts) {
        SCOPED_TRACE(row.label);
        Testing::ScratchDir dir;
        auto target = std::make_unique<DualFileTarget>(dir.path(), 1);
        auto* slot = static_cast<DualFileTarget::Slot*>(target->getSlot(0).first);
        ASSERT_EQ(slot->replace("base", 4), STATUS_OK);
        ASSERT_EQ(slot->openWrite(), STATUS_OK);
        ASSERT_EQ(slot->write(0, "chunk1", 6), STATUS_OK);
        // What the slot must hold after the interruption: "base" unless a replace or an erase took
        // effect. For the erase it is the empty string, since content() returns that when the read
        // fails.
        std::string expected = "base";
        if (row.replace) {
            ASSERT_EQ(slot->replace("other", 5), STATUS_OK);
            expected = "other";
        }
        if (row.erase) {
            ASSERT_EQ(slot->erase(), STATUS_OK);
            expected = "";
        }
        if (row.restart) {
            // The new target is constructed before the assignment destroys the old one. The old
            // slot goes with its target, so the pointer must be fetched again.
            target = std::make_unique<DualFileTarget>(dir.path(), 1);
            slot = static_cast<DualFileTarget::Slot*>(target->getSlot(0).first);
        }
        // Taken as a single write, this late chunk would turn "base" into "base", two zero bytes
        // and "chunk2", a mixture nobody sent. Refusing it keeps the committed content whole.
        EXPECT_EQ(slot->write(6, "chunk2", 6), STATUS_INVALID_OPERATION);
        EXPECT_EQ(slot->closeWrite(), STATUS_INVALID_OPERATION);
        EXPECT_EQ(content(*slot), expected);
        ASSERT_EQ(slot->openWrite(), STATUS_OK);
        ASSERT_EQ(slot->write(0, "fresh", 5), STATUS_OK);
        ASSERT_EQ(slot->closeWrite(), STATUS_OK);
        EXPECT_EQ(content(*slot), "fresh");
        // With the new open write committed, single writes work again.
        ASSERT_EQ(slot->write(0, "F", 1), STATUS_OK);
        EXPECT_EQ(content(*slot), "Fresh");
    }
}

// clang-format off
struct StaleAbortCase {
    const char* label;
    bool staleMarker; // left by a power cut after a committed open write
    bool replaceDuringWrite;
};
const StaleAbortCase kStaleAborts[] = {
    {"a marker the restart found",                          true,  false},
    {"an open write a replace ended, then another replace", false, true},
};
// clang-format on

// A replace that completes with no open write in its way ends an abort: the
// slot's single writes apply again, to the new content, and a later restart
// finds no marker.
TEST(DualFileTarget, CompletedReplaceEndsAnAbort)
{
    for (const StaleAbortCase& row : kStaleAborts) {
        SCOPED_TRACE(row.label);
        Testing::ScratchDir dir;
        auto target = std::make_unique<DualFileTarget>(dir.path(), 1);
        auto* slot = static_cast<DualFileTarget::Slot*>(target->getSlot(0).first);
        ASSERT_EQ(slot->replace("base", 4), STATUS_OK);
        if (row.staleMarker) {
            // An empty file is enough, as its presence alone is the marker. No open write was made
            // here, so the restarted target has only this file to go by.
            std::ofstream(dir.path() / "write.open").close();
            target = std::make_unique<DualFileTarget>(dir.path(), 1);
            slot = static_cast<DualFileTarget::Slot*>(target->getSlot(0).first);
        }
        if (row.replaceDuringWrite) {
            ASSERT_EQ(slot->openWrite(), STATUS_OK);
            ASSERT_EQ(slot->write(0, "chunk1", 6), STATUS_OK);
            // This replace takes effect but also ends the open write, and the slot stays aborted
            // so that late chunks are refused. Only the next replace, with no open write left to
            // interrupt, lifts that.
            ASSERT_EQ(slot->replace("other", 5), STATUS_OK);
        }
        EXPECT_EQ(slot->write(0, "X", 1), STATUS_INVALID_OPERATION) << "still aborted";
        ASSERT_EQ(slot->replace("new content", 11), STATUS_OK);
        EXPECT_EQ(slot->write(0, "N", 1), STATUS_OK);
        EXPECT_EQ(content(*slot), "New content");
        EXPECT_EQ(slot->closeWrite(), STATUS_INVALID_OPERATION) << "no open write to close";
        EXPECT_FALSE(fs::exists(dir.path() / "write.open"));
        // A marker left on disk would abort the slot again here and the write below would be
        // refused.
        target = std::make_unique<DualFileTarget>(dir.path(), 1);
        slot = static_cast<DualFileTarget::Slot*>(target->getSlot(0).first);
        EXPECT_EQ(slot->write(1, "E", 1), STATUS_OK) << "after a restart too";
        EXPECT_EQ(content(*slot), "NEw content");
    }
}

// clang-format off
struct CheckCase {
    const char* label;
    // A std::string with an explicit length, because the bytes include zeros and the length itself
    // is under test.
    std::string check;
};
// clang-format on

TEST(DualFileTarget, BadCheckFilesMakeTheCopyInvalidAndAreDeleted)
{
    // The first two rows have the right bytes but one too few or one too many; the third has the
    // right size and differs in its last byte, 0x36 for 0x35.
    const CheckCase cases[] = {
        {"seven bytes", std::string("\x03\x00\x00\x00\xc2\x41\x24", 7)},
        {"nine bytes", std::string("\x03\x00\x00\x00\xc2\x41\x24\x35\x00", 9)},
        {"wrong value", std::string("\x03\x00\x00\x00\xc2\x41\x24\x36", 8)},
    };
    for (const CheckCase& row : cases) {
        SCOPED_TRACE(row.label);
        Testing::ScratchDir dir;
        // The data is the "abc" that the correct check file would match, so only the check file
        // can make the copy invalid.
        writeFile(dir.path() / "2/data", "abc");
        writeFile(dir.path() / "2/data.chk", row.check);
        DualFileTarget target(dir.path(), 1);
        auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
        EXPECT_FALSE(slot.copy(1).valid);
        // Only the check file is removed. The data file stays where it was.
        EXPECT_FALSE(fs::exists(dir.path() / "2/data.chk"));
        EXPECT_TRUE(fs::exists(dir.path() / "2/data"));
    }
}

// Files that are no regular files in a copy's place: the start neither
// blocks on them nor reads them without end, the copy counts as bad, and the
// next change rebuilds it as a file of its own.
TEST(DualFileTarget, CopiesThatAreNoRegularFilesAreBad)
{
    const std::string abcCheck("\x03\x00\x00\x00\xc2\x41\x24\x35", 8);
    struct Row {
        const char* label;
        const char* path; // in copy 2
        // A plain function pointer is enough because the lambdas capture nothing. An ASSERT inside
        // one returns from that lambda only, and the test goes on.
        void (*make)(const fs::path&);
    };
    const Row rows[] = {
        {"a FIFO as the data", "data", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
        {"a link to /dev/zero as the data", "data", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a FIFO as the check file", "data.chk", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
        {"a link to /dev/zero as the check file", "data.chk",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::ScratchDir dir;
        // Copy 1 is good in every row, so the slot has content to fall back on while copy 2 is
        // bad.
        writeFile(dir.path() / "1/data", "abc");
        writeFile(dir.path() / "1/data.chk", abcCheck);
        writeFile(dir.path() / "2/data", "abc");
        writeFile(dir.path() / "2/data.chk", abcCheck);
        // The regular file must go first, since mkfifo and create_symlink fail on a name that
        // exists.
        fs::remove(dir.path() / "2" / row.path);
        row.make(dir.path() / "2" / row.path);
        DualFileTarget target(dir.path(), 1);
        auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
        EXPECT_FALSE(slot.copy(1).valid);
        EXPECT_EQ(slot.currentIndex(), 0);
        EXPECT_EQ(content(slot), "abc");
        // Copy 1 is current, so the replace must write to copy 2, where the odd file is.
        ASSERT_EQ(slot.replace("xyz", 3), STATUS_OK);
        EXPECT_EQ(slot.currentIndex(), 1);
        EXPECT_EQ(content(slot), "xyz");
        // symlink_status looks at the name itself and not at what a link points to, so a link
        // still in place would fail this check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "2/data")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "2/data.chk")));
    }
}

TEST(DualFileTarget, ChoiceOfTheCurrentCopy)
{
    Testing::ScratchDir dir;
    const std::string abc("\x03\x00\x00\x00\xc2\x41\x24\x35", 8);
    writeFile(dir.path() / "1/data", "abc");
    writeFile(dir.path() / "1/data.chk", abc);
    writeFile(dir.path() / "2/data", "abc");
    writeFile(dir.path() / "2/data.chk", abc);
    // The first entry is the access time and the second the modification time. They are set after
    // the files are written, because writing would change the modification time again.
    const timespec same[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, (dir.path() / "1/data.chk").c_str(), same, 0);
    utimensat(AT_FDCWD, (dir.path() / "2/data.chk").c_str(), same, 0);
    {
        DualFileTarget target(dir.path(), 1);
        EXPECT_EQ(static_cast<DualFileTarget::Slot*>(target.getSlot(0).first)->currentIndex(), 0)
            << "equal times choose copy 1";
    }
    // A valid copy wins over an invalid one whatever its time.
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    // Copy 1's check file keeps time 1000 against 0 here, so time alone would choose copy 1. Its
    // data is then changed to "abd", which no longer matches the check file made for "abc", and
    // copy 2 must win.
    utimensat(AT_FDCWD, (dir.path() / "2/data.chk").c_str(), epoch, 0);
    writeFile(dir.path() / "1/data", "abd");
    DualFileTarget target(dir.path(), 1);
    auto& slot = *static_cast<DualFileTarget::Slot*>(target.getSlot(0).first);
    EXPECT_EQ(slot.currentIndex(), 1);
    EXPECT_EQ(content(slot), "abc");
}

TEST(DualFileTarget, SlotDirectoriesOfAManySlotTarget)
{
    Testing::ScratchDir dir;
    // With several slots each gets a directory of its own, named by its index in two digits, and
    // the two copies lie below that. Slot 5 is "05", and its first replace goes to "05/2". A
    // target with one slot has "1" and "2" directly in its directory, as in the tests above.
    DualFileTarget target(dir.path() / "app/luts", 26);
    EXPECT_EQ(target.slotCount(), 26u);
    EXPECT_EQ(target.getSlot(26).first, nullptr);
    EXPECT_FALSE(target.getSlot(25).second);
    ASSERT_EQ(target.getSlot(5).first->replace("lut", 3), STATUS_OK);
    EXPECT_EQ(bytesOf(dir.path() / "app/luts/05/2/data"), "lut");
    EXPECT_EQ(target.getSlot(0).first->replace("x", 1), STATUS_OK);
    EXPECT_TRUE(fs::exists(dir.path() / "app/luts/00/2/data.chk"));
}

} // namespace
