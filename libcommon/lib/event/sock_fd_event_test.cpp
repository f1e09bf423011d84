/*
 * Drives real socket pairs through a worker's loop to check that both halves call their owner,
 * that a move hands the registration over, and that a null dispatcher means the calling thread's
 * loop. One end is watched by a Socket, which counts callbacks; the test writes a byte to the
 * other end.
 */
#include "event/sock_fd_event.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "util/fd.h"

namespace {

struct Socket : SockFdEvent {
    void onReadable() override
    {
        char c;
        // Takes the byte out: the event is persistent, and unread data would make it fire again.
        if (read(fd(), &c, 1) == 1)
            ++reads;
    }
    void onWritable() override
    {
        ++writes;
        // An idle socket stays writable, so the persistent write event would fire on every pass if
        // left enabled; disabling it keeps writes at 1.
        writeHalf().disable();
    }
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
};

using Testing::onLoop;
using Testing::waitUntil;

} // namespace

TEST(SockFdEvent, HalvesForwardToThePair)
{
    DispatcherThread worker("socket");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    Socket socket;
    socket.assign(a.get(), &worker.dispatcher());
    EXPECT_FALSE(socket.readHalf().pending());
    socket.readHalf().enable();
    socket.writeHalf().enable();
    ASSERT_EQ(write(b.get(), "x", 1), 1);
    waitUntil([&] { return socket.reads > 0 && socket.writes > 0; });
    EXPECT_EQ(socket.reads.load(), 1);
    EXPECT_EQ(socket.writes.load(), 1);
    socket.unassign();
}

TEST(SockFdEvent, MoveLeavesTargetAssignedButNotPending)
{
    DispatcherThread worker("socket");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    Socket source, target;
    source.assign(a.get(), &worker.dispatcher());
    source.readHalf().enable();
    // Socket's atomics rule out assigning it as a whole, so the casts pick the base's move, which
    // leaves both counters alone.
    static_cast<SockFdEvent&>(target) = std::move(static_cast<SockFdEvent&>(source));
    EXPECT_TRUE(target.readHalf().assigned());
    EXPECT_FALSE(target.readHalf().pending());
    EXPECT_FALSE(source.readHalf().assigned());
    EXPECT_EQ(target.fd(), a.get());
    target.readHalf().enable();
    ASSERT_EQ(write(b.get(), "y", 1), 1);
    waitUntil([&] { return target.reads > 0; });
    EXPECT_EQ(target.reads.load(), 1);
    // The byte was written after the move, so the new owner alone counts it.
    EXPECT_EQ(source.reads.load(), 0);
    target.unassign();
}

TEST(SockFdEvent, WithoutADispatcherUsesTheCurrentThreadsLoop)
{
    DispatcherThread worker("socket");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    Socket socket;
    // Runs on the loop because a null dispatcher is resolved from the calling thread.
    onLoop(worker, [&] {
        socket.assign(a.get(), nullptr);
        socket.readHalf().enable();
    });
    EXPECT_TRUE(socket.readHalf().assigned());
    EXPECT_TRUE(socket.writeHalf().assigned());
    EXPECT_FALSE(socket.writeHalf().pending()); // assigned only, as with a dispatcher
    ASSERT_EQ(write(b.get(), "z", 1), 1);
    EXPECT_TRUE(waitUntil([&] { return socket.reads > 0; }));
    onLoop(worker, [&] { socket.unassign(); });

    // Outside a framework thread there is no loop to take: nothing is assigned.
    Socket orphan;
    orphan.assign(a.get(), nullptr);
    EXPECT_FALSE(orphan.readHalf().assigned());
    EXPECT_FALSE(orphan.writeHalf().assigned());
}
