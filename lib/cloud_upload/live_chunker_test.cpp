// The live chunker fed as the mailbox and the control socket feed it, with
// memfd buffers standing in for the DMA buffers.
#include "cloud_upload/live_chunker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "cloud_upload/testing/fake_upload_server.h"
#include "cloud_upload/testing/file_listing.h"
#include "cloud_upload/upload_handler.h"
#include "cloud_upload/upload_scheduler.h"
#include "disk_access/disk_access_local.h"
#include "util/testing/open_file.h"
#include "util/testing/temp_directory.h"
#include "message_router/message_catalogue.h"
#include "message_router/testing/recording_router.h"

namespace {

using CloudUpload::Chunk;
using CloudUpload::LiveChunker;

constexpr uint64_t KiB = 1024;

// Chunks are moved in whole, so a test can still compare their bytes after the call that delivered
// them. Both methods answer STATUS_OK, so no test here covers a consumer that refuses a chunk.
class RecordingConsumer : public CloudUpload::LiveChunkConsumerInterface {
public:
    StatusT onRecordingStarted(const char* name, const std::string& cloudId, int32_t, uint32_t) override
    {
        started.push_back(std::string(name) + " " + cloudId);
        return STATUS_OK;
    }
    StatusT onLiveChunk(Chunk&& chunk) override
    {
        chunks.push_back(std::move(chunk));
        return STATUS_OK;
    }
    std::vector<std::string> started;
    std::vector<Chunk> chunks;
};

// The seven message words of a structure.
template <class T>
std::vector<uint32_t> wordsOf(const T& message)
{
    // Seven words are 28 bytes, and the copy takes the structure's own size, so T must be
    // trivially copyable and no larger than that. A shorter structure leaves the last words zero.
    std::vector<uint32_t> words(7);
    memcpy(words.data(), &message, sizeof message);
    return words;
}

// The byte a recording holds at a file offset.
uint8_t fileByte(uint64_t offset)
{
    // The first term changes with each byte and the second with each 2 KiB block, so a block put
    // in the wrong place shows up: offset 0 gives 0, while 2048 gives 1, because 2048 * 7 is a
    // multiple of 256. The pattern repeats after 512 KiB.
    return static_cast<uint8_t>(offset * 7 + (offset >> 11));
}

// A buffer holding `prefix` bytes of junk, then the file's bytes of
// [offset, offset + length).
int bufferOf(uint64_t offset, uint64_t length, uint64_t prefix = 0)
{
    int fd = memfd_create("piece", MFD_CLOEXEC);
    // The junk is 0xEE, so a reader that ignores the offset it is given picks up the prefix and
    // fails the comparison with fileByte().
    std::vector<uint8_t> bytes(prefix + length, 0xEE);
    for (uint64_t i = 0; i < length; ++i)
        bytes[prefix + i] = fileByte(offset + i);
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "memfd write";
    // The caller owns the descriptor. The write has left its position at the end, so a plain
    // read() from it would return nothing.
    return fd;
}

// The helpers are public because the table rows below call them through a LiveChunkerTest
// reference from lambdas, outside the fixture's own methods.
class LiveChunkerTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The consumer has to be set first: without one the chunker consumes messages and keeps
        // nothing, so the start of the recording would not reach it.
        chunker.setConsumer(&consumer);
        startRecording();
    }
    void startRecording()
    {
        CloudUpload::msg_disk_notify_recording_started message{};
        strcpy(message.name, "A001.MOV");
        // Words 0 and 3 become the first eight and the last eight digits of the text form, and the
        // two zero words between them fill the middle: 01234567-0000-0000-0000-0000ffffffff.
        message.cloud_id[0] = 0x01234567;
        message.cloud_id[3] = 0xffffffff;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(chunker.onRecordingStartedMessage(router, message), STATUS_OK);
    }
    void videoInfo(uint32_t frame, uint64_t offset, uint64_t padded)
    {
        CloudUpload::msg_upload_video_chunk_info info{};
        info.frame_id = frame;
        info.file_offset = offset;
        info.padded_size = padded;
        // Goes through the router rather than straight to the handler, so the chunker's registered
        // callback is tested too and its reply is recorded.
        router.deliver(CoproCloud::UPLOAD_VIDEO_CHUNK_INFO, wordsOf(info));
    }
    // The default prefix puts the frame at byte 16 of its buffer, so the offset argument matters
    // in the tests that use this helper. The descriptor passes to the chunker, which closes it.
    void videoData(uint32_t frame, uint64_t offset, uint64_t length, uint64_t prefix = 16)
    {
        chunker.onProgressiveUploadVideoData(bufferOf(offset, length, prefix), static_cast<uint32_t>(prefix),
                                             static_cast<uint32_t>(length), frame);
    }
    void audio(uint64_t offset, uint32_t length, uint32_t bufferLength)
    {
        CloudUpload::msg_upload_audio_chunk_info info{};
        info.buffer_length = bufferLength;
        info.file_offset = offset;
        info.data_length = length;
        // The buffer holds no more than the announced buffer length: with a block of 4 KiB and a
        // buffer of 1 KiB, only 1 KiB exists to be read.
        Fd fd(bufferOf(offset, std::min(length, bufferLength)));
        router.deliver(CoproCloud::UPLOAD_AUDIO_CHUNK_INFO, wordsOf(info), fd);
    }
    // Whole frames of `size` bytes from offset 0, both halves arriving for
    // each pair of frames in the opposite order.
    void framesOutOfOrder(uint32_t count, uint64_t size, uint32_t firstFrame = 0)
    {
        // For frames 0 and 1 the order is info 1, info 0, data 1, data 0, so frame 1 is complete
        // before frame 0. With an odd count the last pair has no second frame, and the bound check
        // skips it. Offsets come from the frame number, so a later call with a higher firstFrame
        // continues the same file.
        for (uint32_t k = firstFrame; k < firstFrame + count; k += 2) {
            for (uint32_t f : {k + 1, k})
                if (f < firstFrame + count)
                    videoInfo(f, f * size, size);
            for (uint32_t f : {k + 1, k})
                if (f < firstFrame + count)
                    videoData(f, f * size, size);
        }
    }
    // Expects the pattern at each byte, so it suits only chunks without padding; the padding test
    // compares single bytes instead.
    static bool holdsFile(const Chunk& chunk)
    {
        for (size_t i = 0; i < chunk.data.size(); ++i)
            if (chunk.data[i] != fileByte(chunk.offset + i))
                return false;
        return true;
    }

    // Declared before the chunker, which keeps a reference to it and so must be destroyed first.
    Testing::RecordingRouter router;
    LiveChunker chunker{router, nullptr};
    RecordingConsumer consumer;
};

TEST_F(LiveChunkerTest, PiecesCompletingOutOfOrderFormOneChunkAtEightMiB)
{
    ASSERT_EQ(consumer.started.size(), 1u);
    EXPECT_EQ(consumer.started[0], "A001.MOV 01234567-0000-0000-0000-0000ffffffff");
    // 204 frames make 8160 KiB, just under the 8192 KiB of kEmitSize. Frame 205 brings the run to
    // 8200 KiB, and the chunk takes whole pieces, so it is 8200 KiB long and not cut at 8 MiB.
    framesOutOfOrder(204, 40 * KiB);
    EXPECT_TRUE(consumer.chunks.empty());
    framesOutOfOrder(1, 40 * KiB, 204);
    ASSERT_EQ(consumer.chunks.size(), 1u);
    EXPECT_EQ(consumer.chunks[0].offset, 0u);
    EXPECT_EQ(consumer.chunks[0].data.size(), 205 * 40 * KiB);
    EXPECT_TRUE(consumer.chunks[0].live);
    EXPECT_TRUE(holdsFile(consumer.chunks[0]));
    EXPECT_EQ(chunker.expectedOffset(), 205 * 40 * KiB);
    // One reply for each video info message, 204 + 1.
    EXPECT_EQ(router.repliesOn(CoproCloud::UPLOAD_VIDEO_CHUNK_INFO).size(), 205u);
}

TEST_F(LiveChunkerTest, PaddingFollowsEachPieceAndAudioSitsAtItsOffset)
{
    // Frames of 30 KiB padded to 32 KiB, an audio block of 4 KiB between
    // each pair: 36 KiB per step, 228 steps reach 8 MiB.
    uint64_t offset = 0;
    for (uint32_t frame = 0; offset < 8 * 1024 * KiB; ++frame) {
        videoInfo(frame, offset, 32 * KiB);
        videoData(frame, offset, 30 * KiB);
        offset += 32 * KiB;
        audio(offset, 4 * KiB, 4 * KiB);
        offset += 4 * KiB;
    }
    ASSERT_EQ(consumer.chunks.size(), 1u);
    const Chunk& chunk = consumer.chunks[0];
    EXPECT_EQ(chunk.offset, 0u);
    // Only whole steps are checked. The 228th frame already takes the run from 8172 to 8204 KiB,
    // past 8 MiB, so the chunk can end before that step's audio block.
    for (uint64_t step = 0; step + 36 * KiB <= chunk.data.size(); step += 36 * KiB) {
        EXPECT_EQ(chunk.data[step], fileByte(step));
        // The pattern would hold 15 at 30 KiB in the first step, so a zero there shows that the
        // gap up to the padded size was filled and not read from the file's bytes.
        EXPECT_EQ(chunk.data[step + 30 * KiB], 0) << "padding at " << step;
        EXPECT_EQ(chunk.data[step + 32 * KiB], fileByte(step + 32 * KiB)) << "audio at " << step;
    }
}

// Each row feeds one recording and lists the chunks it must give, in order. The sizes are chosen
// around the chunker's limits, so a change to one of its constants can change what a row should
// expect.
TEST_F(LiveChunkerTest, RunsAreJudgedAsThePartSays)
{
    struct Case {
        const char* label;
        std::function<void(LiveChunkerTest&)> feed;
        std::vector<std::pair<uint64_t, uint64_t>> chunks; // offset, size
    } cases[] = {
        {"700 tiny pieces at the end of the list are dropped",
         [](LiveChunkerTest& t) {
             // 700 pieces reach kMinRunPieces, but together they hold only 210000 bytes, less than
             // the 262144 of kMinCompleteRun, so the run is given up without a chunk.
             for (uint32_t f = 0; f < 700; ++f) {
                 t.videoInfo(f, f * 300, 300);
                 t.videoData(f, f * 300, 300);
             }
         },
         {}},
        {"2 MiB run ended by a gap is emitted; the run after the hole once the recording moved past it",
         [](LiveChunkerTest& t) {
             // 64 frames make 2048 KiB, more than kMinRunBeforeGap, so the run is worth sending
             // although a hole follows. The hole is 2048 to 2080 KiB; the 256 frames after it make
             // exactly 8192 KiB and form the second chunk.
             for (uint32_t f = 0; f < 64; ++f) {
                 t.videoInfo(f, f * 32 * KiB, 32 * KiB);
                 t.videoData(f, f * 32 * KiB, 32 * KiB);
             }
             // frame 64 never arrives; 8 MiB later frames do
             for (uint32_t f = 65; f < 65 + 256; ++f) {
                 t.videoInfo(f, f * 32 * KiB, 32 * KiB);
                 t.videoData(f, f * 32 * KiB, 32 * KiB);
             }
         },
         {{0, 2048 * KiB}, {2080 * KiB, 8192 * KiB}}},
        {"a short audio buffer is not stored as zeros: it is a hole the next run passes",
         [](LiveChunkerTest& t) {
             // Only 1 KiB of the announced 4 KiB is there, so the block is not kept and the run
             // begins at 4 KiB. Its first 256 frames make the 8 MiB chunk; the other 44, 1408 KiB,
             // stay in the chunker.
             t.audio(0, 4 * KiB, 1 * KiB);
             for (uint32_t f = 0; f < 300; ++f) {
                 t.videoInfo(f, 4 * KiB + f * 32 * KiB, 32 * KiB);
                 t.videoData(f, 4 * KiB + f * 32 * KiB, 32 * KiB);
             }
         },
         {{4 * KiB, 8192 * KiB}}},
        {"bytes beyond a piece's padded size are dropped, never shifted",
         [](LiveChunkerTest& t) {
             // Frame 0 brings 4 KiB more than its place in the file allows. The 300 pieces come to
             // 4800 KiB, under 8 MiB and with no gap after them, so no chunk is due.
             t.videoInfo(0, 0, 16 * KiB);
             t.videoData(0, 0, 20 * KiB);
             for (uint32_t f = 1; f < 300; ++f) {
                 t.videoInfo(f, f * 16 * KiB, 16 * KiB);
                 t.videoData(f, f * 16 * KiB, 16 * KiB);
             }
         },
         {}},
        {"a run starting past the start window is judged normally",
         [](LiveChunkerTest& t) {
             // The first frame lies at 2048 KiB, beyond the 1 MiB of kStartWindow, and nothing
             // fills the space before it. The 256 frames reach 8192 KiB exactly, which is enough
             // for a chunk.
             for (uint32_t f = 64; f < 64 + 256; ++f) {
                 t.videoInfo(f, f * 32 * KiB, 32 * KiB);
                 t.videoData(f, f * 32 * KiB, 32 * KiB);
             }
         },
         {{2048 * KiB, 8192 * KiB}}},
    };
    for (Case& c : cases) {
        consumer.chunks.clear();
        // The rows reuse frame ids and offsets, so each needs a new recording; otherwise pieces
        // left over from the row before, such as the 44 frames of the audio row, could join its
        // run.
        startRecording();
        c.feed(*this);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const Chunk& chunk : consumer.chunks) {
            got.push_back({chunk.offset, chunk.data.size()});
            EXPECT_TRUE(holdsFile(chunk)) << c.label;
        }
        EXPECT_EQ(got, c.chunks) << c.label;
    }
}

TEST_F(LiveChunkerTest, WithoutAConsumerNothingIsKeptOrAnswered)
{
    // The fixture has already started a recording with a consumer, so this is live upload being
    // switched off partway. Both halves of the frame arrive, yet no reply is sent and nothing is
    // pending.
    chunker.setConsumer(nullptr);
    videoInfo(1, 0, 100);
    videoData(1, 0, 100);
    EXPECT_TRUE(router.repliesOn(CoproCloud::UPLOAD_VIDEO_CHUNK_INFO).empty());
    EXPECT_EQ(chunker.pendingCount(), 0u);
}

TEST_F(LiveChunkerTest, PendingFramesAreBoundedAndADataBufferTooShortIsRefused)
{
    // These frames get their info but no data, so they stay pending: 979 of them, one below the
    // limit.
    for (uint32_t f = 0; f < LiveChunker::kMaxPending - 1; ++f)
        videoInfo(f, f * 100, 100);
    EXPECT_EQ(chunker.pendingCount(), LiveChunker::kMaxPending - 1);
    // Id 5000 is not among 0 to 978, so it counts as a new frame, the 980th. Reaching kMaxPending
    // empties the whole list, this frame included, rather than dropping the oldest.
    videoInfo(5000, 0, 100);
    EXPECT_EQ(chunker.pendingCount(), 0u);
    // A length beyond the buffer's real size is not read.
    int fd = bufferOf(0, 10);
    // Taken before the call, because the chunker closes the descriptor and its number says nothing
    // reliable afterwards.
    const Testing::OpenFile buffer(fd);
    // A mapping of this 10-byte file would show zeros up to the end of the page instead of
    // failing, so the length has to be checked against the file's real size.
    chunker.onProgressiveUploadVideoData(fd, 0, 4096, 7);
    EXPECT_EQ(chunker.pendingCount(), 0u);
    EXPECT_FALSE(buffer.stillOpen()); // closed at once
}

// A recording uploaded while it is made: live chunks from the chunker go
// through the scheduler to the server at their offsets; when the recording
// is closed, the rest is read from the disk and the server's file equals the
// recorded one.
TEST_F(LiveChunkerTest, ALiveRecordingReachesTheServerAndTheDiskFinishesIt)
{
    Testing::TempDirectory root("live-upload");
    const std::string clips = root.path() + "/PROXY";
    ASSERT_EQ(mkdir(clips.c_str(), 0755), 0);
    DiskAccess::Local disk(clips);
    Testing::FakeUploadServer server;
    CloudUpload::Handler handler(router, nullptr);
    DispatcherThread schedulerThread("scheduler"), uploadThread("upload"), worker0("worker0"), worker1("worker1");
    auto scheduler = std::make_unique<CloudUpload::Scheduler>(&disk, &server, &handler, schedulerThread, uploadThread,
                                                              std::vector<DispatcherThread*>{&worker0, &worker1});
    // The scheduler must be listening before a destination is selected, or it could miss the
    // server's first report.
    server.setObserver(scheduler.get());
    scheduler->onDestinationSelect(1, "C2C", "cloud", 0, "", "", "", "", true, 0, false, false);
    // The first listing is done once the upload reports itself idle.
    auto idle = [&] {
        for (const auto& words : router.sentOn(CoproCloud::UPLOAD_UPDATE_STATUS))
            if (words == std::vector<uint32_t>{CloudUpload::kUiIdle, 0})
                return true;
        return false;
    };
    ASSERT_TRUE(server.waitFor(idle));
    chunker.setConsumer(scheduler.get());
    startRecording();
    // Must match the words that startRecording() sends: it ties the file on the disk to the live
    // upload and finds the object on the server.
    const std::string cloudId = "01234567-0000-0000-0000-0000ffffffff";

    constexpr uint64_t kFrame = 40 * KiB;
    constexpr uint32_t kFrames = 512; // 20 MiB
    for (uint32_t f = 0; f < kFrames; ++f) {
        videoInfo(f, f * kFrame, kFrame);
        videoData(f, f * kFrame, kFrame);
    }
    // Chunks leave at frames 205 and 410. The last 102 frames, 4080 KiB, are too few for a third,
    // so waiting for two puts means the live part is finished before the file is closed.
    ASSERT_TRUE(server.waitFor([&] { return server.puts().size() >= 2; }));

    // The co-processor closes the file: all of it is on the disk now.
    {
        std::vector<uint8_t> bytes(kFrames * kFrame);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = fileByte(i);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the listing below looks at the file.
        std::ofstream(clips + "/A001.MOV", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Testing::FileListing listing;
    disk.requestFileList(false, clips.c_str(), &listing);
    DiskAccess::FileInfo file = *listing.find("A001.MOV");
    file.cloudId = cloudId;
    ASSERT_EQ(scheduler->onNotifyNewFile(file), STATUS_OK);
    ASSERT_TRUE(server.waitFor([&] { return server.finishedCount() == 1; }));

    const std::vector<uint8_t> object = server.object(cloudId);
    ASSERT_EQ(object.size(), kFrames * kFrame);
    for (size_t i = 0; i < object.size(); ++i)
        ASSERT_EQ(object[i], fileByte(i)) << "byte " << i;
    // Live parts at the chunker's offsets; the disk sent only what was left.
    auto puts = server.puts();
    ASSERT_GE(puts.size(), 3u);
    EXPECT_EQ(puts[0].offset, 0u);
    EXPECT_EQ(puts[0].size, 205 * kFrame);
    EXPECT_EQ(puts[1].offset, 205 * kFrame);
    EXPECT_EQ(puts[1].size, 205 * kFrame);
    uint64_t fromDisk = 0;
    // How the disk's share is divided is left open; only its start, at or after 410 frames, and
    // its total of 102 frames are fixed.
    for (size_t i = 2; i < puts.size(); ++i) {
        EXPECT_GE(puts[i].offset, 410 * kFrame);
        fromDisk += puts[i].size;
    }
    EXPECT_EQ(fromDisk, (kFrames - 410) * kFrame);

    // The threads are joined while the scheduler still exists, since it is destroyed before them
    // when the test returns.
    for (DispatcherThread* thread : {&schedulerThread, &uploadThread, &worker0, &worker1})
        thread->stopAndJoin();
    // The chunker belongs to the fixture and outlives the local scheduler, so it must not keep the
    // pointer.
    chunker.setConsumer(nullptr);
}

// The local backend, counting the listings asked of it.
class CountingDisk : public DiskAccess::Local {
public:
    using DiskAccess::Local::Local;
    StatusT requestFileList(bool excludeUploaded, const char* targetPath, Observer* observer) override
    {
        const StatusT status = DiskAccess::Local::requestFileList(excludeUploaded, targetPath, observer);
        // Counted after the base call, so a test that sees the number rise knows that this listing
        // has returned. The counter is atomic because the test's thread reads it while the
        // scheduler is at work.
        ++listings;
        return status;
    }
    std::atomic<int> listings{0};
};

// A recording's live upload outlives a new listing of the disk: after a
// notice that the disk is still there, and when the recording started
// before the listing that syncing begins with. Its chunks keep reaching
// the server.
TEST(LiveUpload, OutlivesANewListingOfTheDisk)
{
    struct Row {
        const char* label;
        bool recordingBeforeListing;
    };
    for (const Row& row :
         {Row{"a disk-state notice, disk present", false}, Row{"a recording before the listing", true}}) {
        SCOPED_TRACE(row.label);
        Testing::RecordingRouter rowRouter;
        LiveChunker rowChunker{rowRouter, nullptr};
        Testing::TempDirectory root("live-refresh");
        const std::string clips = root.path() + "/PROXY";
        ASSERT_EQ(mkdir(clips.c_str(), 0755), 0);
        CountingDisk disk(clips);
        Testing::FakeUploadServer server;
        CloudUpload::Handler handler(rowRouter, nullptr);
        DispatcherThread schedulerThread("scheduler"), uploadThread("upload"), worker0("worker0");
        auto scheduler = std::make_unique<CloudUpload::Scheduler>(
            &disk, &server, &handler, schedulerThread, uploadThread, std::vector<DispatcherThread*>{&worker0});
        server.setObserver(scheduler.get());
        rowChunker.setConsumer(scheduler.get());
        scheduler->onDestinationSelect(1, "C2C", "cloud", 0, "", "", "", "", true, 0, false, false);
        ASSERT_TRUE(server.waitFor([&] { return disk.listings.load() == 1; }));

        CloudUpload::msg_disk_notify_recording_started started{};
        strcpy(started.name, "A001.MOV");
        started.cloud_id[0] = 0x01234567;
        constexpr uint64_t kFrame = 40 * KiB;
        uint32_t frame = 0;
        // frame is captured by reference, so a second call goes on with frame 205 at the offset
        // where the first stopped. 205 frames of 40 KiB pass 8 MiB, so each call yields one chunk.
        auto record = [&](uint32_t frames) {
            for (const uint32_t end = frame + frames; frame < end; ++frame) {
                CloudUpload::msg_upload_video_chunk_info info{};
                info.frame_id = frame;
                info.file_offset = frame * kFrame;
                info.padded_size = kFrame;
                rowRouter.deliver(CoproCloud::UPLOAD_VIDEO_CHUNK_INFO, wordsOf(info));
                rowChunker.onProgressiveUploadVideoData(bufferOf(frame * kFrame, kFrame), 0, kFrame, frame);
            }
        };
        size_t putsBefore = 0;
        if (row.recordingBeforeListing) {
            // The server goes and comes back: syncing starts again with a
            // listing, and the recording has started in between.
            server.setAvailable(false);
            // Waits until the scheduler has noticed the loss; if the server came back sooner,
            // syncing might not start again.
            ASSERT_TRUE(server.waitFor([&] { return scheduler->syncState() == 1; }));
            ASSERT_EQ(scheduler->onUpdateDiskStatus(true, true, true), STATUS_OK);
            ASSERT_EQ(rowChunker.onRecordingStartedMessage(rowRouter, started), STATUS_OK);
            server.setAvailable(true);
        } else {
            ASSERT_EQ(rowChunker.onRecordingStartedMessage(rowRouter, started), STATUS_OK);
            // One chunk reaches the server before the notice, which shows that the live upload was
            // running when the new listing was asked for.
            record(205);
            ASSERT_TRUE(server.waitFor([&] { return server.puts().size() == 1; }));
            putsBefore = 1;
            ASSERT_EQ(scheduler->onUpdateDiskStatus(true, true, true), STATUS_OK);
        }
        // Recording goes on only after the second listing, so the next chunk surely comes after
        // it.
        ASSERT_TRUE(server.waitFor([&] { return disk.listings.load() == 2; }));
        record(205);
        // EXPECT rather than ASSERT, so the threads below are still joined when the chunk does not
        // arrive.
        EXPECT_TRUE(server.waitFor([&] { return server.puts().size() == putsBefore + 1; }, std::chrono::seconds(20)))
            << "the chunk after the listing reached the server";

        for (DispatcherThread* thread : {&schedulerThread, &uploadThread, &worker0}) {
            if (thread->requestStop())
                thread->dispatcher().breakLoop();
            thread->join();
        }
        rowChunker.setConsumer(nullptr);
    }
}

TEST(UploadHandler, AnswersEnableAndMapsOnlyTheState)
{
    Testing::RecordingRouter router;
    CloudUpload::Handler handler(router, nullptr);
    for (uint32_t enable : {0u, 1u}) {
        router.deliver(CoproCloud::UPLOAD_ENABLE, {enable, 0});
        EXPECT_EQ(router.repliesOn(CoproCloud::UPLOAD_ENABLE).back(), (std::vector<uint32_t>{enable, 1}));
    }
    // One word is too short for this message, which takes two.
    EXPECT_EQ(router.deliver(CoproCloud::UPLOAD_ENABLE, {1}), STATUS_INVALID_PARAMETER);
    // State 7 goes out as 0 and state 2 unchanged, while the second value passes through in both
    // calls.
    handler.updateStatus(7, 3);
    handler.updateStatus(2, 5);
    // Each 64-bit value is sent as two words, low word first: 0x100000002 becomes 2, 1.
    handler.updateFileStatus(0x100000002ull, 3, 4);
    handler.updateReadyForUploading();
    EXPECT_EQ(router.sentOn(CoproCloud::UPLOAD_UPDATE_STATUS), (std::vector<std::vector<uint32_t>>{{0, 3}, {2, 5}}));
    EXPECT_EQ(router.sentOn(CoproCloud::UPLOAD_FILE_STATUS), (std::vector<std::vector<uint32_t>>{{2, 1, 3, 0, 4, 0}}));
    EXPECT_EQ(router.sentOn(CoproCloud::UPLOAD_READY), (std::vector<std::vector<uint32_t>>{{0}}));
}

} // namespace
