// Buffer returns as the simulator counts them: per description sent out,
// whatever the kernel merges in its close reports.
#include "copro/buffer_registry.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "common/open_fd_count_test_util.h"

namespace Copro {
namespace {

TEST(BufferRegistry, CountsEveryDescriptionsClose)
{
    struct Case {
        const char* what;
        int sent; // descriptions sent out
        int closed; // of them closed, back to back, before the simulator looks
        bool mapOne; // the first stays mapped after its descriptor is closed
        unsigned outstanding;
        unsigned returns;
    };
    const Case cases[] = {
        {"two closed back to back", 2, 2, false, 0, 1},
        {"one of two closed", 2, 1, false, 1, 0},
        {"closed but still mapped", 1, 1, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferRegistry registry;
        const char payload[] = "pcm";
        const uint32_t key = registry.create(4096, payload, sizeof payload, 0);
        ASSERT_NE(0u, key);
        std::vector<Fd> out;
        for (int i = 0; i < c.sent; ++i) {
            out.push_back(registry.openForSending(key));
            ASSERT_TRUE(out.back().valid());
        }
        void* mapping = MAP_FAILED;
        if (c.mapOne) {
            mapping = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, out[0].get(), 0);
            ASSERT_NE(MAP_FAILED, mapping);
        }
        for (int i = 0; i < c.closed; ++i)
            out[i].reset();
        registry.collectReturns();
        BufferInfo info;
        ASSERT_TRUE(registry.find(key, info));
        EXPECT_EQ(c.outstanding, info.outstanding);
        EXPECT_EQ(c.returns, info.returns);
        if (mapping != MAP_FAILED) {
            munmap(mapping, 4096);
            registry.collectReturns();
            ASSERT_TRUE(registry.find(key, info));
            EXPECT_EQ(0u, info.outstanding);
            EXPECT_EQ(1u, info.returns);
        }
    }
}

// Keys are tagged in their top byte and never repeat, so no ordinary word
// (a count, a status) names a buffer.
TEST(BufferRegistry, KeysAreTaggedAndDistinct)
{
    BufferRegistry registry;
    std::set<uint32_t> keys;
    for (int i = 0; i < 200; ++i) {
        const uint32_t key = registry.create(64, nullptr, 0, 0);
        EXPECT_EQ(kBufferKeyTag, key & kBufferKeyTagMask);
        EXPECT_TRUE(keys.insert(key).second);
    }
    EXPECT_FALSE(registry.noteHandBack(0x100));
    EXPECT_TRUE(registry.noteHandBack(*keys.begin()));
}

// A program's buffer, met in a query, is kept (its own description) until
// the co-processor gives it back for good; the simulator's own buffers are
// never forgotten.
TEST(BufferRegistry, ForgetsAProgramsBufferOnly)
{
    BufferRegistry registry;
    const int before = openFdCount();
    Fd program(memfd_create("program-buffer", MFD_CLOEXEC));
    ASSERT_TRUE(program.valid());
    ASSERT_EQ(0, ftruncate(program.get(), 4096));
    const uint32_t key = registry.identify(program.get());
    ASSERT_NE(0u, key);
    EXPECT_EQ(key, registry.identify(program.get())) << "met again: the same buffer";
    EXPECT_EQ(before + 2, openFdCount()) << "the program's and the registry's own";

    EXPECT_TRUE(registry.forget(key));
    BufferInfo info;
    EXPECT_FALSE(registry.find(key, info));
    EXPECT_EQ(before + 1, openFdCount()) << "the registry's description is closed";
    EXPECT_FALSE(registry.forget(key));

    const uint32_t own = registry.create(64, nullptr, 0, 0);
    EXPECT_FALSE(registry.forget(own));
    EXPECT_TRUE(registry.find(own, info));
}

} // namespace
} // namespace Copro
