// The disk agent over a scripted backend (answers given by the test, in any
// order) and over the local backend (answers inside each request).
#include "disk_access/disk_agent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk_access/disc_handler.h"
#include "disk_access/disk_access_local.h"
#include "support/sandbox_run.h"
#include "util/testing/log_capture.h"

namespace {

using Lines = std::vector<std::string>;
// With this unit 12 * MiB is 12582912, exactly the agent's kChunkSize.
constexpr uint64_t MiB = 1 << 20;

// A backend whose requests are recorded and answered by the test.
class ScriptedBackend : public DiskAccess::Interface {
public:
    // One recorded chunk request, kept so that tests can check how a copy was split.
    struct Read {
        uint32_t id;
        uint64_t offset;
        uint32_t length;
    };
    // Records the request and returns the preset result without calling the observer. The test
    // plays the backend's answers itself by calling the agent's on... methods, which lets it
    // choose their order and delay.
    StatusT requestReadFileChunk(uint32_t id, uint64_t offset, uint32_t length, Observer*) override
    {
        reads.push_back({id, offset, length});
        return readResult;
    }
    StatusT requestFileList(bool, const char*, Observer*) override
    {
        ++lists;
        return listResult;
    }
    StatusT notifyUploaded(uint32_t) override { return STATUS_OK; }
    StatusT setCloudId(uint32_t, std::string_view) override { return STATUS_OK; }
    // Reaches the agent only through the registration made in its constructor, so a test using
    // this also covers that registration.
    void diskStatus(bool present)
    {
        for (StateObserver* observer : stateObservers())
            observer->onUpdateDiskStatus(present, true, true);
    }

    std::vector<Read> reads;
    int lists = 0;
    // Changing these between calls makes the next request be refused. A refused read is still
    // recorded in reads.
    StatusT readResult = STATUS_OK;
    StatusT listResult = STATUS_OK;
};

// Keeps each report as a word and the status number, such as "read 0" for a copy that succeeded.
// One vector holds both kinds, so tests can check their order and that none came twice.
class Reports : public DiskAccess::Agent::Observer {
public:
    StatusT doneListFiles(StatusT status) override
    {
        lines.push_back("list " + std::to_string(status));
        return STATUS_OK;
    }
    StatusT doneReadFile(StatusT status) override
    {
        lines.push_back("read " + std::to_string(status));
        return STATUS_OK;
    }
    Lines lines;
};

DiskAccess::FileInfo file(uint32_t id, const std::string& name, uint64_t size)
{
    DiskAccess::FileInfo info;
    info.uniqueFileId = id;
    info.name = name;
    info.size = size;
    info.type = 1;
    return info;
}

std::string contentOf(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The agent is declared last and so destroyed first. Its destructor still calls the backend to
// unregister, so the backend has to be declared before it.
class AgentTest : public testing::Test {
protected:
    void SetUp() override
    {
        mkdir(exportDir.c_str(), 0755);
        mkdir((exportDir + "/sub").c_str(), 0755);
        // Set here because the agent starts without an observer and would report nothing.
        agent.observer = &reports;
    }

    // Lists the files through the scripted backend in one final batch.
    void listed(const std::vector<DiskAccess::FileInfo>& files)
    {
        ASSERT_EQ(agent.listFiles(false, "/x"), STATUS_OK);
        agent.onListFilesAck(STATUS_OK);
        agent.onListFiles(files, true);
        // Drops the "list 0" this listing produced, so that a test sees only the reports of its
        // own steps.
        reports.lines.clear();
    }

    TestSupport::Sandbox scratch{"disk-agent"};
    const std::string exportDir = scratch.path("export");
    ScriptedBackend backend;
    Reports reports;
    DiskAccess::Agent agent{&backend, exportDir};
};

TEST_F(AgentTest, CopyIsRequestedInChunksAndWrittenInAnyOrder)
{
    listed({file(7, "big.MOV", 30 * MiB)});
    ASSERT_EQ(agent.readFile("big.MOV", "big.mov"), STATUS_OK);
    ASSERT_EQ(backend.reads.size(), 1u);
    // The first request went out in readFile. The first ack brings the second request, the next
    // one the third, and by then all 30 MiB are requested.
    agent.onReadFileChunkAck(STATUS_OK, 7);
    agent.onReadFileChunkAck(STATUS_OK, 7);
    agent.onReadFileChunkAck(STATUS_OK, 7); // everything is requested: nothing more
    ASSERT_EQ(backend.reads.size(), 3u);
    const uint64_t offsets[] = {0, 12 * MiB, 24 * MiB};
    // The lengths add up to 30 MiB, the last one being the remainder after two full chunks.
    const uint32_t lengths[] = {12 * MiB, 12 * MiB, 6 * MiB};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(backend.reads[i].offset, offsets[i]);
        EXPECT_EQ(backend.reads[i].length, lengths[i]);
    }
    std::vector<char> data(12 * MiB);
    // The last chunk arrives first, so the file is written beyond its end and the gap is filled
    // later. Each chunk gets its own letter, 'c', 'a' and 'b' in this order of arrival.
    for (int i : {2, 0, 1}) {
        std::fill(data.begin(), data.end(), static_cast<char>('a' + i));
        EXPECT_EQ(agent.onReadFileChunk(data.data(), 7, lengths[i], offsets[i]), STATUS_OK);
        // Chunk 1 is the last to arrive and completes the byte count. The report must come then,
        // not when the chunk at the end of the file is written.
        EXPECT_EQ(reports.lines.size(), i == 1 ? 1u : 0u);
    }
    EXPECT_EQ(reports.lines, (Lines{"read 0"}));
    const std::string copy = contentOf(exportDir + "/big.mov");
    ASSERT_EQ(copy.size(), 30 * MiB);
    // One byte from each chunk is enough to show that each landed at its own offset.
    EXPECT_EQ(copy[0], 'a');
    EXPECT_EQ(copy[12 * MiB], 'b');
    EXPECT_EQ(copy[30 * MiB - 1], 'c');
    struct stat st { };
    ASSERT_EQ(stat((exportDir + "/big.mov").c_str(), &st), 0);
    // The mask leaves the permission bits outside 0640. The process umask can only take bits away,
    // so the check holds whatever the umask is.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << "the copy is not world-readable or writable";
}

TEST_F(AgentTest, ExactlyOneChunkAndNewFilesWithoutListing)
{
    // The size is exactly one chunk, so the first request already covers the file. The ack must
    // not lead to another request of 0 bytes.
    DiskAccess::FileInfo notice = file(3, "NEW.MOV", 12 * MiB);
    // The announcement alone puts the file in the agent's table, so the copy below works without a
    // listing.
    agent.onNotifyNewFile(notice);
    ASSERT_EQ(agent.readFile("NEW.MOV", "new.mov"), STATUS_OK);
    agent.onReadFileChunkAck(STATUS_OK, 3);
    ASSERT_EQ(backend.reads.size(), 1u);
    EXPECT_EQ(backend.reads[0].length, 12 * MiB);
}

TEST_F(AgentTest, ListingInBatchesReportsOnceAndLaterRecordsWin)
{
    ASSERT_EQ(agent.listFiles(true, "/x"), STATUS_OK);
    // The refused second call must not disturb the first: its batches below are still accepted and
    // reported.
    EXPECT_EQ(agent.listFiles(true, "/x"), STATUS_NOT_AVAILABLE);
    agent.onListFilesAck(STATUS_OK);
    agent.onListFiles({file(1, "a", 1), file(2, "b", 2)}, false);
    // An empty batch that is not final neither ends the listing nor loses the records collected so
    // far.
    agent.onListFiles({}, false);
    // "a" comes a second time with id 9 and 5 bytes. The copy below asks for those values, not for
    // id 1 and 1 byte.
    agent.onListFiles({file(9, "a", 5)}, true);
    EXPECT_EQ(reports.lines, (Lines{"list 0"}));
    ASSERT_EQ(agent.readFile("a", "a"), STATUS_OK);
    EXPECT_EQ(backend.reads.back().id, 9u);
    EXPECT_EQ(backend.reads.back().length, 5u);
    Testing::LogCapture log;
    // The final batch closed the listing, so a further one belongs to no request and is refused.
    EXPECT_EQ(agent.onListFiles({}, true), STATUS_NOT_AVAILABLE);
    EXPECT_NE(log.take().find("Never requested."), std::string::npos);
}

TEST_F(AgentTest, RefusalsEndTheRequestInsteadOfBlocking)
{
    // A listing the backend refuses: the error comes back and the next
    // listing may start.
    backend.listResult = STATUS_NOT_READY;
    EXPECT_EQ(agent.listFiles(false, "/x"), STATUS_NOT_READY);
    backend.listResult = STATUS_OK;
    EXPECT_EQ(agent.listFiles(false, "/x"), STATUS_OK);
    // An ack with an error ends the listing without any batch. listed() on the next line could not
    // start its own listing otherwise.
    agent.onListFilesAck(STATUS_FAILED);
    EXPECT_EQ(reports.lines, (Lines{"list 52"}));
    listed({file(1, "a", 100), file(2, "b", 30 * MiB)});

    // A first read the backend refuses ends the copy with its status.
    backend.readResult = STATUS_NOT_READY;
    // The request itself was accepted, so readFile returns STATUS_OK. The backend's refusal comes
    // through doneReadFile, here as 115, before the call returns.
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_OK);
    EXPECT_EQ(reports.lines, (Lines{"read 115"}));
    // ... and so does a later one.
    backend.readResult = STATUS_OK;
    EXPECT_EQ(agent.readFile("b", "b"), STATUS_OK) << "the refused copy left no job behind";
    backend.readResult = STATUS_FAILED;
    // "b" is larger than two chunks. Its first request was accepted, and this ack makes the agent
    // ask for the second one, which is refused.
    agent.onReadFileChunkAck(STATUS_OK, 2);
    EXPECT_EQ(reports.lines, (Lines{"read 115", "read 52"}));
    backend.readResult = STATUS_OK;

    // NACK and failed data end a copy too.
    reports.lines.clear();
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_OK);
    agent.onReadFileChunkAck(STATUS_FAILED, 1);
    // "a" can be copied again only because the failed ack before removed its job.
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_OK);
    // Missing data is an error even with a length of 0, and it ends the copy with
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(agent.onReadFileChunk(nullptr, 1, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reports.lines, (Lines{"read 52", "read 22"}));
}

TEST_F(AgentTest, CopiesOfOneFileAreExclusiveOfDifferentFilesSideBySide)
{
    listed({file(1, "a", 100), file(2, "b", 100)});
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_OK);
    // Another destination does not help: the source file is what may be copied only once at a
    // time.
    EXPECT_EQ(agent.readFile("a", "a2"), STATUS_NOT_READY);
    EXPECT_EQ(agent.readFile("b", "b"), STATUS_OK);
    EXPECT_EQ(agent.readFile("c", "c"), STATUS_NOT_FOUND);
    // Only the two accepted copies reached the backend; the refused ones asked for nothing.
    EXPECT_EQ(backend.reads.size(), 2u);
}

TEST_F(AgentTest, DiskAbsentEndsEverythingOnceAndForgetsTheListing)
{
    listed({file(1, "a", 100), file(2, "b", 100)});
    agent.readFile("a", "a");
    agent.readFile("b", "b");
    agent.listFiles(false, "/x");
    // A status saying that the disk is present leaves running requests alone.
    backend.diskStatus(true);
    EXPECT_TRUE(reports.lines.empty());
    backend.diskStatus(false);
    // The listing is reported first. The two running copies end with one report between them, not
    // one each.
    EXPECT_EQ(reports.lines, (Lines{"list 16", "read 16"}));
    // The listing started above cleared the table, and the absent disk keeps it empty, so the name
    // is unknown until it is listed or announced again.
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_NOT_FOUND);

    // Without an observer the tables move and nothing is reported.
    agent.observer = nullptr;
    reports.lines.clear();
    agent.onNotifyNewFile(file(1, "a", 1));
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_OK);
    char byte = 'x';
    // The file is 1 byte long, so this single byte completes the copy. The job has to be removed
    // even though nobody is told.
    agent.onReadFileChunk(&byte, 1, 1, 0);
    EXPECT_TRUE(reports.lines.empty());
    EXPECT_EQ(agent.readFile("a", "a"), STATUS_OK) << "the copy ended unreported";
}

TEST_F(AgentTest, EmptyRecordingCopiesAsAnEmptyFile)
{
    // Longer than the recording, so the test notices if the destination is not emptied.
    std::ofstream(exportDir + "/empty.mov") << "old content";
    listed({file(4, "empty.MOV", 0)});
    EXPECT_EQ(agent.readFile("empty.MOV", "empty.mov"), STATUS_OK);
    EXPECT_EQ(reports.lines, (Lines{"read 0"}));
    // The copy is finished inside readFile, by opening the destination alone. A request for 0
    // bytes must never reach the backend.
    EXPECT_TRUE(backend.reads.empty());
    EXPECT_EQ(contentOf(exportDir + "/empty.mov"), "");
}

TEST_F(AgentTest, DestinationStaysInTheExportDirectory)
{
    listed({file(1, "a", 1)});
    // This link leads out in the middle of a path, the next one as the file itself. Both exist
    // before the copies are tried, and each must be refused.
    symlink("/tmp", (exportDir + "/out").c_str());
    symlink(scratch.path("victim").c_str(), (exportDir + "/link").c_str());
    std::ofstream(scratch.path("victim")) << "keep";
    struct Case {
        const char* label;
        const char* destination;
        StatusT status;
    };
    // Leaving the export directory and naming something that is not there are told apart: the
    // first gives STATUS_INVALID_PARAMETER, the second STATUS_NOT_FOUND, the number of ENOENT.
    const Case cases[] = {
        {"dot-dot", "../../etc/x", STATUS_INVALID_PARAMETER},
        {"absolute", "/etc/x", STATUS_INVALID_PARAMETER},
        {"down and out", "sub/../../x", STATUS_INVALID_PARAMETER},
        {"through a link out", "out/x", STATUS_INVALID_PARAMETER},
        {"a link as the file", "link", STATUS_INVALID_PARAMETER},
        {"missing directory", "none/x", STATUS_NOT_FOUND},
        {"empty", "", STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        StatusT status = STATUS_OK;
        Testing::captureLog([&] { status = agent.readFile("a", c.destination); });
        EXPECT_EQ(status, c.status) << c.label;
    }
    // The destination is opened before a job exists, so a refused one costs no read.
    EXPECT_TRUE(backend.reads.empty());
    // The open asks for truncation, so following the link would have emptied this file even
    // without any data being written.
    EXPECT_EQ(contentOf(scratch.path("victim")), "keep");
    // "sub/../../x" would have ended up here, directly in the scratch directory.
    EXPECT_NE(access(scratch.path("x").c_str(), F_OK), 0);
    EXPECT_EQ(agent.readFile("a", "sub/copy.mov"), STATUS_OK);
    // The file is there although no chunk has been delivered, because it is created when the copy
    // starts. This also shows that subdirectories are allowed.
    EXPECT_EQ(access((exportDir + "/sub/copy.mov").c_str(), F_OK), 0);
}

// The datagrams one connection's disk handler sent.
struct Answers {
    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive the handler that uses it.
    DiskAccess::DiscHandler::Sender sender()
    {
        return [this](const Service::CodedWriter& writer) {
            std::vector<uint8_t> buffer(256);
            // Goes in as the room available and comes back as the bytes written, to which the
            // buffer is then cut.
            size_t length = buffer.size();
            const StatusT status = Service::writeCodedDatagram(buffer.data(), length, writer);
            buffer.resize(length);
            datagrams.push_back(buffer);
            return status;
        };
    }
    std::vector<std::vector<uint8_t>> datagrams;
};

using Datagrams = std::vector<std::vector<uint8_t>>;

// Feeds one request datagram (after its interface byte) to a handler.
void request(DiskAccess::DiscHandler& handler, const std::vector<uint8_t>& body)
{
    // The stream reads from the vector without copying it, so body must live until receive
    // returns.
    google::protobuf::io::CodedInputStream in(body.data(), static_cast<int>(body.size()));
    EXPECT_EQ(handler.receive(in), STATUS_OK);
}

const std::vector<uint8_t> kListAll = {0xA2, 0x01, 0x00};
// readFile "a" -> "a"
const std::vector<uint8_t> kReadA = {0xAA, 0x01, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'a'};

TEST_F(AgentTest, EveryRequestIsAnsweredOnceAndABusyAgentKeepsItsRequester)
{
    // Both handlers are built while this is null and see the agent once it is assigned below. They
    // follow the variable, not the value it had at construction.
    DiskAccess::Agent* server = nullptr;
    Answers first, second;
    DiskAccess::DiscHandler a(server, first.sender());
    // Held by pointer so that the test can destroy this handler while its copy is still running.
    auto b = std::make_unique<DiskAccess::DiscHandler>(server, second.sender());
    request(a, kListAll);
    EXPECT_EQ(first.datagrams, (Datagrams{{0x0B, 0x08, 0x5F}})) << "no agent yet";

    // SetUp made Reports the observer. It is cleared so that the agent counts as free and a
    // handler can take the place.
    agent.observer = nullptr;
    server = &agent;
    request(a, kListAll);
    agent.onListFilesAck(STATUS_OK);
    agent.onListFiles({file(1, "a", 100)}, true);
    EXPECT_EQ(first.datagrams.back(), (std::vector<uint8_t>{0x0B})) << "listing done";

    // A copy runs for the first connection; the second is turned away from
    // both requests and the first still gets its own answer.
    request(a, kReadA);
    request(*b, kListAll);
    request(*b, kReadA);
    EXPECT_EQ(second.datagrams, (Datagrams{{0x0B, 0x08, 0x10}, {0x0B, 0x08, 0x10}}));
    // The refused requests of b must not have made b the observer, or the answer to the running
    // copy would go to the wrong connection.
    EXPECT_EQ(agent.observer, static_cast<DiskAccess::Agent::Observer*>(&a));
    std::vector<char> data(100, 'x');
    // These 100 bytes are the whole file, so the copy ends here and is reported to a.
    agent.onReadFileChunk(data.data(), 1, 100, 0);
    // The three are the answer without an agent, the end of the listing and the end of the copy.
    EXPECT_EQ(first.datagrams.size(), 3u);
    EXPECT_EQ(first.datagrams.back(), (std::vector<uint8_t>{0x0B})) << "copy done";

    // A refusal is answered at once, as a response of the request's kind.
    request(*b, {0xAA, 0x01, 0x06, 0x0A, 0x01, 'z', 0x12, 0x01, 'z'});
    EXPECT_EQ(second.datagrams.back(), (std::vector<uint8_t>{0x0B, 0x08, 0x02}));
    // The refused request gave the observer's place back. Otherwise the idle agent would look busy
    // to other connections.
    EXPECT_EQ(agent.observer, nullptr);

    // A handler that goes while its copy runs is never called afterwards.
    request(*b, kReadA);
    // No data has arrived for this copy, so it is still running when b is destroyed.
    const size_t answered = second.datagrams.size();
    b.reset();
    EXPECT_EQ(agent.observer, nullptr);
    // The agent finishes the job with no observer set. A pointer to b left behind would be called
    // here after its destruction.
    agent.onReadFileChunk(data.data(), 1, 100, 0);
    EXPECT_EQ(second.datagrams.size(), answered);
    server = nullptr;
}

// Counts how deep requests nest inside each other.
class NestingBackend : public DiskAccess::Local {
public:
    using Local::Local;
    StatusT requestReadFileChunk(uint32_t id, uint64_t offset, uint32_t length, Observer* observer) override
    {
        // The local backend acks and delivers inside the call below, so anything the agent
        // requests in response would run while depth is still raised and would push it to 2 or
        // more.
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        ++requests;
        const StatusT status = Local::requestReadFileChunk(id, offset, length, observer);
        --depth;
        return status;
    }
    int depth = 0;
    int maxDepth = 0;
    int requests = 0;
};

TEST(AgentOnLocalDisk, LargeCopyDoesNotNestOneLevelPerChunk)
{
    TestSupport::Sandbox scratch{"disk-agent-local"};
    const std::string clips = scratch.path("clips");
    const std::string exportDir = scratch.path("export");
    mkdir(clips.c_str(), 0755);
    mkdir(exportDir.c_str(), 0755);
    // The size is 25165827 bytes: two full chunks and a last one of 3 bytes.
    std::string content(2 * DiskAccess::Agent::kChunkSize + 3, '\0');
    // Marks a byte every 4093, a step that does not divide the chunk size, so the chunks differ in
    // content and one written at the wrong offset is noticed.
    for (size_t i = 0; i < content.size(); i += 4093)
        content[i] = static_cast<char>(i / 4093);
    std::ofstream(clips + "/A001.MOV") << content;
    std::ofstream(clips + "/EMPTY.MOV");

    NestingBackend backend(clips);
    DiskAccess::Agent agent(&backend, exportDir);
    Reports reports;
    agent.observer = &reports;
    ASSERT_EQ(agent.listFiles(false, clips.c_str()), STATUS_OK);
    // The backend answered inside the request, so the report is already there when listFiles
    // returns.
    EXPECT_EQ(reports.lines, (Lines{"list 0"}));
    ASSERT_EQ(agent.readFile("A001.MOV", "copy.mov"), STATUS_OK);
    ASSERT_EQ(agent.readFile("EMPTY.MOV", "empty.mov"), STATUS_OK);
    // Both copies were complete when their readFile calls returned.
    EXPECT_EQ(reports.lines, (Lines{"list 0", "read 0", "read 0"}));
    // All three requests belong to A001.MOV; the empty file needs none.
    EXPECT_EQ(backend.requests, 3);
    // A depth of 1 shows that each ack only queued the next chunk, and that it was requested after
    // the previous call had returned.
    EXPECT_EQ(backend.maxDepth, 1);
    // Compared as a bool, because EXPECT_EQ would print both 25 MB strings on a mismatch.
    EXPECT_TRUE(contentOf(exportDir + "/copy.mov") == content);
    EXPECT_EQ(contentOf(exportDir + "/empty.mov"), "");
}

} // namespace
