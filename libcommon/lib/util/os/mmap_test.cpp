/*
 * Checks the mapping class against in-memory files and the buffer helper against the kernel's own
 * account of the process's memory. Contents are compared through both the mapping and the
 * descriptor, which see the same pages under MAP_SHARED. Ownership is tested by touching memory
 * after an owner has gone.
 */
#include "util/os/mmap.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>

#include "util/fd.h"
#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {
// memfd_create gives a file without a path, and ftruncate sizes it, since touching a mapped page
// wholly past the end of a file raises SIGBUS.
Fd makeBuffer(size_t size)
{
    Fd fd(memfd_create("mmap_test", MFD_CLOEXEC));
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
}
} // namespace

TEST(MMapAligned, MapsFromThePageBelowTheOffset)
{
    // The numbers below hold for 4096-byte pages: 5000 is 904 bytes into the second page, and 904
    // + 100 makes 1004.
    ASSERT_EQ(pageSize(), 4096u);
    Fd fd = makeBuffer(8192);
    const char marker[] = "payload";
    ASSERT_EQ(pwrite(fd.get(), marker, sizeof marker, 5000), static_cast<ssize_t>(sizeof marker));

    MMapAligned map(fd.get(), 5000, 100, PROT_READ | PROT_WRITE, MAP_SHARED);
    ASSERT_TRUE(map.valid());
    EXPECT_EQ(map.mappedLength(), 1004u);
    EXPECT_EQ(map.payloadOffset(), 904u);
    EXPECT_EQ(map.payloadLength(), 100u);
    EXPECT_EQ(memcmp(map.payload(), marker, sizeof marker), 0);
}

TEST(MMapAligned, MoveLeavesTheSourceInert)
{
    Fd fd = makeBuffer(4096);
    MMapAligned a(fd.get(), 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED);
    void* base = a.base();
    MMapAligned b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.base(), base);
    {
        MMapAligned gone(std::move(a));
    } // destroying an inert mapping unmaps nothing
    // If the inert object had unmapped the range, this write would crash. Reading the byte back
    // through the descriptor shows that it reached the file.
    static_cast<char*>(b.payload())[0] = 'x'; // still mapped
    char c;
    ASSERT_EQ(pread(fd.get(), &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
}

TEST(MMapAligned, KeepLeavesTheMappingInPlace)
{
    Fd fd = makeBuffer(4096);
    void* base;
    size_t length;
    {
        MMapAligned map(fd.get(), 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED);
        map.setKeep(true);
        base = map.base();
        length = map.mappedLength();
    }
    // The write proves the mapping outlived its object. Nothing owns it any more, so the test
    // unmaps it with the base and length it saved.
    static_cast<char*>(base)[0] = 'k';
    EXPECT_EQ(munmap(base, length), 0);
}

TEST(MMapAligned, FailureLeavesNoMappingAndLogsOneErrorLine)
{
    MMapAligned map;
    // Descriptor -1 makes mmap fail with EBADF, the 9 in the expected line. The failed object is
    // move-assigned, so the result has to stay invalid through that too.
    const std::string out = Testing::captureLog([&] { map = MMapAligned(-1, 0, 100, PROT_READ, MAP_SHARED); });
    EXPECT_FALSE(map.valid());
    EXPECT_EQ(map.payload(), nullptr);
    EXPECT_EQ(out.rfind("libcommon/lib/util/os/mmap:", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.find(' ') + 1), "Failed to mmap: 9: Bad file descriptor\n");
}

namespace {
// The smaps block of the mapping that holds `address`.
std::string smapsOf(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line, block;
    bool inside = false;
    const auto at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        // Mapping headers start with "from-to" in hex. A field line such as "Anonymous:" can also
        // begin with a hex digit, so the dash is checked as well.
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            // The next header ends the wanted block; the return after the loop serves a block that
            // is the last in the file.
            if (inside)
                return block;
            inside = at >= from && at < to;
            block.clear();
        }
        if (inside)
            block += line + "\n";
    }
    return block;
}
} // namespace

TEST(ReserveLargeBuffer, GrowsIntoHugePageMemoryAndKeepsABufferThatIsLargeEnough)
{
    std::vector<uint8_t> buffer(100, 7);
    const size_t size = size_t{8} << 20;
    reserveLargeBuffer(buffer, size);
    ASSERT_GE(buffer.capacity(), size);
    EXPECT_TRUE(buffer.empty()); // the old bytes are given up
    buffer.resize(size);
    // Asked for huge pages (madvise's "hg"), where the kernel has them at all.
    if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
        // The middle is looked up because the advice leaves out the partial huge pages at both
        // ends, which may be listed as separate mappings. An 8 MiB buffer has its middle inside
        // the advised part wherever it starts.
        const std::string mapping = smapsOf(buffer.data() + size / 2);
        EXPECT_NE(mapping.find("VmFlags:"), std::string::npos) << mapping;
        EXPECT_NE(mapping.substr(mapping.find("VmFlags:")).find(" hg"), std::string::npos) << mapping;
    }

    // Large enough already: the same memory, its bytes kept.
    buffer[0] = 42;
    const uint8_t* before = buffer.data();
    reserveLargeBuffer(buffer, size / 2);
    EXPECT_EQ(buffer.data(), before);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer[0], 42);
}
