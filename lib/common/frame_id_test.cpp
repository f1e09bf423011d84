#include "common/frame_id.h"

#include <gtest/gtest.h>

namespace {

// Each pair once in each direction: the distance back is the negation of
// the distance there, except at exactly half the range, which counts as
// ahead both ways.
TEST(FrameId, DistanceAndOrderAtTheWrap)
{
    struct Row {
        uint32_t from, to;
        int32_t distance;
        const char* label;
    };
    const Row rows[] = {
        {5, 5, 0, "equal"},
        {32767, 32767, 0, "equal at the top"},
        {100, 101, 1, "one step"},
        {100, 103, 3, "a few steps with gaps"},
        {32767, 0, 1, "one step across the wrap"},
        {32765, 2, 5, "a few steps across the wrap"},
        {0, 32767, -1, "one step back across the wrap"},
        {0, 16383, 16383, "half the range less one ahead"},
        {20000, 3615, 16383, "half the range less one ahead across the wrap"},
        {0, 16384, 16384, "half the range counts as ahead"},
        {16384, 0, 16384, "half the range across the wrap counts as ahead"},
        {0, 16385, -16383, "half the range and one is behind"},
        {32767, 16384, -16383, "half the range and one across the wrap is behind"},
        {0x8000 | 7, 0x10000 | 9, 2, "bits above the fifteen are ignored"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(frameIdDistance(row.from, row.to), row.distance) << row.from << " -> " << row.to;
        EXPECT_EQ(frameIdBefore(row.from, row.to), row.distance > 0) << row.from << " -> " << row.to;
        if ((row.distance & kFrameIdMask) != kFrameIdHalfRange) {
            EXPECT_EQ(frameIdDistance(row.to, row.from), -row.distance) << row.to << " -> " << row.from;
            EXPECT_EQ(frameIdBefore(row.to, row.from), row.distance < 0) << row.to << " -> " << row.from;
        }
    }
}

// A run of ids that steps forward through the whole range and past the
// wrap is in order and one step apart at every pair.
TEST(FrameId, EveryStepForwardThroughTheWrap)
{
    for (uint32_t id = 0; id < 2 * kFrameIdRange; ++id) {
        const uint32_t next = (id + 1) & kFrameIdMask;
        ASSERT_EQ(frameIdDistance(id, next), 1) << id;
        ASSERT_TRUE(frameIdBefore(id, next)) << id;
        ASSERT_FALSE(frameIdBefore(next, id)) << id;
    }
}

} // namespace
