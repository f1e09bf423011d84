// The receive statistics of monitor streams: losses counted from gaps in
// the sequence ids, steps back logged, low ids left unchecked.
#include "orvik/zarp_rx_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testing/log_capture.h"

namespace {

// Feeds each row's ids to a fresh counter and checks both the totals and the captured log, since a
// step back shows in the log alone.
TEST(ZarpRxStats, LossesAndBackwardSteps)
{
    struct Row {
        const char* label;
        std::vector<uint16_t> ids;
        uint32_t lost;
        const char* logged;
    };
    // The first id of a row has nothing before it and goes unchecked. After 41 the counter expects
    // 42, so 45 means 42, 43 and 44 were missed; in the last row 10 is not above 32, so the jump
    // to 20 passes.
    const std::vector<Row> rows = {
        {"a gap of three", {40, 41, 45}, 3, "ZarpRx: video: Network drop 3 video frames. SeqID expected=42 got=45"},
        {"backwards", {40, 39}, 0, "ZarpRx: video: SeqID went backwards! Expected:41 got Seq:39"},
        {"low ids unchecked", {10, 20}, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OrvikCloud::ZarpRxStats stats("video");
        Testing::LogCapture log;
        for (uint16_t id : row.ids)
            stats.count(id, 1000);
        const std::string text = log.take();
        EXPECT_EQ(stats.lost, row.lost);
        EXPECT_EQ(stats.received, row.ids.size());
        if (row.logged) {
            EXPECT_NE(text.find(row.logged), std::string::npos) << text;
        } else {
            // A null text means that no line of the counter may appear.
            EXPECT_EQ(text.find("ZarpRx"), std::string::npos) << text;
        }
    }
}

} // namespace
