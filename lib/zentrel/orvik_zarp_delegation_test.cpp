// The ZARP IPC delegation against a peer socket standing in for nubrix, in a
// private /run: what each operation sends, what each received message
// reaches, and that no descriptor is kept by mistake.
#include "zentrel/orvik_zarp_delegation.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/fd_passing.h"
#include "common/open_fd_count_test_util.h"
#include "service_common/interface_id.h"
#include "service_common/private_run_dir_test_util.h"
#include "util/log.h"
#include "zentrel/shared_socket_client_manager.h"
#include "zentrel/testing/peer_socket.h"

namespace {

using ZentrelTesting::Bytes;
using ZentrelTesting::eventually;
using ZentrelTesting::Peer;

// Set once by the environment below, before the first test runs; DelegationTest::SetUp reads it to
// decide between running and skipping.
bool gPrivateRun = false;

// Moves the whole process into the private /run ahead of every test. This has to happen before
// anything asks for the shared client, because that client attempts its first connection in its
// constructor.
class PrivateRunEnvironment : public ::testing::Environment {
    void SetUp() override
    {
        gPrivateRun = enterPrivateRunDir();
        setLogLevel(3);
    }
};
// Registered during static initialisation, so it is in place before the tests start. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateRunEnvironment);

// An anonymous memory file of the given size, closed with the returned Fd. A failed ftruncate is
// reported as a test failure, but the descriptor is still returned.
Fd memfdOfSize(size_t size)
{
    Fd fd(memfd_create("frame", MFD_CLOEXEC));
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
}

// One datagram with its descriptors, as the peer received it.
struct Datagram {
    Bytes bytes;
    std::vector<int> fds;
    // The numbers are raw and owned by this object, so a Datagram must not be copied: both copies
    // would close the same descriptors. The tests pass it by reference.
    ~Datagram()
    {
        for (int fd : fds)
            close(fd);
    }
};

// The next datagram that is not the client's status request.
bool receiveFrom(Peer& peer, Datagram& datagram)
{
    // The client's clock sends a status request every second, which can land between two expected
    // datagrams, so datagrams of the service interface are skipped. The five seconds bound each
    // wait, not the whole loop.
    for (;;) {
        pollfd poll{peer.connection(), POLLIN, 0};
        if (::poll(&poll, 1, 5000) != 1)
            return false;
        // Larger than the biggest frame the tests send inline (60000 bytes) plus its header, so no
        // expected datagram is cut.
        datagram.bytes.assign(70000, 0);
        size_t length = datagram.bytes.size();
        // The tests reuse one Datagram for several receives; what the previous one brought is
        // closed here before the list is filled again.
        for (int fd : datagram.fds)
            close(fd);
        datagram.fds.clear();
        DatagramLogLimits limits;
        if (recvWithFds(peer.connection(), datagram.fds, datagram.bytes.data(), length, limits) != STATUS_OK)
            return false;
        // Cut to the received length, so that the tests can compare the whole vector with the
        // expected bytes.
        datagram.bytes.resize(length);
        if (length && datagram.bytes[0] != Service::SERVICE_INTERFACE)
            return true;
    }
}

// Counts monitor callbacks. They arrive on the socket client's thread while the test thread polls,
// hence the atomics.
class Observer : public OrvikZarpInterface::MonitorRxObserver {
public:
    void onAudioData(std::vector<Fd>& fds, unsigned size, unsigned channel, unsigned, unsigned, unsigned, bool,
                     const unsigned char*) override
    {
        record(fds, size, channel);
    }
    void onVideoData(std::vector<Fd>& fds, unsigned size, unsigned, StreamVideoFormat& format, bool,
                     const unsigned char*) override
    {
        record(fds, size, format.resolution);
    }
    std::atomic<int> calls{0};
    std::atomic<unsigned> last{0};

private:
    void record(std::vector<Fd>& fds, unsigned size, unsigned value)
    {
        EXPECT_EQ(fds.size(), 1u);
        // The value is stored before the count goes up, so a test that has seen the new count also
        // reads the matching value.
        last = size + value;
        ++calls;
    }
};

class DelegationTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so without a private /run no test touches
    // the real one.
    void SetUp() override
    {
        if (!gPrivateRun)
            GTEST_SKIP() << "no private /run on this machine";
    }
};

TEST_F(DelegationTest, SendsEachOperationAndRelaysEachAnswer)
{
    OrvikZarpDelegation zarp;
    EXPECT_FALSE(zarp.isConnected());
    std::atomic<int> connectionCalls{0};
    // Starts as true so that the false expected below can only come from the listener's immediate
    // call.
    std::atomic<bool> lastConnection{true};
    zarp.registerConnectionListener([&](bool up) {
        lastConnection = up;
        ++connectionCalls;
    });
    EXPECT_EQ(connectionCalls, 1) << "called at once";
    EXPECT_FALSE(lastConnection);

    std::atomic<unsigned> failSeen{0};
    // Without nubrix: refused, and the callback is still the new one.
    EXPECT_EQ(zarp.configureVideo(17, 1, 4, [&](unsigned fail, StreamVideoFormat&) { failSeen = fail; }),
              STATUS_INVALID_OPERATION);

    // The peer appears only after the client's first attempt has failed, so accept() depends on
    // the client's periodic retry.
    Peer nubrix("nubrix");
    ASSERT_TRUE(nubrix.accept());
    auto client = sharedSocketClientManager();
    ASSERT_TRUE(eventually([&] { return client->connected(); }));

    EXPECT_EQ(zarp.configureAudio(a_hz48000, a_aac, 2), STATUS_OK);
    Datagram datagram;
    ASSERT_TRUE(receiveFrom(nubrix, datagram));
    EXPECT_EQ(datagram.bytes, (Bytes{0x0C, 0xA2, 0x01, 0x02, 0x18, 0x02}));

    Fd frame = memfdOfSize(2000);
    // With a valid descriptor the length is sent but the data pointer's content is not: the
    // datagram holds nine bytes and one descriptor.
    EXPECT_EQ(zarp.handleVideoData(frame, reinterpret_cast<const unsigned char*>("ignored"), 0, 1000, 5), STATUS_OK);
    ASSERT_TRUE(receiveFrom(nubrix, datagram));
    EXPECT_EQ(datagram.bytes, (Bytes{0x0C, 0xBA, 0x01, 0x05, 0x10, 0xE8, 0x07, 0x18, 0x05}));
    EXPECT_EQ(datagram.fds.size(), 1u);
    EXPECT_TRUE(frame.valid());
    EXPECT_NE(fcntl(frame.get(), F_GETFD), -1) << "the caller's descriptor stays open";

    Fd none;
    const unsigned char bytes[3] = {'x', 'y', 'z'};
    EXPECT_EQ(zarp.handleAudioData(1, none, bytes, 0, 3, 9), STATUS_OK);
    ASSERT_TRUE(receiveFrom(nubrix, datagram));
    EXPECT_EQ(datagram.bytes,
              (Bytes{0x0C, 0xB2, 0x01, 0x0B, 0x08, 0x01, 0x18, 0x03, 0x20, 0x09, 0x2A, 0x03, 'x', 'y', 'z'}));
    EXPECT_TRUE(datagram.fds.empty());
    // Without a descriptor the frame must come inline, so null data and a zero length are both
    // refused.
    EXPECT_EQ(zarp.handleVideoData(none, nullptr, 0, 10, 1), STATUS_FAILED);
    EXPECT_EQ(zarp.handleVideoData(none, bytes, 0, 0, 1), STATUS_FAILED);
    // The payload alone is as large as the receive buffer, so the interface number and the message
    // header push it over the limit.
    std::vector<unsigned char> huge(SocketClientManager::kReceiveBufferSize, 1);
    EXPECT_EQ(zarp.handleVideoData(none, huge.data(), 0, static_cast<unsigned>(huge.size()), 1), STATUS_OVERFLOW)
        << "a frame that would not fit nubrix's receive buffer is refused, not cut";

    std::vector<unsigned char> large(60000, 2);
    EXPECT_EQ(zarp.handleVideoData(none, large.data(), 0, static_cast<unsigned>(large.size()), 1), STATUS_OK);
    // The next datagram is the large frame, which also shows that the refused calls before it sent
    // nothing.
    ASSERT_TRUE(receiveFrom(nubrix, datagram));
    EXPECT_GT(datagram.bytes.size(), large.size());

    EXPECT_EQ(zarp.setAudioOutputExpectedChannels(NoAudio), STATUS_OK);
    ASSERT_TRUE(receiveFrom(nubrix, datagram));
    EXPECT_EQ(datagram.bytes, (Bytes{0x0C, 0xDA, 0x01, 0x02, 0x08, 0x03}));

    std::atomic<unsigned> status{99}, quality{0}, receivers{0};
    zarp.registerStreamingStatusListenFn([&](ZarpRunningStatus s, int q, unsigned r) {
        quality = static_cast<unsigned>(q);
        receivers = r;
        status = s;
    });
    std::atomic<unsigned> request{0};
    zarp.registerRequestInputFormat([&](unsigned r) { request = r; });
    nubrix.send({0x0C, 0x12, 0x02, 0x08, 0x01});
    nubrix.send({0x0C, 0x2A, 0x08, 0x08, 0x03, 0x10, 0x02, 0x38, 0x02, 0x40, 0x02});
    nubrix.send({0x0C, 0x32, 0x06, 0x08, 0x03, 0x10, 0x04, 0x18, 0x02});
    // The input request goes last on purpose. Messages arrive in order and are handled on one
    // thread, so once it has been seen the three answers before it have been handled too.
    nubrix.send({0x0C, 0x22, 0x02, 0x08, 0x07});
    ASSERT_TRUE(eventually([&] { return request == 7u; }));
    EXPECT_TRUE(zarp.isConnected());
    EXPECT_TRUE(lastConnection);
    EXPECT_EQ(failSeen, 3u);
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(quality, 4u);
    EXPECT_EQ(receivers, 2u);

    // A newer delegation takes interface 12 while it lives; the older one
    // receives nothing meanwhile, and again once the newer one has gone.
    Observer observer;
    zarp.registerMonitorRxObserver(&observer);
    Fd monitor = memfdOfSize(100);
    const Bytes monitorFrame = {0x0C, 0x42, 0x09, 0x08, 0x64, 0x10, 0x01, 0x18, 0xE8, 0x07, 0x30, 0x01};
    {
        OrvikZarpDelegation second;
        Observer newer;
        second.registerMonitorRxObserver(&newer);
        nubrix.send(monitorFrame, {monitor.get()});
        ASSERT_TRUE(eventually([&] { return newer.calls == 1; }));
        EXPECT_EQ(observer.calls, 0);
        // The observer is declared after its delegation and is destroyed first, so it must be
        // deregistered before the block ends.
        second.deregisterMonitorRxObserver(&newer);
    }
    nubrix.send(monitorFrame, {monitor.get()});
    ASSERT_TRUE(eventually([&] { return observer.calls == 1; }));
    // The observer adds the frame's size and its channel: 100 + 1.
    EXPECT_EQ(observer.last, 101u);
    {
        // An older delegation that goes first removes only itself.
        auto third = std::make_unique<OrvikZarpDelegation>();
        OrvikZarpDelegation fourth;
        Observer newest;
        fourth.registerMonitorRxObserver(&newest);
        // Three registrations are stacked at this point and the middle one goes. The newest must
        // still be served, and the first must not see the frame.
        third.reset();
        nubrix.send(monitorFrame, {monitor.get()});
        ASSERT_TRUE(eventually([&] { return newest.calls == 1; }));
        EXPECT_EQ(observer.calls, 1);
        fourth.deregisterMonitorRxObserver(&newest);
    }
    // The observer and the variables these listeners capture are declared after zarp and so are
    // destroyed before it; they are detached while still alive.
    zarp.deregisterMonitorRxObserver(&observer);
    zarp.registerStreamingStatusListenFn({});
    zarp.deregisterStreamingStatusListenFn();
    zarp.deregisterRequestInputFormat();
    zarp.registerConnectionListener({});
}

TEST_F(DelegationTest, DescriptorCountStaysFlatOnEveryInterface)
{
    Peer nubrix("nubrix");
    // The shared client belongs to the process, so it may be the instance the previous test used,
    // still tied to that test's peer.
    auto client = sharedSocketClientManager();
    OrvikZarpDelegation zarp;
    Observer observer;
    zarp.registerMonitorRxObserver(&observer);
    // The client notices the earlier peer's end and reconnects here.
    ASSERT_TRUE(nubrix.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    // Handled and unhandled bodies on every interface, garbage among them;
    // every one carries a buffer.
    const std::vector<Bytes> datagrams = {
        {0x0C, 0x42, 0x09, 0x08, 0x64, 0x10, 0x01, 0x18, 0xE8, 0x07, 0x30, 0x01},
        {0x0C, 0x4A, 0x06, 0x08, 0x10, 0x20, 0xF0, 0xB9, 0x08},
        {0x0C, 0x12, 0x02, 0x08, 0x01},
        {0x0C, 0xFF, 0xFF},
        {0x0D, 0x1A, 0x06, 0x0A, 0x01, 0x75, 0x12, 0x01, 0x6B},
        {0x0E, 0x3A, 0x02, 0x08, 0x09},
        {0x0F, 0x12, 0x00},
        {0x0B, 0x00},
    };
    Fd buffer = memfdOfSize(4096);
    // Taken once the connection and the buffer exist, so both are part of the baseline.
    const int before = openFdCount();
    // The eight datagrams go round 125 times. Two of the eight reach the observer, which makes the
    // 250 calls awaited next.
    for (int i = 0; i < 1000; ++i)
        nubrix.send(datagrams[static_cast<size_t>(i) % datagrams.size()], {buffer.get()});
    ASSERT_TRUE(eventually([&] { return observer.calls == 250; }, std::chrono::milliseconds(20000)));
    // Let the last datagrams behind the last monitor frame go through.
    nubrix.send({0x0C, 0x42, 0x02, 0x08, 0x01}, {buffer.get()});
    ASSERT_TRUE(eventually([&] { return observer.calls == 251; }));
    EXPECT_EQ(openFdCount(), before);
    zarp.deregisterMonitorRxObserver(&observer);
}

} // namespace
