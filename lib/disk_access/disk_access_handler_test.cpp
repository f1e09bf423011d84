// The co-processor disk handler against the co-processor simulator over a
// real mailbox socket: the messages it sends, and what the simulator's
// answers, batches, chunks and notices make of its observers.
#include "disk_access/disk_access_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "copro/simulator.h"
#include "disk_access/disk_agent.h"
#include "event/event.h"
#include "event/dispatcher_thread.h"
#include "message_router/ipi_driver.h"
#include "testing/recording_observer.h"
#include "util/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;
using DiskAccess::disk_file_record;
using DiskAccess::msg_disk_list_files;
using DiskAccess::msg_disk_notify_newfile;
using Lines = std::vector<std::string>;
using Testing::occurrences;

// Requests this process made so far: the ids continue across tests.
uint32_t gRequestsMade = 0;

// The record is zeroed first, so a short name ends in NUL bytes, while one that fills the field
// has no terminator. Longer names are cut to the field.
disk_file_record record(uint32_t id, const std::string& name, uint64_t size, int32_t time = 0)
{
    disk_file_record r{};
    r.uniqueFileId = id;
    r.size = size;
    memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    r.type = 1;
    r.time = time;
    return r;
}

// Puts a real handler on one end of a mailbox socket and the simulator on the other. The helpers
// send one request or buffer, check the outgoing words and return the id or key that the test uses
// to follow up. Messages are counted in mSent, so a test that makes the handler send something
// must take it into account before it looks for the next one.
class DiskHandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/disk-handler-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDirectory = pattern;
        const std::string path = mDirectory + "/copro_comms_app3";
        // The simulator comes first because the interface connects to its socket path, and the
        // thread before the interface, which is given its dispatcher.
        sim = std::make_unique<Copro::Simulator>(path);
        ASSERT_TRUE(sim->valid());
        mThread = std::make_unique<DispatcherThread>("main");
        mInterface = std::make_unique<IpiInterface>(path.c_str(), &mThread->dispatcher());
        ASSERT_GE(mInterface->fd(), 0);
        router.setInterface(mInterface.get());
        ASSERT_TRUE(sim->waitForConnections(1));
        mInterface->drain();
        mInterface->start();
        handler = std::make_unique<DiskAccess::Handler>(router, nullptr);
        handler->addStateObserver(&state);
    }

    // The interface and its thread go before the handler, whose callbacks run on that thread. The
    // socket file is unlinked last but one, as rmdir removes only an empty directory.
    void TearDown() override
    {
        mInterface.reset();
        mThread.reset();
        handler.reset();
        sim.reset();
        unlink((mDirectory + "/copro_comms_app3").c_str());
        rmdir(mDirectory.c_str());
    }

    // The message the handler sent last, once it has arrived.
    Copro::SentMessage sentMessage(size_t count)
    {
        // count is one-based: the third message is at index 2. If it never arrived, at() throws
        // instead of reading past the end.
        EXPECT_TRUE(sim->waitForSent(count));
        return sim->sent().at(count - 1);
    }

    // Makes a listing request and returns its transaction id, which is word 0 of the message. The
    // path given here appears in none of the checked words.
    uint32_t requestList(bool exclude = false)
    {
        EXPECT_EQ(handler->requestFileList(exclude, "/ignored", &observer), STATUS_OK);
        ++gRequestsMade;
        const Copro::SentMessage sent = sentMessage(++mSent);
        EXPECT_EQ(sent.id, 144);
        EXPECT_EQ(sent.words[1], exclude ? 1u : 0u);
        return sent.words[0];
    }

    // Returns the transaction id after checking that file, offset and length arrived whole; the
    // offset is put together again from word 2 (low) and word 3 (high).
    uint32_t requestRead(uint32_t file, uint64_t offset, uint32_t length)
    {
        EXPECT_EQ(handler->requestReadFileChunk(file, offset, length, &observer), STATUS_OK);
        ++gRequestsMade;
        const Copro::SentMessage sent = sentMessage(++mSent);
        EXPECT_EQ(sent.id, 147);
        EXPECT_EQ(sent.words[1], file);
        EXPECT_EQ((uint64_t(sent.words[3]) << 32) | sent.words[2], offset);
        EXPECT_EQ(sent.words[4], length);
        return sent.words[0];
    }

    // A count of 0 stands for the number of records; another value is sent as it is, so a batch
    // can claim more than it holds. The result is the buffer's key, for bufferStatusWord.
    uint32_t sendBatch(uint32_t transId, std::vector<disk_file_record> records, uint16_t more, uint16_t count = 0)
    {
        msg_disk_list_files batch{};
        batch.transId = transId;
        batch.count = count ? count : static_cast<uint16_t>(records.size());
        batch.more = more;
        // Neither 0 nor 1, the two values the handler writes, so a 7 read back later shows that
        // the buffer was not written.
        batch.status = 7;
        for (size_t i = 0; i < records.size() && i < 7; ++i)
            batch.records[i] = records[i];
        return sim->sendBuffer(145, {}, &batch, sizeof batch);
    }

    uint32_t bufferStatusWord(uint32_t key, uint64_t offset)
    {
        // Waiting for the buffer's return matters: before that the handler may not have written
        // its status yet.
        EXPECT_TRUE(sim->waitForReturn(key));
        const std::vector<uint8_t> bytes = sim->readBuffer(key, offset, 4);
        uint32_t word = 0;
        memcpy(&word, bytes.data(), 4);
        return word;
    }

    std::string mDirectory;
    std::unique_ptr<Copro::Simulator> sim;
    Router router;
    std::unique_ptr<DispatcherThread> mThread;
    std::unique_ptr<IpiInterface> mInterface;
    std::unique_ptr<DiskAccess::Handler> handler;
    // Gets the answers to requests, while state gets the notices, so a test can show that one of
    // them heard nothing.
    Testing::RecordingDiskObserver observer;
    Testing::RecordingDiskObserver state;
    // Messages this fixture's handler is expected to have sent, replies included. It is raised
    // before each lookup, which makes it the one-based number of the newest message.
    size_t mSent = 0;
};

// Lists and reads draw from one counter that outlives the fixture, so the expected start depends
// on what ran before: after four earlier requests the ids here are 1004, 1005 and 1006.
TEST_F(DiskHandlerTest, TransactionIdsCountFrom1000AcrossListAndRead)
{
    const uint32_t first = 1000 + gRequestsMade;
    EXPECT_EQ(requestList(true), first);
    EXPECT_EQ(requestRead(5, 0, 16), first + 1);
    EXPECT_EQ(requestList(), first + 2);
}

TEST_F(DiskHandlerTest, ListingInBatchesEndsWithTheFinalOne)
{
    const uint32_t id = requestList();
    // The third word is the status, and 0 accepts the listing. 0x80 is the flag the handler's own
    // replies carry too.
    sim->send(144, {id, 0, 0}, 0x80);
    std::string longName(110, 'n');
    const uint32_t k1 = sendBatch(id, {record(1, "A001.MOV", 4096, 0), record(2, longName, 8)}, 1);
    // A batch without records in mid-listing must still be reported, and must not end the listing.
    const uint32_t k2 = sendBatch(id, {}, 1);
    // A count past the seven slots reads the seven only.
    std::vector<disk_file_record> seven;
    for (uint32_t i = 0; i < 7; ++i)
        seven.push_back(record(10 + i, "C" + std::to_string(i), i, 86400));
    // The four words are written out in order with hyphens between groups: 0x89abcdef becomes
    // "89ab-cdef", the untouched third word "0000-0000", and the fourth closes the text.
    seven[0].cloudId[0] = 0x01234567;
    seven[0].cloudId[1] = 0x89abcdef;
    seven[0].cloudId[3] = 0xffffffff;
    const uint32_t k3 = sendBatch(id, seven, 0, 9);
    ASSERT_TRUE(observer.waitFor(4));
    EXPECT_EQ(observer.lines(), (Lines{"listAck(0)", "list(2, more)", "list(0, more)", "list(7, final)"}));
    // Two files from the first batch, none from the second and seven from the third, although that
    // one claimed nine.
    ASSERT_EQ(observer.files.size(), 9u);
    EXPECT_EQ(observer.files[0].name, "A001.MOV");
    EXPECT_EQ(observer.files[0].size, 4096u);
    EXPECT_EQ(observer.files[0].type, 1);
    EXPECT_EQ(observer.files[0].time, "1970-01-01T00:00:00Z");
    EXPECT_EQ(observer.files[0].cloudId, "");
    EXPECT_EQ(observer.files[1].name, longName);
    EXPECT_EQ(observer.files[2].cloudId, "01234567-89ab-cdef-0000-0000ffffffff");
    EXPECT_EQ(observer.files[2].time, "1970-01-02T00:00:00Z");
    for (uint32_t key : {k1, k2, k3})
        EXPECT_EQ(bufferStatusWord(key, 1016), 0u) << "delivered batches are written back with status 0";

    // A fourth batch of the finished listing is dropped and not written back.
    Testing::LogCapture log;
    // The final batch removed the pending entry, so this one finds no observer. Its status is
    // still the 7 that sendBatch put there.
    const uint32_t k4 = sendBatch(id, {record(3, "late", 1)}, 0);
    EXPECT_EQ(bufferStatusWord(k4, 1016), 7u);
    EXPECT_NE(log.take().find("Never requested. Dropped."), std::string::npos);
    EXPECT_EQ(observer.lines().size(), 4u);
}

// Any non-zero status refuses the listing. The observer gets STATUS_FAILED, printed as 52, not the
// co-processor's own 5, and a batch that follows under the same id is dropped.
TEST_F(DiskHandlerTest, RefusedListingIsForgotten)
{
    const uint32_t id = requestList();
    sim->send(144, {id, 0, 5}, 0x80);
    ASSERT_TRUE(observer.waitFor(1));
    Testing::LogCapture log;
    const uint32_t key = sendBatch(id, {record(1, "a", 1)}, 0);
    EXPECT_EQ(bufferStatusWord(key, 1016), 7u);
    EXPECT_NE(log.take().find("Never requested. Dropped."), std::string::npos);
    EXPECT_EQ(observer.lines(), (Lines{"listAck(52)"}));
}

// Runs the same exchange, request, good answer, then data buffer, over cases that differ in
// offset, length, result and buffer size. The observer must get either the full requested length
// or a null chunk, never a part.
TEST_F(DiskHandlerTest, ChunkDataReachesTheObserverBoundedByItsBuffer)
{
    struct Case {
        const char* label;
        uint64_t offset;
        uint32_t length;
        uint32_t resultA;
        uint64_t bufferSize; // 0: exactly the requested length
        Lines lines;
        const char* log;
    };
    // The second offset, 5368709123, does not fit in 32 bits and so needs both offset words. In
    // the fourth case 4096 bytes are less than the 8192 requested, so nothing is mapped. The last
    // case needs a bufferSize of 1, because 0 would copy the requested length and make an empty
    // buffer.
    const Case cases[] = {
        {"honest 1 MiB at 16 MiB", 16u << 20, 1u << 20, 1, 0, {"ack(0, 9)", "chunk(9, 1048576, 16777216)"}, ""},
        {"beyond 4 GiB", (5ull << 30) + 3, 100, 1, 0, {"ack(0, 9)", "chunk(9, 100, 5368709123)"}, ""},
        {"failed read",
         0,
         4096,
         0,
         0,
         {"ack(0, 9)", "nochunk(9, 0, 0)"},
         "Disk read operation failed - inform observer"},
        {"buffer smaller than the request",
         0,
         8192,
         1,
         4096,
         {"ack(0, 9)", "nochunk(9, 0, 0)"},
         "Invalid map - inform observer"},
        {"request of length 0", 0, 0, 1, 1, {"ack(0, 9)", "nochunk(9, 0, 0)"}, "Invalid map - inform observer"},
    };
    // The log level is global to the process, so it is saved here and put back after the loop for
    // the tests that follow.
    const int verbosity = Syslog::verbosity;
    setLogLevel(6); // the failed read is told at info priority
    for (const Case& c : cases) {
        // A fresh observer for each case keeps lines and chunks of earlier cases out of the
        // comparison.
        Testing::RecordingDiskObserver local;
        EXPECT_EQ(handler->requestReadFileChunk(9, c.offset, c.length, &local), STATUS_OK);
        ++gRequestsMade;
        const uint32_t id = sentMessage(++mSent).words[0];
        sim->send(147, {id, 9, uint32_t(c.offset), uint32_t(c.offset >> 32), c.length, 0}, 0x80);
        std::vector<uint8_t> data(c.bufferSize ? c.bufferSize : c.length);
        // The pattern wraps at 256: byte 37 holds 3, since 259 - 256 = 3. A chunk that is shifted
        // by a few bytes would not compare equal.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        Copro::BufferPlacement placement;
        placement.placeWords = false;
        Testing::LogCapture log;
        // Word 4 is the transaction id and word 5 the file. The second result stays 0 in these
        // cases, so resultA alone decides between data and failure.
        ASSERT_NE(sim->sendBuffer(148, {c.resultA, 0, 0, 0, id, 9, 0}, data.data(), data.size(), placement), 0u)
            << c.label;
        ASSERT_TRUE(local.waitFor(2)) << c.label;
        EXPECT_EQ(local.lines(), c.lines) << c.label;
        // A match at position 0 only: "nochunk" contains the word as well but does not begin with
        // it.
        if (c.lines[1].rfind("chunk", 0) == 0) {
            ASSERT_EQ(local.chunks.size(), 1u);
            EXPECT_EQ(local.chunks[0], data) << c.label;
        }
        EXPECT_NE(log.take().find(c.log), std::string::npos) << c.label;
    }
    setLogLevel(verbosity);
}

// The last word of the answer, 3, is its status and refuses the read. That removes the pending
// entry, so a data message that arrives afterwards with the same id finds nobody to deliver to.
TEST_F(DiskHandlerTest, NackEndsTheReadAndLaterDataIsDropped)
{
    const uint32_t id = requestRead(4, 1024, 512);
    Testing::LogCapture log;
    sim->send(147, {id, 4, 1024, 0, 512, 3}, 0x80);
    ASSERT_TRUE(observer.waitFor(1));
    uint8_t data[512] = {};
    Copro::BufferPlacement placement;
    placement.placeWords = false;
    const uint32_t key = sim->sendBuffer(148, {1, 0, 0, 0, id, 4, 0}, data, sizeof data, placement);
    // The buffer comes back even when its message is dropped, and by then the handler has logged
    // the drop, so the log can be taken.
    ASSERT_TRUE(sim->waitForReturn(key));
    const std::string text = log.take();
    EXPECT_NE(
        text.find("ReqReadFileChunk NACK! transId: " + std::to_string(id) + ", uFileId: 4, offset: 1024, length: 512"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Never requested. Dropped."), std::string::npos);
    EXPECT_EQ(observer.lines(), (Lines{"ack(52, 4)"}));
}

TEST_F(DiskHandlerTest, DiskAbsentForgetsPendingRequestsAndIsAnswered)
{
    const uint32_t list = requestList();
    const uint32_t read = requestRead(2, 0, 64);
    // Disk absent, while read and write are still marked available: the flags are passed on as
    // they come, which gives "disk(011)". The 9 is a status that the reply must replace with 0.
    sim->send(149, {0, 1, 1, 9});
    ASSERT_TRUE(state.waitFor(1));
    EXPECT_EQ(state.lines(), (Lines{"disk(011)"}));
    // The reply is a message from the handler as well, so it takes a number in mSent.
    const Copro::SentMessage reply = sentMessage(++mSent);
    EXPECT_EQ(reply.id, 149);
    EXPECT_EQ(reply.flags, 0x80);
    EXPECT_EQ((std::vector<uint32_t>(reply.words.begin(), reply.words.begin() + 4)),
              (std::vector<uint32_t>{0, 1, 1, 0}));
    Testing::LogCapture log;
    const uint32_t key = sendBatch(list, {record(1, "a", 1)}, 0);
    uint8_t data[64] = {};
    Copro::BufferPlacement placement;
    placement.placeWords = false;
    const uint32_t chunk = sim->sendBuffer(148, {1, 0, 0, 0, read, 2, 0}, data, sizeof data, placement);
    ASSERT_TRUE(sim->waitForReturn(key));
    ASSERT_TRUE(sim->waitForReturn(chunk));
    // One drop for the batch and one for the chunk: both tables were emptied. The observer of the
    // two requests is told nothing, neither about the loss nor about the late data.
    EXPECT_EQ(occurrences(log.take(), "Never requested. Dropped."), 2u);
    EXPECT_TRUE(observer.lines().empty());
}

TEST_F(DiskHandlerTest, NewFileNoticeGoesToStateObservers)
{
    msg_disk_notify_newfile notice{};
    notice.record = record(77, "NEW.MOV", 1234, 1657798653);
    // A start value that the handler never writes: 0 afterwards means an observer was told, 1 that
    // there was none.
    notice.status = 9;
    const uint32_t told = sim->sendBuffer(146, {}, &notice, sizeof notice);
    ASSERT_TRUE(state.waitFor(1));
    EXPECT_EQ(state.lines(), (Lines{"newFile(NEW.MOV)"}));
    EXPECT_EQ(state.files.at(0).uniqueFileId, 77u);
    EXPECT_EQ(state.files.at(0).time, "2022-07-14T11:37:33Z");
    EXPECT_EQ(bufferStatusWord(told, 144), 0u);

    // state was the only state observer, so the second notice meets an empty list.
    handler->removeStateObserver(&state);
    const uint32_t untold = sim->sendBuffer(146, {}, &notice, sizeof notice);
    EXPECT_EQ(bufferStatusWord(untold, 144), 1u);
}

TEST_F(DiskHandlerTest, UploadedMarkAndCloudIdMessages)
{
    EXPECT_EQ(handler->notifyUploaded(12), STATUS_OK);
    const Copro::SentMessage uploaded = sentMessage(++mSent);
    EXPECT_EQ(uploaded.id, 150);
    EXPECT_EQ((std::vector<uint32_t>(uploaded.words.begin(), uploaded.words.begin() + 3)),
              (std::vector<uint32_t>{12, 1, 0}));

    EXPECT_EQ(handler->setCloudId(12, "01234567-89ab-cdef-0000-0000ffffffff"), STATUS_OK);
    const Copro::SentMessage cloudId = sentMessage(++mSent);
    EXPECT_EQ(cloudId.id, 151);
    // File id, the four id words, the hyphen positions and a zero. The positions are packed one to
    // a byte, lowest first: 0x08, 0x0D, 0x12 and 0x17 are 8, 13, 18 and 23, where the hyphens
    // stand in the text above.
    EXPECT_EQ((std::vector<uint32_t>(cloudId.words.begin(), cloudId.words.end())),
              (std::vector<uint32_t>{12, 0x01234567, 0x89abcdef, 0, 0xffffffff, 0x17120D08, 0}));

    Testing::LogCapture log;
    // Upper-case digits are refused, and so is the next text, which has 31 digits where four words
    // need 32.
    EXPECT_EQ(handler->setCloudId(12, "01234567-89AB-CDEF-0000-0000FFFFFFFF"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handler->setCloudId(12, "0123456789abcdef00000000fffffff"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(occurrences(log.take(), "Invalid cloud-id. Will be dropped. "), 2u);
    // Nothing more went out: a marker is the next message.
    EXPECT_EQ(handler->notifyUploaded(13), STATUS_OK);
    EXPECT_EQ(sentMessage(++mSent).words[0], 13u);
}

// Runs work on a dispatcher's thread, where the disk agent lives.
class RunOnLoop : public Event {
public:
    RunOnLoop(Dispatcher* dispatcher, std::function<void()> work)
        : Event(dispatcher),
          mWork(std::move(work))
    { }
    // Runs on the dispatcher's thread some time after activate(), so the event and whatever its
    // work captures by reference must live until the test has seen the result.
    void onEvent() override { mWork(); }

private:
    std::function<void()> mWork;
};

// Collects the agent's final reports as text. They come in on the loop's thread while the test
// waits on its own, hence the mutex and the condition variable.
class WaitingReports : public DiskAccess::Agent::Observer {
public:
    StatusT doneListFiles(StatusT status) override { return add("list " + std::to_string(status)); }
    StatusT doneReadFile(StatusT status) override { return add("read " + std::to_string(status)); }
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked before the first wait, so a report that came early is not
        // missed. After 60 seconds without enough lines the result is false.
        return mChanged.wait_for(lock, 60s, [&] { return lines.size() >= count; });
    }
    Lines lines;

private:
    StatusT add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        lines.push_back(line);
        mChanged.notify_all();
        return STATUS_OK;
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
};

// The disk agent copies a clip that the simulator serves as the firmware
// would: every request answered, then its data in a buffer of its own.
TEST_F(DiskHandlerTest, AgentCopiesAClipServedByTheCoprocessor)
{
    // One full chunk and 1000 bytes more, so the copy takes two reads and the second is short.
    std::string clip(DiskAccess::Agent::kChunkSize + 1000, '\0');
    for (size_t i = 0; i < clip.size(); i += 997)
        clip[i] = static_cast<char>(i / 997);
    std::atomic<unsigned> reads{0};
    // The callback holds references to locals of this test, which is why it is replaced by an
    // empty one before they go out of scope.
    sim->setHandler([&](Copro::Simulator& s, const Copro::SentMessage& m) {
        if (m.id == 144) {
            s.send(144, {m.words[0], m.words[1], 0}, 0x80);
            msg_disk_list_files batch{};
            batch.transId = m.words[0];
            batch.count = 1;
            // The listing gives the name, the id 31 and the true size of the clip; the later copy
            // is asked for by name alone.
            batch.records[0] = record(31, "A001.MOV", clip.size());
            s.sendBuffer(145, {}, &batch, sizeof batch);
        } else if (m.id == 147) {
            ++reads;
            s.send(147, {m.words[0], m.words[1], m.words[2], m.words[3], m.words[4], 0}, 0x80);
            const uint64_t offset = (uint64_t(m.words[3]) << 32) | m.words[2];
            Copro::BufferPlacement placement;
            placement.placeWords = false;
            s.sendBuffer(148, {1, 0, 0, 0, m.words[0], m.words[1], 0}, clip.data() + offset, m.words[4], placement);
        }
    });
    const std::string exportDir = mDirectory + "/export";
    mkdir(exportDir.c_str(), 0755);
    auto agent = std::make_unique<DiskAccess::Agent>(handler.get(), exportDir);
    WaitingReports reports;
    agent->observer = &reports;
    RunOnLoop list(&mThread->dispatcher(), [&] { agent->listFiles(false, ""); });
    list.activate();
    // The copy starts only after the listing has been reported as finished.
    ASSERT_TRUE(reports.waitFor(1));
    RunOnLoop copy(&mThread->dispatcher(), [&] { agent->readFile("A001.MOV", "A001.MOV"); });
    copy.activate();
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(reports.lines, (Lines{"list 0", "read 0"}));
    EXPECT_EQ(reads.load(), 2u);
    std::ifstream in(exportDir + "/A001.MOV");
    std::stringstream copied;
    copied << in.rdbuf();
    EXPECT_TRUE(copied.str() == clip) << "copy of " << copied.str().size() << " bytes";
    // The agent goes on the loop's thread, before the handler it observes.
    std::atomic<bool> dropped{false};
    // Destroying the agent on its own loop keeps it from going away while a callback for it is
    // running there.
    RunOnLoop drop(&mThread->dispatcher(), [&] {
        agent.reset();
        dropped = true;
    });
    drop.activate();
    // Polls in steps of 10 ms, for about 5 seconds at most, since the event gives no signal when
    // it has run.
    for (int i = 0; i < 500 && !dropped; ++i)
        usleep(10000);
    ASSERT_TRUE(dropped);
    sim->setHandler({});
    // The export directory lies inside the fixture's, so it has to be gone before TearDown can
    // remove that one.
    unlink((exportDir + "/A001.MOV").c_str());
    rmdir(exportDir.c_str());
}

} // namespace
