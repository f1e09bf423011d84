// The scheduler with real threads, the local disk backend on a real
// directory and a server object that answers on its own thread.
#include "cloud_upload/upload_scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include "cloud_upload/testing/fake_upload_server.h"
#include "cloud_upload/testing/file_listing.h"
#include "disk_access/disk_access_local.h"
#include "util/testing/temp_directory.h"

namespace {

using CloudUpload::Scheduler;

// The 64-bit type carries over to sizes built from this, so 4096 * MiB = 4294967296, used in the
// range test, doesn't wrap at 32 bits.
constexpr uint64_t MiB = 1024 * 1024;

// Turns each callback into one line of text, so that a test can search for a plain string. The
// lock is needed because callbacks may come from the scheduler's threads while the test thread
// reads.
class RecordingStatus : public Scheduler::UploadStatusObserver {
public:
    void updateStatus(uint32_t state, uint32_t value) override
    {
        add("status " + std::to_string(state) + " " + std::to_string(value));
    }
    // The third argument is dropped. A completely sent 700-byte clip gives "file 700 700", total
    // first.
    void updateFileStatus(uint64_t total, uint64_t done, uint64_t) override
    {
        add("file " + std::to_string(total) + " " + std::to_string(done));
    }
    void updateReadyForUploading() override { add("ready"); }
    // Returns a copy made under the lock, so the caller can walk it while further callbacks
    // append.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

using Listing = Testing::FileListing;

// Runs a scheduler against a temporary directory and a fake server. A test writes its clips, calls
// start() once, adjusts settings and then makes the server available, which lets uploading begin.
// The waits poll the server or a fresh disk listing, since the work happens on other threads.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty path the clip directory would become "/PROXY" at the root of the file
        // system, so setup stops here.
        ASSERT_FALSE(mRoot.path().empty());
        mClips = mRoot.path() + "/PROXY";
        ASSERT_EQ(mkdir(mClips.c_str(), 0755), 0);
        // The working directory belongs to the whole process, so it is saved before the chdir for
        // TearDown to restore; later tests would otherwise start in a removed directory.
        ASSERT_EQ(getcwd(mOldCwd, sizeof mOldCwd), mOldCwd);
        // The scheduler lists "PROXY", relative to where the program runs.
        ASSERT_EQ(chdir(mRoot.path().c_str()), 0);
        mDisk = std::make_unique<DiskAccess::Local>(mClips);
    }
    void TearDown() override
    {
        // Threads are joined before any object is destroyed, so no queued work can run on a
        // scheduler or server that is gone.
        for (auto& thread : mThreads)
            thread->stopAndJoin();
        // The server holds a raw pointer to the scheduler as its observer and answers on its own
        // thread, so it goes while the scheduler still exists.
        mServer.reset();
        mScheduler.reset();
        // The scheduler was built on references to these threads, so they are freed after it.
        mThreads.clear();
        ASSERT_EQ(chdir(mOldCwd), 0);
    }

    // Writes pseudo-random bytes and returns them for comparison with what the server received.
    // The size is the seed, so a given size gives the same content on each run, and chunks put in
    // the wrong place show up as a mismatch.
    std::vector<uint8_t> writeClip(const std::string& name, uint64_t size)
    {
        std::vector<uint8_t> bytes(size);
        std::mt19937 random(static_cast<uint32_t>(size));
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        // The stream is a temporary that closes at the end of this statement, so the file is fully
        // written before the name is used.
        std::ofstream(mClips + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    // Call this once per test: the scheduler takes the threads at index 0 and 1, and a second call
    // would append after them. The workers follow from index 2, and zero workers is accepted.
    void start(size_t workers)
    {
        mThreads.push_back(std::make_unique<DispatcherThread>("scheduler"));
        mThreads.push_back(std::make_unique<DispatcherThread>("upload"));
        std::vector<DispatcherThread*> workerThreads;
        for (size_t i = 0; i < workers; ++i) {
            mThreads.push_back(std::make_unique<DispatcherThread>(("worker" + std::to_string(i)).c_str()));
            // The raw pointer stays good when mThreads grows, because growth moves the owning
            // pointers and not the threads.
            workerThreads.push_back(mThreads.back().get());
        }
        mScheduler = std::make_unique<Scheduler>(mDisk.get(), mServer.get(), &mStatus, *mThreads[0], *mThreads[1],
                                                 workerThreads);
        // Done before a test calls setAvailable(true), so the scheduler is registered when the
        // server's state changes.
        mServer->setObserver(mScheduler.get());
    }

    // False asks for uploaded clips too; with true they would drop out of the listing just when
    // the tests want to see their mark.
    Listing list()
    {
        Listing listing;
        mDisk->requestFileList(false, "PROXY", &listing);
        return listing;
    }

    // Every one of the clips is listed and marked uploaded.
    bool allMarked(const std::map<std::string, std::vector<uint8_t>>& clips)
    {
        // One listing serves the whole check, so the clips are judged at the same moment. A clip
        // missing from it counts as not marked.
        Listing now = list();
        for (const auto& clip : clips)
            if (!now.find(clip.first) || !now.find(clip.first)->isUploaded)
                return false;
        return true;
    }

    Testing::TempDirectory mRoot{"upload-scheduler"};
    std::string mClips;
    char mOldCwd[4096] = {};
    std::unique_ptr<DiskAccess::Local> mDisk;
    // Exists before start(), so a test can preload objects that the scheduler will find on its
    // first contact.
    std::unique_ptr<Testing::FakeUploadServer> mServer = std::make_unique<Testing::FakeUploadServer>();
    RecordingStatus mStatus;
    std::vector<std::unique_ptr<DispatcherThread>> mThreads;
    std::unique_ptr<Scheduler> mScheduler;
};

TEST_F(SchedulerTest, UploadsEveryClipOnceTheServerIsThereAndMarksIt)
{
    std::map<std::string, std::vector<uint8_t>> clips = {
        {"A001.MOV", writeClip("A001.MOV", 20 * MiB + 5)},
        {"A002.MOV", writeClip("A002.MOV", 3 * MiB)},
        {"A003.MOV", writeClip("A003.MOV", 700)},
    };
    // Not a MOV file, so loadFileQueue skips it; it must not be counted or marked below.
    writeClip("notes.txt", 100);
    start(2);
    mScheduler->forceSync();
    // Without the server nothing is listed or asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // forceSync moved the state from 0 to 1, and startSyncing goes on to 2 only when the server is
    // available.
    EXPECT_EQ(mScheduler->syncState(), 1u);
    EXPECT_TRUE(mServer->requests().empty());

    mServer->setAvailable(true);
    ASSERT_TRUE(mServer->waitFor([&] { return allMarked(clips); }));
    EXPECT_EQ(mServer->finishedCount(), 3u);

    Listing after = list();
    for (const auto& clip : clips) {
        const DiskAccess::FileInfo* info = after.find(clip.first);
        ASSERT_NE(info, nullptr) << clip.first;
        EXPECT_TRUE(info->isUploaded) << clip.first;
        // 36 is the length of a UUID as text: 32 hex digits and 4 hyphens.
        ASSERT_EQ(info->cloudId.size(), 36u) << clip.first;
        EXPECT_TRUE(mServer->object(info->cloudId) == clip.second) << clip.first;
    }
    EXPECT_FALSE(after.find("notes.txt")->isUploaded);

    // The 20 MiB clip: created whole, then read and asked for in 8 MiB steps.
    const std::string big = after.find("A001.MOV")->cloudId;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    for (const auto& request : mServer->requests())
        if (request.fileId == big)
            asked.push_back({request.offset, request.size});
    std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 20 * MiB + 5}, {0, 8 * MiB}, {8 * MiB, 8 * MiB}, {16 * MiB, 4 * MiB + 5}};
    // The first entry stays out of the sort because the request for the whole file must come
    // first. The two workers may ask for the chunks in any order.
    std::sort(asked.begin() + 1, asked.end());
    EXPECT_EQ(asked, expected);

    auto lines = mStatus.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ready"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "file " + std::to_string(20 * MiB + 5) + " " + std::to_string(20 * MiB + 5)),
              lines.end());
}

TEST_F(SchedulerTest, ResumingAFileSendsOnlyWhatTheServerLacks)
{
    std::vector<uint8_t> clip = writeClip("B001.MOV", 20 * MiB);
    Listing before = list();
    const uint32_t id = before.find("B001.MOV")->uniqueFileId;
    const std::string cloudId = "12345678-9abc-4def-8123-456789abcdef";
    // The id is stored before the scheduler starts, so the first listing already shows a clip with
    // a cloud id to resume.
    ASSERT_EQ(mDisk->setCloudId(id, cloudId), STATUS_OK);
    // An earlier run sent the first 8 MiB and the last 4 MiB.
    mServer->preload(cloudId, 0, std::vector<uint8_t>(clip.begin(), clip.begin() + 8 * MiB));
    mServer->preload(cloudId, 16 * MiB, std::vector<uint8_t>(clip.begin() + 16 * MiB, clip.end()));

    start(4);
    mServer->setAvailable(true);
    mScheduler->forceSync();
    ASSERT_TRUE(mServer->waitFor([&] { return list().find("B001.MOV")->isUploaded; }));

    auto puts = mServer->puts();
    // The preloaded ranges are 0 to 8 MiB and 16 to 20 MiB, so one 8 MiB chunk is lacking, and
    // four workers must still send it just once.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].fileId, cloudId);
    EXPECT_EQ(puts[0].offset, 8 * MiB);
    EXPECT_EQ(puts[0].size, 8 * MiB);
    EXPECT_TRUE(mServer->object(cloudId) == clip);
}

TEST_F(SchedulerTest, ARefusedTransferIsSentAgainAndTheFileStillCompletes)
{
    std::vector<uint8_t> clip = writeClip("C001.MOV", 10 * MiB);
    start(1);
    ASSERT_EQ(mScheduler->setChunkSize(4 * MiB), STATUS_OK);
    // 4 MiB is where the second chunk starts; the 10 MiB clip splits at 0, 4 and 8 MiB, which
    // gives the three puts expected below.
    mServer->failTransfers(4 * MiB, 2);
    mServer->setAvailable(true);
    mScheduler->forceSync();
    ASSERT_TRUE(mServer->waitFor([&] { return mServer->finishedCount() == 1; }));
    const std::string cloudId = list().find("C001.MOV")->cloudId;
    EXPECT_TRUE(mServer->object(cloudId) == clip);
    EXPECT_EQ(mServer->puts().size(), 3u);
}

TEST_F(SchedulerTest, AFileWhoseDiskWentAwayUnderATransferFinishesOnceTheDiskIsBack)
{
    std::vector<uint8_t> clip = writeClip("E001.MOV", 12 * MiB);
    start(1);
    ASSERT_EQ(mScheduler->setChunkSize(4 * MiB), STATUS_OK);
    mServer->holdTransfer(4 * MiB);
    mServer->setAvailable(true);
    mScheduler->forceSync();
    ASSERT_TRUE(mServer->waitFor([&] { return mServer->holding(); }));
    // Read while the directory is still in place; after the rename the clip can't be found in a
    // listing.
    const std::string cloudId = list().find("E001.MOV")->cloudId;

    // The disk goes: the listing finds nothing and the file's record goes
    // while its transfer is under way; the transfer then ends.
    const std::string away = mRoot.path() + "/away";
    ASSERT_EQ(rename(mClips.c_str(), away.c_str()), 0);
    mScheduler->onUpdateDiskStatus(false, false, false);
    // Gives the refresh time to clear the cache on its own thread before the held transfer is let
    // go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mServer->releaseTransfer();
    // Two puts are the chunks at 0 and 4 MiB. The third, at 8 MiB, can't be read while the
    // directory is away.
    ASSERT_TRUE(mServer->waitFor([&] { return mServer->puts().size() == 2; }));
    EXPECT_EQ(mServer->finishedCount(), 0u);

    // Back: the file resumes under its cloud id, and its one worker is free
    // to send what the server lacks.
    ASSERT_EQ(rename(away.c_str(), mClips.c_str()), 0);
    mScheduler->onUpdateDiskStatus(true, true, true);
    ASSERT_TRUE(mServer->waitFor([&] { return list().find("E001.MOV")->isUploaded; }, std::chrono::seconds(40)));
    EXPECT_TRUE(mServer->object(cloudId) == clip);
}

TEST_F(SchedulerTest, ReuploadListsAndSendsFilesAlreadyMarkedButNeverMarksThem)
{
    writeClip("D001.MOV", 1 * MiB);
    ASSERT_EQ(mDisk->notifyUploaded(list().find("D001.MOV")->uniqueFileId), STATUS_OK);
    start(1);
    // Set before the server is available, because refreshFileList reads the flag when it asks for
    // the listing.
    mScheduler->setReupload(true);
    mServer->setAvailable(true);
    mScheduler->forceSync();
    // Waits for the server's count, since the clip's mark was set beforehand and would prove
    // nothing.
    ASSERT_TRUE(mServer->waitFor([&] { return mServer->finishedCount() == 1; }));
    EXPECT_EQ(mServer->puts().size(), 1u);
}

// Sent chunks' memory is read into again: a shorter read into memory that
// still holds a longer chunk's bytes sends only its own, whichever files the
// memory came from.
TEST_F(SchedulerTest, ReusedChunkMemorySendsOnlyTheNewRead)
{
    // With 1 MiB chunks the clips end in reads of 5, 3 and 9 bytes, far shorter than the full
    // chunks before them.
    std::map<std::string, std::vector<uint8_t>> clips = {
        {"C001.MOV", writeClip("C001.MOV", 5 * MiB + 5)},
        {"C002.MOV", writeClip("C002.MOV", 1 * MiB + 3)},
        {"C003.MOV", writeClip("C003.MOV", 9)},
    };
    start(1);
    ASSERT_EQ(mScheduler->setChunkSize(1 * MiB), STATUS_OK);
    ASSERT_EQ(mScheduler->setQueueSize(1), STATUS_OK);
    mServer->setAvailable(true);
    mScheduler->forceSync();
    ASSERT_TRUE(mServer->waitFor([&] { return allMarked(clips); }));
    Listing after = list();
    for (const auto& clip : clips)
        EXPECT_TRUE(mServer->object(after.find(clip.first)->cloudId) == clip.second) << clip.first;
}

TEST_F(SchedulerTest, SettingsOutOfRangeAreRefused)
{
    start(0);
    // The setters run while this array is being filled, and the loop then compares the stored
    // results, with the label naming the row that failed.
    struct Row {
        const char* label;
        StatusT status;
    } rows[] = {
        {"chunk size 0", mScheduler->setChunkSize(0)},
        {"chunk size 4 GiB", mScheduler->setChunkSize(uint64_t{4096} * MiB)},
        {"queue size 0", mScheduler->setQueueSize(0)},
        {"queue size 100000", mScheduler->setQueueSize(100000)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.status, STATUS_OUT_OF_RANGE) << row.label;
    EXPECT_EQ(mScheduler->setChunkSize(64 * MiB), STATUS_OK);
    EXPECT_EQ(mScheduler->setQueueSize(40), STATUS_OK);
}

} // namespace
