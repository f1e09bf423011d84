/*
 * Tests reading a peer's buffer through memfds with different seals, and ranges and descriptors
 * that must be refused. Buffers that can still shrink are emptied after the read, to show that a
 * copy already taken survives while a new read fails.
 */
#include "message_router/peer_buffer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "util/fd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are written before the seals go on, since F_SEAL_WRITE would refuse the write. Without
// MFD_ALLOW_SEALING, adding a seal fails.
Fd memfdHolding(const Bytes& bytes, unsigned seals)
{
    Fd fd(memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (seals) {
        EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

// The values repeat every 256 bytes. Offset 0 holds 0 and offset 5000 holds 184 (35000 mod 256),
// so bytes from the start do not pass for those at 5000.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

// Only a buffer that cannot shrink is mapped; every other one is copied, and
// the copy stays whole whatever the sender does with its buffer afterwards.
TEST(PeerBytes, MapsOnlyBuffersThatCannotShrink)
{
    const Bytes bytes = pattern(10000);
    struct Row {
        const char* label;
        unsigned seals;
        bool mapped;
        bool bytesFixed;
    };
    // F_SEAL_SHRINK alone decides mapped; bytesFixed needs F_SEAL_WRITE as well, so sealing
    // against writing alone gives neither.
    const Row rows[] = {
        {"unsealed", 0, false, false},
        {"sealed against growing only", F_SEAL_GROW, false, false},
        {"sealed against writing only", F_SEAL_WRITE, false, false},
        {"sealed against shrinking", F_SEAL_SHRINK, true, false},
        {"sealed at its size", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, true, false},
        {"sealed at its size and bytes", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Fd fd = memfdHolding(bytes, row.seals);
        EXPECT_EQ(sizeIsFixed(fd.get()), row.mapped);
        EXPECT_EQ(bytesAreFixed(fd.get()), row.bytesFixed);
        PeerBytes read = PeerBytes::read(fd.get(), 5000, 4000);
        ASSERT_TRUE(read.valid());
        EXPECT_EQ(read.mapped(), row.mapped);
        const Bytes wanted(bytes.begin() + 5000, bytes.begin() + 9000);
        // Shrinking to nothing works only without F_SEAL_SHRINK; the bytes held by read must stay
        // whole all the same.
        if (!row.mapped) {
            ASSERT_EQ(ftruncate(fd.get(), 0), 0);
        }
        ASSERT_EQ(read.size(), 4000u);
        EXPECT_EQ(Bytes(read.data(), read.data() + read.size()), wanted);
        Bytes copy(4000);
        // An unmapped row's buffer is empty by now, so false is expected for it.
        EXPECT_EQ(copyFromDescriptor(fd.get(), 5000, copy.data(), copy.size()), row.mapped);
        if (row.mapped) {
            EXPECT_EQ(copy, wanted);
        }
    }
}

TEST(PeerBytes, RefusesWhatTheBufferDoesNotHold)
{
    Fd fd = memfdHolding(pattern(100), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    Fd reading(pipeEnds[0]), writing(pipeEnds[1]);
    struct Row {
        const char* label;
        int fd;
        uint64_t offset;
        size_t length;
    };
    // The buffer has 100 bytes: 50 + 51 is 101, one too many. UINT64_MAX + 2 wraps to 1, which a
    // check on the sum alone would accept.
    const Row rows[] = {
        {"zero length", fd.get(), 0, 0},
        {"past the end", fd.get(), 50, 51},
        {"offset past the end", fd.get(), 101, 1},
        {"wrapping offset", fd.get(), UINT64_MAX, 2},
        {"no descriptor", -1, 0, 1},
        {"a pipe", reading.get(), 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_FALSE(PeerBytes::read(row.fd, row.offset, row.length).valid());
        uint8_t out[128];
        EXPECT_FALSE(copyFromDescriptor(row.fd, row.offset, out, row.length));
    }
}

} // namespace
