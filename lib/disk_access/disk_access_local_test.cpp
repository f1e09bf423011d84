// The local disk backend on a real directory: listing, metadata files,
// chunk reads, and the clips root it never leaves.
#include "disk_access/disk_access_local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox_run.h"
#include "testing/recording_observer.h"
#include "util/testing/log_capture.h"

namespace {

using Lines = std::vector<std::string>;
// Both ids are exactly 36 characters long, the only length setCloudId accepts. They differ, so a
// test that writes one and then the other can tell a replaced value from a kept one.
constexpr const char* kCloudA = "01234567-89ab-cdef-0000-0000ffffffff";
constexpr const char* kCloudB = "fedcba98-7654-3210-ffff-ffff00000000";

// Each test gets its own scratch directory with a small clips tree, and a backend rooted at that
// tree. The members build on each other in declaration order: scratch gives the path, clips holds
// it and local takes it, so the three must stay in this order. The backend is constructed before
// SetUp fills the tree, so it must find the files when a listing asks for them.
class LocalDiskTest : public testing::Test {
protected:
    void SetUp() override
    {
        mkdir(clips.c_str(), 0755);
        write("a.MOV", "0123456789");
        // This makes a.MOV count as uploaded from the start, while b.mov has no metadata file at
        // all. Tests use the pair to compare both states.
        write("a.MOV.metadata", "uploaded:1\n");
        write("b.mov", "abcdefgh");
        write("notes.txt", "");
        mkdir((clips + "/sub").c_str(), 0755);
        // The file lands beside clips, not in it, because the name is joined to the clips path and
        // ".." climbs out. ChunkReads points a link at it to show that its content cannot be read
        // through the backend.
        write("../outside.txt", "secret");
    }

    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before the next line runs. An existing file of that name is replaced.
    void write(const std::string& name, const std::string& content) { std::ofstream(clips + "/" + name) << content; }
    std::string read(const std::string& name)
    {
        std::ifstream in(clips + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Lists a directory and checks the protocol on the way: the request must return STATUS_OK and
    // the observer must have recorded one final batch and nothing else. This holds for refused
    // targets too, which must answer with an empty batch rather than an error.
    std::vector<DiskAccess::FileInfo> list(const std::string& target)
    {
        Testing::RecordingDiskObserver observer;
        EXPECT_EQ(local.requestFileList(false, target.c_str(), &observer), STATUS_OK);
        EXPECT_EQ(observer.lines(), (Lines{"list(" + std::to_string(observer.files.size()) + ", final)"}));
        return observer.files;
    }

    // Returns a reference into the given vector. Passing a temporary, as in named(list(clips),
    // "b.mov").uniqueFileId, works only because the field is copied before the statement ends;
    // keeping the reference itself would leave it dangling.
    const DiskAccess::FileInfo& named(const std::vector<DiskAccess::FileInfo>& files, const std::string& name)
    {
        for (const auto& file : files)
            if (file.name == name)
                return file;
        // ADD_FAILURE does not stop the test, so a caller still needs an object to read from. It
        // is static so that the returned reference stays valid.
        static DiskAccess::FileInfo none;
        ADD_FAILURE() << name << " not listed";
        return none;
    }

    TestSupport::Sandbox scratch{"disk-local"};
    const std::string clips = scratch.path("clips");
    DiskAccess::Local local{clips};
};

TEST_F(LocalDiskTest, ListsFilesAndDirectoriesButNotMetadata)
{
    const auto files = list(clips);
    // The four are a.MOV, b.mov, notes.txt and sub. a.MOV.metadata is in the directory as well but
    // must not be counted.
    ASSERT_EQ(files.size(), 4u);
    // The type follows from the kind of entry: 1 for a .MOV name in either case, 2 for the text
    // file and 0 for the directory.
    EXPECT_EQ(named(files, "a.MOV").type, 1);
    EXPECT_TRUE(named(files, "a.MOV").isUploaded);
    EXPECT_EQ(named(files, "a.MOV").size, 10u);
    EXPECT_EQ(named(files, "b.mov").type, 1);
    EXPECT_FALSE(named(files, "b.mov").isUploaded);
    EXPECT_EQ(named(files, "notes.txt").type, 2);
    EXPECT_EQ(named(files, "sub").type, 0);
    // The time is the backend's constant kFixedTime, although the file was written a moment ago.
    EXPECT_EQ(named(files, "a.MOV").time, "2022-07-14T11:37:33.30Z");
    // A set drops duplicates, so four entries in it prove that no two listed files share an id.
    // The directory takes part in this too.
    std::set<uint32_t> ids;
    for (const auto& file : files)
        ids.insert(file.uniqueFileId);
    EXPECT_EQ(ids.size(), 4u);
}

TEST_F(LocalDiskTest, IdsStayWithTheirPathAndMetadataWritesAreSeenNextTime)
{
    const auto first = list(clips);
    const uint32_t b = named(first, "b.mov").uniqueFileId;
    EXPECT_EQ(local.setCloudId(b, kCloudA), STATUS_OK);
    // A new file changes the directory; the others keep their ids.
    write("0.MOV", "x");
    // The trailing slash spells the same directory differently. The id must not change with the
    // spelling, since it comes from the path below the root.
    const auto second = list(clips + "/");
    EXPECT_EQ(named(second, "b.mov").uniqueFileId, b);
    // setCloudId wrote to b.mov's metadata file, and this listing has to show the new value.
    EXPECT_EQ(named(second, "b.mov").cloudId, kCloudA);
    // A second backend shares no tables with the first, so an equal id can only have been derived
    // from the path again.
    DiskAccess::Local restarted(clips);
    Testing::RecordingDiskObserver observer;
    restarted.requestFileList(false, clips.c_str(), &observer);
    EXPECT_EQ(named(observer.files, "b.mov").uniqueFileId, b) << "a restart resumes the same file";
}

TEST_F(LocalDiskTest, MetadataKeysAreAddedReplacedAndKept)
{
    // One line has a key the backend does not use and the other has no colon. A rewrite must carry
    // both over unchanged and in their place.
    write("b.mov.metadata", "other:keep me\nno colon here\n");
    const uint32_t b = named(list(clips), "b.mov").uniqueFileId;
    EXPECT_EQ(local.notifyUploaded(b), STATUS_OK);
    // A key that was missing is appended after the existing lines.
    EXPECT_EQ(read("b.mov.metadata"), "other:keep me\nno colon here\nuploaded:1\n");
    EXPECT_EQ(local.setCloudId(b, kCloudA), STATUS_OK);
    EXPECT_EQ(local.setCloudId(b, kCloudB), STATUS_OK);
    // The first setCloudId added the line and the second replaced its value, so there is one
    // cloudId line and it holds kCloudB.
    EXPECT_EQ(read("b.mov.metadata"),
              std::string("other:keep me\nno colon here\nuploaded:1\ncloudId:") + kCloudB + "\n");

    const uint32_t notes = named(list(clips), "notes.txt").uniqueFileId;
    EXPECT_EQ(local.notifyUploaded(notes), STATUS_OK);
    // notes.txt had no metadata file before, so the write had to create one with just this line.
    EXPECT_EQ(read("notes.txt.metadata"), "uploaded:1\n");
    const auto files = list(clips);
    EXPECT_EQ(files.size(), 4u) << "neither metadata nor temporary files are listed";
    EXPECT_TRUE(named(files, "b.mov").isUploaded);
    EXPECT_EQ(named(files, "b.mov").cloudId, kCloudB);
}

TEST_F(LocalDiskTest, MetadataWritesReportTheirRealStatus)
{
    // A directory under the metadata name makes the write for notes.txt fail, while the listing
    // itself must still work.
    mkdir((clips + "/notes.txt.metadata").c_str(), 0755); // cannot be read as a file
    const auto files = list(clips);
    const uint32_t a = named(files, "a.MOV").uniqueFileId;
    const uint32_t notes = named(files, "notes.txt").uniqueFileId;
    struct Case {
        const char* label;
        std::function<StatusT()> write;
        StatusT status;
        const char* log;
    };
    // The first case cuts one character off a 36-character id, leaving 35. The lambdas capture the
    // ids by reference and run only in the loop below, inside the log capture.
    const Case cases[] = {
        {"cloud id of 35 characters", [&] { return local.setCloudId(a, std::string(kCloudA).substr(1)); },
         STATUS_INVALID_PARAMETER, "metadata cloudId invlaud in length. Must be 36"},
        {"id never listed", [&] { return local.notifyUploaded(12345); }, STATUS_NOT_FOUND,
         "uniqueFileId (12345) Not found."},
        {"metadata path is a directory", [&] { return local.notifyUploaded(notes); }, STATUS_FAILED,
         "/clips/notes.txt.metadata\" to read."},
    };
    for (const Case& c : cases) {
        std::string log;
        StatusT status = STATUS_OK;
        log = Testing::captureLog([&] { status = c.write(); });
        EXPECT_EQ(status, c.status) << c.label;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
    }
    // a.MOV was the target of the id with the wrong length. Its file still has only the line from
    // SetUp, so the length is checked before anything is written.
    EXPECT_EQ(read("a.MOV.metadata"), "uploaded:1\n") << "a refused value leaves the file as it was";
}

TEST_F(LocalDiskTest, BadMetadataLinesAreSkipped)
{
    // The first two lines have a known key with an unusable value, and both must be logged. The
    // last two have a known key but no colon. None of them may make the listing fail or mark the
    // file.
    write("b.mov.metadata", "uploaded:x\ncloudId:short\nuploaded\ncloudId\n");
    std::string log;
    std::vector<DiskAccess::FileInfo> files;
    log = Testing::captureLog([&] { files = list(clips); });
    EXPECT_FALSE(named(files, "b.mov").isUploaded);
    EXPECT_EQ(named(files, "b.mov").cloudId, "");
    EXPECT_NE(log.find("Invalid uploaded x"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid cloudId short"), std::string::npos) << log;
}

TEST_F(LocalDiskTest, TargetsOutsideTheClipsRootListNothing)
{
    // The link's target is resolved from clips, so "up" leads to the scratch directory. The link
    // is an entry of clips itself and is counted there.
    symlink("..", (clips + "/up").c_str());
    // With HOME set to the scratch directory, "~/clips" names the clips root and "~" alone names
    // its parent. The setting stays in the process after this test.
    setenv("HOME", scratch.scratch().c_str(), 1);
    struct Case {
        const char* label;
        std::string target;
        size_t count;
        const char* log;
    };
    // The first case counts 5: the four entries from SetUp and the link "up". The missing
    // directory lies inside the root, so it lists nothing without being reported as outside.
    const Case cases[] = {
        {"tilde under HOME (the link is listed too)", "~/clips", 5, ""},
        {"subdirectory", clips + "/sub", 0, ""},
        {"missing directory inside", clips + "/none", 0, ""},
        {"parent", clips + "/..", 0, "is outside the clips root"},
        {"dot-dot through the root", clips + "/../../etc", 0, "is outside the clips root"},
        {"link out of the root", clips + "/up", 0, "is outside the clips root"},
        {"system directory", "/etc", 0, "is outside the clips root"},
        {"tilde alone is the scratch directory", "~", 0, "is outside the clips root"},
    };
    for (const Case& c : cases) {
        std::vector<DiskAccess::FileInfo> files;
        // list() also checks the status, so a target outside the root has to be answered with
        // STATUS_OK and an empty final batch.
        const std::string log = Testing::captureLog([&] { files = list(c.target); });
        EXPECT_EQ(files.size(), c.count) << c.label;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
    }
}

TEST_F(LocalDiskTest, ChunkReads)
{
    write("empty.MOV", "");
    // The link is listed and gets an id like any file. It is refused only when a read opens it,
    // because it leads to outside.txt above the root.
    symlink("../outside.txt", (clips + "/escape.MOV").c_str());
    const auto files = list(clips);
    const uint32_t a = named(files, "a.MOV").uniqueFileId;
    const uint32_t b = named(files, "b.mov").uniqueFileId;
    const uint32_t empty = named(files, "empty.MOV").uniqueFileId;
    const uint32_t escape = named(files, "escape.MOV").uniqueFileId;
    // The request's own result and the status given in the ack are separate: a read that cannot be
    // served still returns STATUS_OK, and its failure arrives as a nonzero ack with no chunk after
    // it.
    struct Case {
        const char* label;
        uint32_t id;
        uint64_t offset;
        uint32_t length;
        StatusT result;
        Lines lines;
        std::string data;
        const char* log;
    };
    const std::string ida = std::to_string(a);
    // The range must lie within the file: 4 + 4 = 8 just fits the 8 bytes of b.mov, while 8 + 4 =
    // 12 exceeds the 10 of a.MOV. The far offset is 2^64 - 2; adding 4 in 64 bits wraps to 2,
    // which a plain comparison of the sum with 10 would let through. The ack of 18 for the link is
    // EXDEV, the error for leaving the root.
    const Case cases[] = {
        {"whole file", a, 0, 10, STATUS_OK, {"ack(0, " + ida + ")", "chunk(" + ida + ", 10, 0)"}, "0123456789", ""},
        {"last four bytes",
         b,
         4,
         4,
         STATUS_OK,
         {"ack(0, " + std::to_string(b) + ")", "chunk(" + std::to_string(b) + ", 4, 4)"},
         "efgh",
         ""},
        {"past the end",
         a,
         8,
         4,
         STATUS_OK,
         {"ack(52, " + ida + ")"},
         "",
         "chunkOffset (8) + chunkSize (4) > fileSize (10)"},
        {"offset far past the end", a, ~0ull - 1, 4, STATUS_OK, {"ack(52, " + ida + ")"}, "", "chunkOffset ("},
        {"empty file",
         empty,
         0,
         0,
         STATUS_OK,
         {"ack(0, " + std::to_string(empty) + ")", "chunk(" + std::to_string(empty) + ", 0, 0)"},
         "",
         ""},
        {"unknown id", 4242, 0, 1, STATUS_OK, {"ack(52, 4242)"}, "", "uniqueFileId (4242) Not found."},
        {"link out of the root", escape, 0, 6, STATUS_OK, {"ack(18, " + std::to_string(escape) + ")"}, "", ""},
    };
    for (const Case& c : cases) {
        Testing::RecordingDiskObserver observer;
        // Starts as a failure so that the check below passes only if the request really ran.
        StatusT result = STATUS_FAILED;
        const std::string log = Testing::captureLog(
            [&] { result = local.requestReadFileChunk(c.id, c.offset, c.length, &observer); });
        EXPECT_EQ(result, c.result) << c.label;
        EXPECT_EQ(observer.lines(), c.lines) << c.label;
        if (!c.data.empty()) {
            // The count is asserted before chunks[0] is read, because indexing an empty vector is
            // undefined.
            ASSERT_EQ(observer.chunks.size(), 1u) << c.label;
            EXPECT_EQ(std::string(observer.chunks[0].begin(), observer.chunks[0].end()), c.data) << c.label;
        }
        EXPECT_NE(log.find(c.log), std::string::npos) << c.label << ": " << log;
    }
}

// An observer that lends its own memory for each read and keeps what it
// gets, as the upload scheduler does.
class LendingObserver : public Testing::RecordingDiskObserver {
public:
    std::vector<uint8_t> lend; // the next read's memory; empty: none lent
    // The address is noted before the vector is moved away. A move keeps the allocation, so the
    // same address coming back shows that the read went straight into the lent memory.
    const uint8_t* lentAt = nullptr;
    std::vector<uint8_t> kept;
    // Kept apart from kept.size(), because the returned buffer may be larger than the read.
    uint32_t keptLength = 0;

    // The move leaves lend empty, so a second read with the same observer is lent nothing.
    std::vector<uint8_t> spareReadBuffer() override
    {
        lentAt = lend.data();
        return std::move(lend);
    }
    StatusT onReadFileChunkBuffer(std::vector<uint8_t>& buffer, uint32_t, uint32_t length, uint64_t) override
    {
        // Taking the buffer leaves the backend without that memory, so its next read has to obtain
        // memory again.
        kept = std::move(buffer);
        keptLength = length;
        return STATUS_OK;
    }
};

TEST_F(LocalDiskTest, ChunkReadsLandInTheObserversMemory)
{
    const uint32_t a = named(list(clips), "a.MOV").uniqueFileId;
    struct Case {
        const char* label;
        size_t lentSize; // 0: nothing lent
        uint64_t offset;
        uint32_t length;
        const char* data;
        bool sameMemory; // the lent memory itself comes back
    };
    // The first case reads 5 bytes at offset 2 of "0123456789", giving "23456", into 64 bytes
    // already holding 'X'. The second lends 3 bytes for a read of 10, which cannot fit without a
    // new allocation.
    const Case cases[] = {
        {"lent memory larger than the read, holding old bytes", 64, 2, 5, "23456", true},
        {"lent memory too small grows", 3, 0, 10, "0123456789", false},
        {"nothing lent: the backend's own memory", 0, 6, 4, "6789", false},
    };
    for (const Case& c : cases) {
        LendingObserver observer;
        observer.lend.assign(c.lentSize, 'X');
        EXPECT_EQ(local.requestReadFileChunk(a, c.offset, c.length, &observer), STATUS_OK) << c.label;
        ASSERT_EQ(observer.keptLength, c.length) << c.label;
        ASSERT_GE(observer.kept.size(), c.length) << c.label;
        EXPECT_EQ(std::string(observer.kept.begin(), observer.kept.begin() + c.length), c.data) << c.label;
        // The address is checked only where the memory must be reused. False does not demand a
        // different address.
        if (c.sameMemory) {
            EXPECT_EQ(observer.kept.data(), observer.lentAt) << c.label;
        }
    }
    // A read after the backend's own memory was taken away reads afresh.
    Testing::RecordingDiskObserver plain;
    ASSERT_EQ(local.requestReadFileChunk(a, 0, 3, &plain), STATUS_OK);
    ASSERT_EQ(plain.chunks.size(), 1u);
    EXPECT_EQ(std::string(plain.chunks[0].begin(), plain.chunks[0].end()), "012");
}

// Reads longer than the piece the backend appends at a time, into memory
// lent empty, partly filled or too small: every byte handed on comes from the
// file, none of the lent memory's old bytes stays.
TEST_F(LocalDiskTest, ChunkReadsFillTheLentMemoryWhateverItHeld)
{
    // The size is 204807 bytes, and the odd 7 at the end keeps it from being a multiple of any
    // round piece size.
    std::string clip(200 * 1024 + 7, '\0');
    // The bytes run through 'a' to 'z' only, so an 'X' left over from the lent memory can never
    // pass for file content. The i / 4096 term shifts the pattern every 4096 bytes, so a piece
    // taken from a neighbouring block does not match either.
    for (size_t i = 0; i < clip.size(); ++i)
        clip[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    write("long.MOV", clip);
    const uint32_t id = named(list(clips), "long.MOV").uniqueFileId;
    const uint32_t whole = static_cast<uint32_t>(clip.size());
    struct Case {
        const char* label;
        size_t lentSize, lentCapacity;
        uint64_t offset;
        uint32_t length;
    };
    // Size and capacity vary separately: 1000 bytes filled in room for 204807, a buffer filled one
    // byte beyond the read, and 10 bytes that must grow to 70000.
    const Case cases[] = {
        {"nothing lent", 0, 0, 0, whole},
        {"room for the read, partly filled", 1000, whole, 3, 150000},
        {"room for the read, filled beyond it", whole, whole, 0, whole - 1},
        {"too small: grows", 10, 10, 5, 70000},
    };
    for (const Case& c : cases) {
        LendingObserver observer;
        // Reserving first fixes the capacity; the assign that follows fills only lentSize bytes
        // and keeps the remaining room.
        observer.lend.reserve(c.lentCapacity);
        observer.lend.assign(c.lentSize, 'X');
        EXPECT_EQ(local.requestReadFileChunk(id, c.offset, c.length, &observer), STATUS_OK) << c.label;
        // These two assertions keep the comparison below inside the buffer.
        ASSERT_EQ(observer.keptLength, c.length) << c.label;
        ASSERT_GE(observer.kept.size(), c.length) << c.label;
        EXPECT_TRUE(std::equal(observer.kept.begin(), observer.kept.begin() + c.length, clip.begin() + c.offset))
            << c.label;
    }
}

} // namespace
