// The client of a peer's control socket against a real listening socket, in
// a private /run so that the run directory is this test's own.
#include "zentrel/socket_client_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/fd_passing.h"
#include "event/dispatcher_thread.h"
#include "service_common/private_run_dir_test_util.h"
#include "service_common/runtime_dir.h"
#include "util/log.h"
#include "util/testing/log_capture.h"
#include "zentrel/shared_socket_client_manager.h"
#include "zentrel/testing/peer_socket.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using ZentrelTesting::eventually;
using ZentrelTesting::Peer;

bool gPrivateRun = false;

// gtest runs a global environment's SetUp before the first test, so the flag is settled by the
// time a fixture reads it.
class PrivateRunEnvironment : public ::testing::Environment {
    void SetUp() override
    {
        gPrivateRun = enterPrivateRunDir();
        setLogLevel(6);
    }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateRunEnvironment);

// The bytes are copied into the writer, so a temporary list may be passed. It reports STATUS_OK
// even when WriteRaw ran out of room, which leaves noticing an overflow to the code that sends.
SocketClientManager::Writer bytesWriter(const Bytes& bytes)
{
    return [bytes](google::protobuf::io::CodedOutputStream& out) {
        out.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
        return STATUS_OK;
    };
}

// What a registered handler saw, shared with the test thread.
struct Seen {
    std::mutex mutex;
    std::vector<Bytes> bodies;
    std::vector<int> keptFds;

    // The handler keeps a pointer to this object, so the object must outlive its registration.
    SocketClientManager::Handler handler(bool keepFds)
    {
        return [this, keepFds](google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds) {
            Bytes body;
            uint8_t byte;
            // Reads up to the end of the datagram. The interface id is already consumed by then:
            // {13, 0x1A, 0x00} arrives here as {0x1A, 0x00}.
            while (in.ReadRaw(&byte, 1))
                body.push_back(byte);
            std::lock_guard<std::mutex> lock(mutex);
            bodies.push_back(body);
            // Releasing takes the numbers out of the Fd objects, so they stay open after the
            // handler returns and the test has to close them.
            if (keepFds)
                for (Fd& fd : fds)
                    keptFds.push_back(fd.release());
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bodies.size();
    }
};

class SocketClientManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so no socket is ever made in the
        // machine's real /run.
        if (!gPrivateRun)
            GTEST_SKIP() << "no private /run on this machine";
    }
    // A fixture member outlives the locals of a test body, so the dispatcher still runs while a
    // client is destroyed.
    DispatcherThread mThread{"clientTest"};
};

TEST_F(SocketClientManagerTest, ConnectsOnceThePeerAppearsAndDispatchesByInterface)
{
    SocketClientManager client("peerA", &mThread.dispatcher());
    // No socket file exists yet, so the constructor's own attempt has failed and nothing can be
    // sent.
    EXPECT_EQ(client.send(bytesWriter({13, 0})), STATUS_INVALID_OPERATION);

    Peer peer("peerA");
    ASSERT_TRUE(peer.accept()) << "the clock reconnects within a second";
    ASSERT_TRUE(eventually([&] { return client.connected(); }));
    EXPECT_EQ(client.send(bytesWriter({13, 0xC2, 0x01, 0x00})), STATUS_OK);
    EXPECT_EQ(peer.receive(), (Bytes{13, 0xC2, 0x01, 0x00}));

    Seen first, second;
    client.registerInterface(13, first.handler(true));
    client.registerInterface(13, second.handler(true)); // the first stays
    client.registerInterface(14, {}); // ignored
    Fd memfd(memfd_create("payload", MFD_CLOEXEC));
    peer.send({13, 0x1A, 0x00}, {memfd.get()});
    // The handler fills bodies and keptFds under one lock, so once count() is 1 both are complete
    // and can be read below without locking.
    ASSERT_TRUE(eventually([&] { return first.count() == 1; }));
    EXPECT_EQ(first.bodies[0], (Bytes{0x1A, 0x00}));
    ASSERT_EQ(first.keptFds.size(), 1u);
    struct stat mine, theirs;
    ASSERT_EQ(fstat(memfd.get(), &mine), 0);
    ASSERT_EQ(fstat(first.keptFds[0], &theirs), 0);
    // The received number may differ, but an equal inode shows that it refers to the same memfd.
    EXPECT_EQ(mine.st_ino, theirs.st_ino);
    close(first.keptFds[0]);
    EXPECT_EQ(second.count(), 0u);

    // After removal, and for an interface without a handler, the datagram is
    // dropped and the descriptors that came with it are closed.
    client.unregisterInterface(13);
    const std::string log = Testing::captureLog([&] {
        Fd pipeEnds[2];
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        pipeEnds[0] = Fd(ends[0]);
        pipeEnds[1] = Fd(ends[1]);
        peer.send({13, 0x1A, 0x00}, {ends[1]});
        // The test's own write end has to go too: the pipe reports end of file only when no copy
        // of that end is open anywhere.
        pipeEnds[1].reset();
        // The read end sees end of file once the client closed its copy.
        pollfd poll{ends[0], POLLIN, 0};
        ASSERT_EQ(::poll(&poll, 1, 5000), 1);
        char byte;
        EXPECT_EQ(read(ends[0], &byte, 1), 0);
    });
    EXPECT_NE(log.find("No messages handler for interface: ORVIKRTMP_INTERFACE"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to handle response for iface 13: 52"), std::string::npos) << log;
    EXPECT_EQ(first.count(), 1u);
}

TEST_F(SocketClientManagerTest, ReconnectsWithinASecondAfterThePeerReturns)
{
    SocketClientManager client("peerB", &mThread.dispatcher());
    {
        Peer peer("peerB");
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(eventually([&] { return client.connected(); }));
        // This closes the accepted connection only; the listening socket goes at the end of the
        // block.
        peer.hangUp();
        ASSERT_TRUE(eventually([&] { return !client.connected(); }));
        EXPECT_EQ(client.send(bytesWriter({13, 0})), STATUS_INVALID_OPERATION);
    }
    Peer again("peerB");
    // Three seconds leave room for more than one tick of the reconnect clock.
    ASSERT_TRUE(again.accept(3000));
    ASSERT_TRUE(eventually([&] { return client.connected(); }));
    EXPECT_EQ(client.send(bytesWriter({13, 1})), STATUS_OK);
    EXPECT_EQ(again.receive(), (Bytes{13, 1}));
}

// A receive handler that answers runs on the client's thread while a frame's
// send, holding the send lock, finds the peer gone. The failed send must not
// wait for the handler, which waits for the lock to send its answer: a hang
// here froze the video pipeline whenever nubrix went away mid-stream. Exits
// 0 when every send and the answer came back.
void hangUpWhileAHandlerAnswers(Dispatcher& dispatcher)
{
    alarm(10); // a hang ends the process with SIGALRM
    Peer peer("peerG");
    SocketClientManager client("peerG", &dispatcher);
    // The exit code tells the step that failed: 2 no connection, 3 the handler never started, 4
    // the sends or the answer did not come back. _exit runs no destructors, so a stuck client
    // thread cannot hold up the end of the process.
    if (!peer.accept() || !eventually([&] { return client.connected(); }))
        _exit(2);
    std::atomic<bool> handling{false};
    std::atomic<bool> answered{false};
    client.registerInterface(12, [&](google::protobuf::io::CodedInputStream&, std::vector<Fd>&) {
        handling = true;
        std::this_thread::sleep_for(300ms); // the peer goes meanwhile
        (void)client.send(bytesWriter({12, 1}));
        answered = true;
    });
    peer.send({12, 0});
    // The hang-up must fall into the handler's sleep, so that its answer is sent after the peer
    // has gone.
    if (!eventually([&] { return handling.load(); }))
        _exit(3);
    peer.hangUp();
    // Frames keep coming: the first sends after the hang-up fail.
    StatusT status = STATUS_OK;
    Fd frame(memfd_create("frame", MFD_CLOEXEC));
    // A send that meets the closed peer returns the errno of its write, which does not end the
    // loop; the STATUS_INVALID_OPERATION of a later one does. A hundred sends 1 ms apart normally
    // fit into the handler's 300 ms, so the client thread is still busy when they fail.
    for (int i = 0; i < 100 && status != STATUS_INVALID_OPERATION; ++i) {
        status = client.sendMsgData(bytesWriter({12, 2}), {frame.get()});
        std::this_thread::sleep_for(1ms);
    }
    if (status != STATUS_INVALID_OPERATION || !eventually([&] { return answered.load(); }))
        _exit(4);
    _exit(0);
}

TEST_F(SocketClientManagerTest, APeerThatGoesWhileAHandlerAnswersHangsNoSender)
{
    // In this style the child runs the test binary anew and so has a dispatcher thread of its own.
    // A plain fork would copy only the calling thread, and no handler would run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hangUpWhileAHandlerAnswers(mThread.dispatcher()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketClientManagerTest, WriterFailuresSendNothing)
{
    Peer peer("peerC");
    SocketClientManager client("peerC", &mThread.dispatcher());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return client.connected(); }));
    EXPECT_EQ(client.send([](google::protobuf::io::CodedOutputStream&) { return STATUS_FAILED; }), STATUS_FAILED);
    // Ten bytes do not fit into a buffer of four. The writer itself returns STATUS_OK, so the
    // failure has to come from sendBuffer.
    EXPECT_NE(client.sendBuffer(bytesWriter(Bytes(10, 7)), 4), STATUS_OK);
    Fd memfd(memfd_create("frame", MFD_CLOEXEC));
    EXPECT_EQ(client.sendMsgData(bytesWriter({12, 9}), {memfd.get()}), STATUS_OK);
    EXPECT_GE(fcntl(memfd.get(), F_GETFD), 0) << "the caller's descriptor stays open";
    // Datagrams arrive in order, so getting this one first proves that the two failed sends above
    // put nothing on the socket.
    EXPECT_EQ(peer.receive(), (Bytes{12, 9}));
}

TEST_F(SocketClientManagerTest, ABadDescriptorIsForgottenAndTheClientReconnects)
{
    Peer peer("peerD");
    int fd = -1;
    std::unique_ptr<SocketClientManager> client;
    // The class does not expose its descriptor, so the number is taken from the line logged while
    // connecting.
    const std::string opening = Testing::captureLog(
        [&] { client = std::make_unique<SocketClientManager>("peerD", &mThread.dispatcher()); });
    const size_t at = opening.find(" fd is ");
    ASSERT_NE(at, std::string::npos) << opening;
    // The searched text is 7 characters long, so this points at the first digit; atoi stops after
    // the last one.
    fd = atoi(opening.c_str() + at + 7);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));

    // Someone else closed the descriptor behind the client's back.
    const std::string log = Testing::captureLog([&] {
        close(fd);
        // The number must still be free here. A descriptor opened since the close could take it,
        // and the write would reach that one instead of failing with EBADF, which is 9 on Linux.
        EXPECT_EQ(client->send(bytesWriter({13, 0})), static_cast<StatusT>(EBADF));
    });
    EXPECT_NE(log.find("Fatal error! program should exit"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to write 9: Bad file descriptor"), std::string::npos) << log;
    ASSERT_TRUE(peer.accept(3000)) << "reconnects on the next tick";
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    EXPECT_EQ(client->send(bytesWriter({13, 2})), STATUS_OK);
    EXPECT_EQ(peer.receive(), (Bytes{13, 2}));
}

TEST_F(SocketClientManagerTest, RetriesWhileThePeerIsAwayAreNotLogged)
{
    std::unique_ptr<SocketClientManager> client;
    const auto count = [](const std::string& text, const char* what) {
        size_t n = 0;
        // Each search starts one past the last hit, so the loop moves on and ends when find
        // returns npos.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // The capture starts before the client is made, so the lines of the constructor's own attempt
    // are in it.
    const std::string away = Testing::captureLog([&] {
        client = std::make_unique<SocketClientManager>("peerE", &mThread.dispatcher());
        // Three retries of the one-second clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    });
    // The one line of each kind comes from the first attempt; the retries after it add none.
    EXPECT_EQ(count(away, "opening socket"), 1u) << away;
    EXPECT_EQ(count(away, "cannot connect to"), 1u) << away;
    const std::string back = Testing::captureLog([&] {
        Peer peer("peerE");
        ASSERT_TRUE(peer.accept(3000));
        ASSERT_TRUE(eventually([&] { return client->connected(); }));
    });
    EXPECT_EQ(count(back, "connected to "), 1u) << back;
    EXPECT_EQ(count(back, "opening socket"), 0u) << back;
    client.reset();
}

TEST_F(SocketClientManagerTest, AnEmptyNameMeansNubrix)
{
    // A std::string must not be built from a null pointer, so null needs its own case beside the
    // empty name.
    EXPECT_EQ(SocketClientManager(nullptr, &mThread.dispatcher()).serviceName(), "nubrix");
    EXPECT_EQ(SocketClientManager("", &mThread.dispatcher()).serviceName(), "nubrix");
}

TEST_F(SocketClientManagerTest, OneSharedClientForEveryThread)
{
    // Each thread writes a slot of its own and is joined before the slots are read, so they need
    // no lock.
    std::shared_ptr<SocketClientManager> seen[4];
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = sharedSocketClientManager(); });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(seen[0]);
    for (const auto& one : seen)
        EXPECT_EQ(one, seen[0]);
    EXPECT_EQ(seen[0]->serviceName(), "nubrix");
}

} // namespace
