// The simulated device's frame packing, stream writing and capture FIFO.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <thread>
#include <unistd.h>
#include <vector>

#include "annex_b.h"
#include "capture_card.h"
#include "frame_layout.h"

namespace {

using Device::FrameLayout;

// Packed and buffer sizes are told apart by a stride and plane far larger than the picture. For
// NV16_10LE32, 64 samples need 22 words of three, so 88 bytes a line. NV12 has half as many chroma
// lines as luma lines, both packed (48 + 24) and in the buffer (1088 + 544).
TEST(FrameLayout, SizesOfEachFormat)
{
    struct Row {
        const char* label;
        FrameLayout::Format format;
        uint32_t lineBytes;
        size_t packed;
        size_t buffer;
    };
    const Row rows[] = {
        {"NV12", FrameLayout::Format::NV12, 64, 64 * 48 * 3 / 2, 1024 * (1088 + 544)},
        {"NV16", FrameLayout::Format::NV16, 64, 64 * 48 * 2, 1024 * 1088 * 2},
        {"NV16_10LE32", FrameLayout::Format::NV16_10LE32, 88, 88 * 48 * 2, 1024 * 1088 * 2},
    };
    for (const Row& row : rows) {
        const FrameLayout layout{row.format, 64, 48, 1024, 1088};
        EXPECT_EQ(layout.lineBytes(), row.lineBytes) << row.label;
        EXPECT_EQ(layout.packedSize(), row.packed) << row.label;
        EXPECT_EQ(layout.bufferSize(), row.buffer) << row.label;
        EXPECT_TRUE(layout.valid()) << row.label;
    }
    EXPECT_FALSE((FrameLayout{FrameLayout::Format::NV12, 2048, 48, 1024, 1088}.valid()))
        << "line wider than the stride";
    EXPECT_FALSE((FrameLayout{FrameLayout::Format::NV12, 64, 1200, 1024, 1088}.valid())) << "taller than the plane";
}

TEST(FrameLayout, PlanesLandAtTheirStrideAndSeparation)
{
    // Packed, this is 4 * (2 + 1) = 12 bytes; the buffer is 8 * (4 + 2) = 48 bytes, with chroma
    // from byte 4 * 8 = 32.
    const FrameLayout layout{FrameLayout::Format::NV12, 4, 2, 8, 4};
    std::vector<uint8_t> packed(layout.packedSize());
    // Counting from 1 keeps every picture byte distinct from the zero padding.
    std::iota(packed.begin(), packed.end(), 1);
    // The 0xEE fill exposes any byte toBuffer leaves unwritten, since padding has to come out as
    // zero.
    std::vector<uint8_t> buffer(layout.bufferSize(), 0xEE);
    layout.toBuffer(packed.data(), buffer.data());
    const std::vector<uint8_t> expected = {
        1, 2, 3, 4, 0, 0, 0, 0, // luma line 0
        5, 6, 7, 8, 0, 0, 0, 0, // luma line 1
        0, 0, 0, 0, 0, 0, 0, 0, // padding lines up to the plane separation
        0, 0, 0, 0, 0, 0, 0, 0, 9, 10, 11, 12, 0, 0, 0, 0, // chroma line 0
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(buffer, expected);
}

TEST(FrameLayout, PlanarChromaIsInterleaved)
{
    // yuv422p, 4x2: luma, then two lines of U (2 bytes each), then two of V.
    FrameLayout layout{FrameLayout::Format::NV16, 4, 2, 8, 2};
    // With planeLines equal to the height, chroma follows luma directly at buffer byte 16. In the
    // packed input U starts at byte 8 and V at 8 + 2 * 2 = 12, so 20 pairs with 30 and 21 with 31.
    layout.planarChroma = true;
    ASSERT_TRUE(layout.valid());
    const std::vector<uint8_t> packed = {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 22, 23, 30, 31, 32, 33};
    ASSERT_EQ(packed.size(), layout.packedSize());
    std::vector<uint8_t> buffer(layout.bufferSize(), 0xEE);
    layout.toBuffer(packed.data(), buffer.data());
    const std::vector<uint8_t> expected = {
        1,  2,  3,  4,  0, 0, 0, 0, // luma
        5,  6,  7,  8,  0, 0, 0, 0, 20, 30, 21, 31, 0, 0, 0, 0, // U and V of line 0 in turn
        22, 32, 23, 33, 0, 0, 0, 0,
    };
    EXPECT_EQ(buffer, expected);
    // The 10-bit line would take 8 bytes and still fit the stride of 8, so planarChroma alone
    // makes this layout invalid.
    layout.format = FrameLayout::Format::NV16_10LE32;
    EXPECT_FALSE(layout.valid()) << "packed 10-bit words have no planar form here";
}

// A length prefix and a four-byte start code have the same size, so conversion replaces bytes
// without moving the payload. Input that does not parse as whole units is appended unchanged.
TEST(AnnexB, UnitsOfEachPackagingBecomeOneByteStream)
{
    struct Row {
        const char* label;
        std::vector<uint8_t> unit;
        std::vector<uint8_t> appended;
    };
    const Row rows[] = {
        {"already Annex B", {0, 0, 0, 1, 0x67, 1, 2}, {0, 0, 0, 1, 0x67, 1, 2}},
        {"three-byte start code", {0, 0, 1, 0x41, 9}, {0, 0, 1, 0x41, 9}},
        {"two length-prefixed units", {0, 0, 0, 2, 0x67, 7, 0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 7, 0, 0, 0, 1, 0x68}},
        {"length past the end: kept as is", {0, 0, 0, 9, 0x67, 7}, {0, 0, 0, 9, 0x67, 7}},
        {"forbidden bit set: kept as is", {0, 0, 0, 2, 0x80, 1}, {0, 0, 0, 2, 0x80, 1}},
        {"empty", {}, {}},
    };
    for (const Row& row : rows) {
        // The leading 0xAA shows that units are added after what the stream already holds.
        std::vector<uint8_t> stream = {0xAA};
        Device::appendAnnexB(stream, row.unit.data(), row.unit.size());
        std::vector<uint8_t> expected = {0xAA};
        expected.insert(expected.end(), row.appended.begin(), row.appended.end());
        EXPECT_EQ(stream, expected) << row.label;
    }
}

// The capture card's FIFO holding two periods, filled by the writer: a
// third period waits for a reader that reads along, however late the
// writer is, and is lost only when the oldest period has stood unread as
// long as the FIFO holds.
TEST(CaptureFifo, AFullFifoWaitsForAReaderReadingAlongAndOverrunsOnlyAReaderThatStopped)
{
    using Clock = std::chrono::steady_clock;
    constexpr size_t kPeriodBytes = 4096;
    struct Case {
        const char* what;
        Clock::duration periodLength;
        bool readerReads;
        bool written;
    } cases[] = {
        // A reader taking a period within the FIFO's 20 s of audio.
        {"reader reading along", std::chrono::seconds(10), true, true},
        // A FIFO of 2 ms of audio, unread for longer.
        {"reader stopped", std::chrono::milliseconds(1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        // With O_NONBLOCK a write to a full pipe fails with EAGAIN instead of blocking, so waiting
        // for room is left to writePeriod.
        ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        // The kernel may round the capacity up and returns what it set; the equality makes sure
        // that exactly two periods fill the pipe.
        ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, int(2 * kPeriodBytes)), int(2 * kPeriodBytes));
        // One queue serves all three writes of a case, and a fresh one starts each case, so write
        // times never carry over.
        std::deque<Clock::time_point> writtenAt;
        const std::vector<char> period(kPeriodBytes, 1);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(Device::writePeriod(ends[1], period.data(), period.size(), c.periodLength, writtenAt),
                      ssize_t(kPeriodBytes));
        std::thread reader;
        // The reader sleeps 30 ms so that the third write normally meets a full FIFO, then takes
        // one period, which is the room that write needs. Without a reader, the 5 ms pause
        // outlasts the 2 * 1 ms of audio held.
        if (c.readerReads)
            reader = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                std::vector<char> taken(kPeriodBytes);
                EXPECT_EQ(read(ends[0], taken.data(), taken.size()), ssize_t(kPeriodBytes));
            });
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const ssize_t result = Device::writePeriod(ends[1], period.data(), period.size(), c.periodLength, writtenAt);
        // Saved at once, because joining the thread or a later call may change errno.
        const int error = errno;
        if (reader.joinable())
            reader.join();
        if (c.written) {
            EXPECT_EQ(result, ssize_t(kPeriodBytes));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, EAGAIN);
        }
        close(ends[0]);
        close(ends[1]);
    }
}

} // namespace
