// The control socket with real sockets on a real dispatcher thread, in a
// private /run so that /var/run/veltra is this test's own.
#include "service_common/service_socket.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/fd_passing.h"
#include "common/open_fd_count_test_util.h"
#include "event/dispatcher_thread.h"
#include "service_common/private_run_dir_test_util.h"
#include "service_common/probe_client.h"
#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The first byte picks the interface, which is why a later test can send 0x0C there and expect
// silence. The request is five bytes long, the count that the write checks expect.
const Bytes kStatusRequest{0x01, 0x08, 0x01, 0x52, 0x00};
const Bytes kStatusAnswer{0x01, 0x5A, 0x00};

// Set once, before the first test. While it is false the fixture skips its tests, since they mount
// over /run.
bool gPrivateRun = false;

// Runs ahead of every fixture, so the dispatcher threads started later share whatever view of /run
// was set up here.
class PrivateRunEnvironment : public ::testing::Environment {
    void SetUp() override
    {
        gPrivateRun = enterPrivateRunDir();
        setLogOutput(1); // the refusals' log lines, beside the test's output
    }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here may delete it.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateRunEnvironment);

// Asks for the flags of a descriptor number without changing anything. A closed number that has
// since been reused counts as open again.
bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// For conditions that nothing signals, such as a connection being closed.
template <typename Predicate>
bool eventually(Predicate predicate)
{
    // Polls up to 5000 times with a pause of 1 ms, so it gives up after five seconds or somewhat
    // more.
    for (int i = 0; i < 5000 && !predicate(); ++i)
        std::this_thread::sleep_for(1ms);
    // The predicate is evaluated once more after the loop, so it must be cheap to repeat and free
    // of side effects.
    return predicate();
}

// What the clients of the socket under test saw; shared with the test thread.
struct Recorder {
    // Guards the fields below, which the dispatcher thread writes while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    int created = 0;
    int destroyed = 0;
    std::vector<std::shared_ptr<Service::ServiceSocket_::Connection>> connections;
    // Per datagram: the raw descriptors and whether each was close-on-exec.
    std::vector<std::vector<int>> received;
    // Runs parallel to received: both get one entry per datagram, under the same lock.
    std::vector<bool> allCloseOnExec;
    bool keepFirst = false;
    // Descriptors moved out of the handler's vector stay open here until the test clears them.
    std::vector<Fd> kept;

    // Read under the lock: the service thread's reaping writes it.
    int destroyedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return destroyed;
    }

    // The predicate runs with the mutex held, so it reads the fields directly; calling
    // destroyedCount() from it would lock the same mutex twice.
    template <typename Predicate>
    bool waitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns the predicate's last value, so false means that five seconds passed without the
        // condition coming true.
        return changed.wait_for(lock, 5s, predicate);
    }
};

// Notes what happens to a client in the shared Recorder and leaves the protocol itself to
// ProbeClient.
class RecordingClient : public Service::ProbeClient {
public:
    RecordingClient(Service::ServiceSocket_& owner, Fd&& fd, Recorder& recorder)
        : ProbeClient(owner, std::move(fd)),
          mRecorder(recorder)
    {
        // The count and the connection change under one lock: a test that has seen created reach 1
        // will also find connections.front().
        std::lock_guard<std::mutex> lock(mRecorder.mutex);
        ++mRecorder.created;
        mRecorder.connections.push_back(connection());
        mRecorder.changed.notify_all();
    }
    ~RecordingClient() override
    {
        std::lock_guard<std::mutex> lock(mRecorder.mutex);
        ++mRecorder.destroyed;
        mRecorder.changed.notify_all();
    }

    // Records the datagram first and only then lets ProbeClient answer it. A test that has
    // received the answer can therefore rely on the record being there.
    StatusT onMessage(const void* data, size_t length, std::vector<Fd>& fds) override
    {
        {
            std::lock_guard<std::mutex> lock(mRecorder.mutex);
            std::vector<int> raw;
            // Stays true for a datagram without descriptors, so the case with a count of 0 passes
            // the same check as the others.
            bool cloexec = true;
            for (const Fd& fd : fds) {
                raw.push_back(fd.get());
                cloexec = cloexec && (fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
            }
            mRecorder.received.push_back(raw);
            mRecorder.allCloseOnExec.push_back(cloexec);
            // Moving the first descriptor out takes it from the caller's vector, so it survives
            // the handler's return. Its number was noted above, before the move.
            if (mRecorder.keepFirst && !fds.empty())
                mRecorder.kept.push_back(std::move(fds.front()));
            mRecorder.changed.notify_all();
        }
        // Called after the lock is released, so that answering does not keep the test thread from
        // the recorder.
        return ProbeClient::onMessage(data, length, fds);
    }

private:
    // A reference, so the recorder has to outlive every client, including those deleted along with
    // the socket.
    Recorder& mRecorder;
};

// Runs a function on the dispatcher's thread and waits for it.
class RunOn : public Event {
public:
    RunOn(Dispatcher& dispatcher, std::function<void()> work)
        : Event(&dispatcher),
          mWork(std::move(work))
    { }
    void run()
    {
        // A promise hands out its future once, so each RunOn object is good for a single run().
        std::future<void> done = mDone.get_future();
        activate();
        done.wait();
    }
    void onEvent() override
    {
        mWork();
        // Comes after the work, so once run() returns, everything the work wrote is visible to the
        // waiting thread.
        mDone.set_value();
    }

private:
    std::function<void()> mWork;
    std::promise<void> mDone;
};

// Gives each test its own dispatcher thread, recorder and empty /run. The socket is created and
// destroyed on the dispatcher thread, while the tests act as peers from their own thread.
class ServiceSocketTest : public ::testing::Test {
protected:
    static constexpr const char* kName = "probe_socket";
    static constexpr const char* kPath = "/var/run/veltra/probe_socket";

    void SetUp() override
    {
        if (!gPrivateRun)
            GTEST_SKIP() << "no private mount namespace on this machine";
        // A fresh /run for every test.
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        // Reached only when the mount succeeded. TearDown runs even after a skip or a failed SetUp
        // and must not unmount a /run that the test did not mount.
        mMounted = true;
    }

    void TearDown() override
    {
        // The socket goes first, on the thread that serves it, and the file system under its path
        // afterwards. MNT_DETACH unmounts even if something still uses the mount.
        if (mSocket)
            runOnThread([this] { mSocket.reset(); });
        if (mMounted)
            umount2("/run", MNT_DETACH);
    }

    void runOnThread(std::function<void()> work) { RunOn(mThread.dispatcher(), std::move(work)).run(); }

    void openSocket()
    {
        // runOnThread waits for the assignment, so the test thread may use mSocket as soon as this
        // returns. When the socket cannot be opened the object still exists, with a negative
        // listenFd().
        runOnThread([this] {
            mSocket = std::make_unique<Service::ServiceSocket<RecordingClient>>(
                kName, &mThread.dispatcher(), [this](Service::ServiceSocket_& owner, Fd& fd) {
                    return new RecordingClient(owner, std::move(fd), mRecorder);
                });
        });
    }

    // Returns an invalid Fd when the connection is refused or the path is missing. Success means
    // only that the connection is queued at the listener, so tests that need the server's client
    // wait for created as well.
    static Fd connectPeer()
    {
        // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one receive, and it
        // still reports when the other side closes.
        Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, kPath);
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fd.reset();
        return fd;
    }

    // The next datagram from the server, or nothing within the wait.
    static std::optional<Bytes> receive(int fd, std::chrono::milliseconds wait = 5000ms)
    {
        pollfd p{fd, POLLIN, 0};
        // A hangup also ends the poll, and recv then returns 0. So an empty Bytes means that the
        // server closed the connection, while nullopt means that nothing came within the wait.
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1)
            return std::nullopt;
        Bytes data(65536);
        const ssize_t n = recv(fd, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }

    static StatusT sendMemfds(int socket, size_t count, const Bytes& data)
    {
        // These copies close on return. A datagram on its way holds its own references to the
        // files, so the receiver still gets working descriptors.
        std::vector<Fd> owned;
        std::vector<int> raw;
        for (size_t i = 0; i < count; ++i) {
            owned.emplace_back(memfd_create("service-socket-test", MFD_CLOEXEC));
            raw.push_back(owned.back().get());
        }
        DatagramLogLimits limits;
        return sendWithFds(socket, raw, data.data(), data.size(), nullptr, 0, limits);
    }

    DispatcherThread mThread{"service"};
    // Declared before mSocket and so destroyed after it, because clients write to the recorder in
    // their destructors.
    Recorder mRecorder;
    std::unique_ptr<Service::ServiceSocket<RecordingClient>> mSocket;
    bool mMounted = false;
};

TEST_F(ServiceSocketTest, CreatesAPrivateRunDirAndReplacesAStaleSocket)
{
    ASSERT_EQ(mkdir("/var/run/veltra", 0755), 0);
    // A regular file at the path would make bind fail with "address in use", so the socket can
    // open only if the old entry is removed first.
    ASSERT_EQ(close(creat(kPath, 0644)), 0); // left by an earlier run
    openSocket();
    ASSERT_GE(mSocket->listenFd(), 0);

    struct stat st { };
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Owner and group may connect; others get no permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_TRUE(fcntl(mSocket->listenFd(), F_GETFD) & FD_CLOEXEC);

    Fd peer = connectPeer();
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(write(peer.get(), kStatusRequest.data(), kStatusRequest.size()), 5);
    // The answer proves that the client exists, which allows connections.front() to be read below
    // without a wait.
    EXPECT_EQ(receive(peer.get()), kStatusAnswer);

    // Children started through a shell must not inherit the connection, and
    // no send may wait on the peer.
    const int accepted = mRecorder.connections.front()->fd();
    EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(accepted, F_GETFL) & O_NONBLOCK);
}

TEST_F(ServiceSocketTest, RunDirectoryMustBeASafeDirectory)
{
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Only the missing directory leads to a working socket, because it is then created. The other
    // three must be refused and leave no socket to connect to.
    const Case cases[] = {
        {"missing", [] {}},
        {"regular file", [] { close(creat("/var/run/veltra", 0644)); }},
        {"symlink",
         [] {
             mkdir("/run/elsewhere", 0755);
             symlink("/run/elsewhere", "/var/run/veltra");
         }},
        {"world-writable",
         [] {
             mkdir("/var/run/veltra", 0755);
             // The mode given to mkdir is cut down by the umask, so the write bit for others has
             // to be set separately.
             chmod("/var/run/veltra", 0777);
         }},
    };
    // The success message is checked too and needs a more verbose level than the one restored at
    // the end.
    setLogLevel(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's socket is closed before its /run is taken away. One mount replaces
        // another, so TearDown still finds exactly one to remove.
        runOnThread([this] { mSocket.reset(); });
        ASSERT_EQ(umount2("/run", MNT_DETACH), 0);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        c.make();
        const std::string logged = Testing::captureLog([&] { openSocket(); });
        const bool missing = std::string(c.name) == "missing";
        const char* expected = missing ? "started service socket at /var/run/veltra/probe_socket\n"
                                       : " Failed to open AF_UNIX socket\n";
        EXPECT_NE(logged.find(expected), std::string::npos) << logged;
        EXPECT_EQ(mSocket->listenFd() >= 0, missing);
        EXPECT_EQ(connectPeer().valid(), missing);
        if (missing) {
            struct stat st { };
            ASSERT_EQ(lstat("/var/run/veltra", &st), 0);
            // The mask 07777 also covers the set-id and sticky bits, so the new directory must
            // have none of them.
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
    }
    setLogLevel(4);
}

TEST_F(ServiceSocketTest, HandlerGetsExactlyTheDatagramsDescriptors)
{
    openSocket();
    Fd peer = connectPeer();
    ASSERT_TRUE(peer.valid());
    struct Case {
        size_t count;
        bool keepFirst;
    };
    // The counts fall from 5 to 3 to 0, so a descriptor left over from a larger datagram would
    // show up as a wrong size in the next one.
    for (const Case& c : {Case{5, true}, Case{3, true}, Case{0, true}, Case{2, false}}) {
        SCOPED_TRACE(c.count);
        {
            std::lock_guard<std::mutex> lock(mRecorder.mutex);
            mRecorder.keepFirst = c.keepFirst;
        }
        ASSERT_EQ(sendMemfds(peer.get(), c.count, kStatusRequest), STATUS_OK);
        ASSERT_EQ(receive(peer.get()), kStatusAnswer);
        std::lock_guard<std::mutex> lock(mRecorder.mutex);
        const std::vector<int>& raw = mRecorder.received.back();
        ASSERT_EQ(raw.size(), c.count);
        EXPECT_TRUE(mRecorder.allCloseOnExec.back());
        // A descriptor the handler kept stays open; the others are closed
        // once it has returned (the answer leaves from inside it).
        for (size_t i = 0; i < raw.size(); ++i) {
            // For the case of three with keepFirst set, raw[0] must still be open while raw[1] and
            // raw[2] close shortly. The numbers can be tested here because both threads share one
            // descriptor table.
            if (i == 0 && c.keepFirst)
                EXPECT_TRUE(isOpen(raw[i]));
            else
                EXPECT_TRUE(eventually([&] { return !isOpen(raw[i]); })) << "descriptor " << i;
        }
        // Closes the kept descriptor before the next case starts.
        mRecorder.kept.clear();
    }
}

TEST_F(ServiceSocketTest, OtherInterfacesAndTruncatedDatagramsGetNoAnswer)
{
    openSocket();
    Fd peer = connectPeer();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 1; })); // accepted
    // Taken after the accept, so that the server's end of the connection is part of the baseline.
    const int baseline = openFdCount();

    // Interface 12 is not this server's: ignored, connection stays open.
    ASSERT_EQ(sendMemfds(peer.get(), 2, {0x0C, 0x08, 0x01}), STATUS_OK);
    EXPECT_EQ(receive(peer.get(), 200ms), std::nullopt);
    // Longer than the receive buffer: dropped with its descriptors.
    Bytes huge(Service::ServiceSocket_::kBufferSize + 10, 0);
    std::copy(kStatusRequest.begin(), kStatusRequest.end(), huge.begin());
    ASSERT_EQ(sendMemfds(peer.get(), 2, huge), STATUS_OK);
    EXPECT_EQ(receive(peer.get(), 200ms), std::nullopt);

    ASSERT_EQ(write(peer.get(), kStatusRequest.data(), kStatusRequest.size()), 5);
    EXPECT_EQ(receive(peer.get()), kStatusAnswer);
    // Four descriptors were sent in the two unanswered datagrams; any of them left open would
    // raise the count above the baseline.
    EXPECT_EQ(openFdCount(), baseline);
    std::lock_guard<std::mutex> lock(mRecorder.mutex);
    // The two are the one for interface 12, which reaches the handler but gets no answer, and the
    // final status request.
    EXPECT_EQ(mRecorder.received.size(), 2u) << "the truncated datagram reached the handler";
}

TEST_F(ServiceSocketTest, ClosedPeerIsReapedAtTheNextConnection)
{
    openSocket();
    Fd first = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 1; }));
    const auto connection = mRecorder.connections.front();
    first.reset();
    ASSERT_TRUE(eventually([&] { return connection->fd() < 0; }));
    // The connection is closed at once, but the client object stays until another peer connects.
    EXPECT_EQ(mRecorder.destroyedCount(), 0);

    Fd second = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 2; }));
    // Checked without waiting, so the old client must be gone before the new one is created.
    EXPECT_EQ(mRecorder.destroyedCount(), 1);
    // The connection outlives its client for whoever still holds it.
    EXPECT_EQ(connection->write("x", 1), STATUS_INVALID_OPERATION);
}

TEST_F(ServiceSocketTest, WriteToAVanishedPeerIsEpipeAndReapsTheClient)
{
    openSocket();
    Fd peer = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 1; }));
    const auto connection = mRecorder.connections.front();

    // Hold the dispatcher so that the write, not the read, meets the close.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // Keeps the dispatcher thread inside this work, where it cannot notice the peer's close.
    RunOn hold(mThread.dispatcher(), [&] {
        holding.set_value();
        released.wait();
    });
    // run() blocks its caller until the work ends, so it needs a thread of its own.
    std::thread holder([&] { hold.run(); });
    // The peer may close only once the dispatcher is really held; otherwise the read side could
    // find the hangup first.
    holding.get_future().wait();
    peer.reset();
    const std::string logged = Testing::captureLog(
        [&] { EXPECT_EQ(connection->write("x", 1), static_cast<StatusT>(EPIPE)); });
    // The write reports EPIPE, number 32 on Linux, which is the number in the second message.
    EXPECT_NE(logged.find(" send socket error, trigger closing client socket\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" Failed to write 32: Broken pipe\n"), std::string::npos) << logged;
    release.set_value();
    holder.join();

    ASSERT_TRUE(eventually([&] { return connection->fd() < 0; }));
    EXPECT_EQ(connection->write("x", 1), STATUS_INVALID_OPERATION);
    // The closed client is deleted only when a new connection arrives, so one is made here.
    Fd next = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.destroyed == 1; }));
}

TEST_F(ServiceSocketTest, DestructionDeletesLiveClients)
{
    openSocket();
    Fd a = connectPeer();
    Fd b = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 2; }));
    runOnThread([this] { mSocket.reset(); });
    // Both clients were deleted before runOnThread returned, so the count needs no wait.
    EXPECT_EQ(mRecorder.destroyedCount(), 2);
    // The peers see the close.
    EXPECT_EQ(receive(a.get()), Bytes{});
    EXPECT_EQ(receive(b.get()), Bytes{});
    // The socket file stays for the next start to replace.
    EXPECT_EQ(access(kPath, F_OK), 0);
}

TEST_F(ServiceSocketTest, AnswersWaitInOrderForAPeerThatReadsLate)
{
    openSocket();
    Fd peer = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 1; }));
    const auto connection = mRecorder.connections.front();

    // Written from this thread while the peer reads nothing: once the socket
    // is full the rest waits in the queue, and no write blocks.
    uint32_t sent = 0;
    // Each datagram carries its own sequence number. If the socket took 200, the loop would end
    // with sent at 250, and the peer would have to read 0 to 249 in that order. The bound of
    // 100000 ends the loop if nothing is ever queued.
    while (connection->queued() < 50 && sent < 100000) {
        ASSERT_EQ(connection->write(&sent, sizeof sent), STATUS_OK) << sent;
        ++sent;
    }
    ASSERT_EQ(connection->queued(), 50u) << "the socket took all " << sent;
    // Each read frees room in the socket, which lets the dispatcher send on from the queue.
    for (uint32_t i = 0; i < sent; ++i) {
        const auto datagram = receive(peer.get());
        ASSERT_TRUE(datagram && datagram->size() == sizeof i) << i;
        uint32_t value;
        memcpy(&value, datagram->data(), sizeof value);
        ASSERT_EQ(value, i);
    }
    // The peer can read the last datagram before the server has updated its queue, hence the
    // polling.
    EXPECT_TRUE(eventually([&] { return connection->queued() == 0; }));
}

TEST_F(ServiceSocketTest, APeerThatNeverReadsItsAnswersIsDropped)
{
    openSocket();
    Fd flooder = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 1; }));
    const auto connection = mRecorder.connections.front();
    // A blocking send could hang once the server stops reading, and the deadline would then never
    // be checked.
    ASSERT_EQ(fcntl(flooder.get(), F_SETFL, O_NONBLOCK), 0);

    // Requests until the server hangs up; the answers are never read.
    int sendError = 0;
    const std::string logged = Testing::captureLog([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!sendError && std::chrono::steady_clock::now() < deadline) {
            if (::send(flooder.get(), kStatusRequest.data(), kStatusRequest.size(), MSG_NOSIGNAL) >= 0)
                continue;
            // A full socket is not the hangup yet: wait up to 10 ms for room and try again.
            if (errno == EAGAIN) {
                pollfd p{flooder.get(), POLLOUT, 0};
                poll(&p, 1, 10);
            } else {
                sendError = errno;
            }
        }
        // Logged on the dispatcher thread: wait for it inside the capture.
        eventually([&] { return connection->fd() < 0; });
    });
    // Which of the two errors appears depends on whether the server closed with requests still
    // unread.
    EXPECT_TRUE(sendError == EPIPE || sendError == ECONNRESET) << sendError;
    EXPECT_EQ(Testing::occurrences(logged, "Dropping client socket "), 1u) << logged;
    EXPECT_NE(logged.find("does not read its answers"), std::string::npos) << logged;
    EXPECT_LT(connection->fd(), 0);
    EXPECT_EQ(connection->write("x", 1), STATUS_INVALID_OPERATION);

    // Others are served, and the dropped client goes at the next connection.
    Fd other = connectPeer();
    ASSERT_EQ(write(other.get(), kStatusRequest.data(), kStatusRequest.size()), 5);
    EXPECT_EQ(receive(other.get()), kStatusAnswer);
    EXPECT_TRUE(mRecorder.waitFor([&] { return mRecorder.destroyed == 1; }));
}

// Closing waits for a send that has begun, so that a sender never writes to
// a descriptor number that was closed, and perhaps reused, under it.
TEST_F(ServiceSocketTest, CloseWaitsForASendInProgress)
{
    openSocket();
    Fd peer = connectPeer();
    ASSERT_TRUE(mRecorder.waitFor([&] { return mRecorder.created == 1; }));
    const auto connection = mRecorder.connections.front();

    std::promise<void> filling;
    StatusT status = STATUS_FAILED;
    std::thread sender([&] {
        status = connection->send([&](void* buffer, size_t& length) {
            // Signals from inside the fill callback, so the send has certainly begun when the test
            // starts the close.
            filling.set_value();
            std::this_thread::sleep_for(200ms); // the close is on its way meanwhile
            memcpy(buffer, "late", 4);
            length = 4;
            return STATUS_OK;
        });
    });
    filling.get_future().wait();
    runOnThread([this] { mSocket.reset(); }); // closes every connection
    sender.join();
    EXPECT_EQ(status, STATUS_OK);
    // The datagram arrives whole, and only the next receive reports the end of the connection.
    EXPECT_EQ(receive(peer.get()), (Bytes{'l', 'a', 't', 'e'}));
    EXPECT_EQ(receive(peer.get()), Bytes{});
    EXPECT_EQ(connection->fd(), -1);
}

// With no descriptor left, a waiting connection keeps the listening socket
// readable and every accept fails: the socket pauses instead of spinning,
// logs the episode once and takes the connection when descriptors are back.
TEST_F(ServiceSocketTest, RunningOutOfDescriptorsPausesAccepting)
{
    openSocket();
    // Created while descriptors are still available; connecting it later needs no new one in this
    // process.
    Fd waiting(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(waiting.valid());
    setLogLevel(6);
    Testing::LogCapture capture; // its file is open before the descriptors run out

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (isOpen(fd))
            highest = fd;
    rlimit low = saved;
    // Leaves a small range to use up. With 20 as the highest open number the limit is 84, and dup
    // fills the free numbers up to 83 before it fails.
    low.rlim_cur = static_cast<rlim_t>(highest) + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Fd> hoard;
    for (int fd; (fd = dup(waiting.get())) >= 0;)
        hoard.emplace_back(fd);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, kPath);
    // Kept for a later check: an assertion that returned here would leave the process with the
    // lowered limit.
    const int connected = connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    getrusage(RUSAGE_SELF, &after);
    // Frees the descriptors that the paused listener is waiting for.
    hoard.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);

    const bool accepted = mRecorder.waitFor([&] { return mRecorder.created == 1; });
    const std::string logged = capture.take();
    setLogLevel(4);
    EXPECT_TRUE(accepted);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    // User and system time of the whole process. A loop retrying accept without a pause would burn
    // close to a full second here, well above the 0.3 allowed.
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime)
        - seconds(before.ru_stime);
    EXPECT_LT(cpu, 0.3) << "CPU seconds spent in one second out of descriptors";
    // Error 24 is EMFILE, the per-process descriptor limit. One message must cover the whole
    // second, however often accept was tried.
    EXPECT_EQ(Testing::occurrences(logged, " Failed to accept 24: Too many open files\n"), 1u) << logged;
    EXPECT_EQ(Testing::occurrences(logged, "accepting connections again\n"), 1u) << logged;
}

} // namespace
