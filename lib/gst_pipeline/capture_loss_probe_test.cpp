/*
 * Feeds lists of buffer times straight into the probe's see and checks both the samples it counts
 * and the lines it logs. No pad or pipeline is involved, so the times alone decide the result.
 * Each row gets a probe of its own, which is destroyed while the log is still captured, so that a
 * count held back by the rate limit shows up in the text as well.
 */
#include "gst_pipeline/capture_loss_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/testing/log_capture.h"

namespace {

constexpr uint64_t kRate = 48000;
constexpr uint64_t kPeriod = 1024;
constexpr uint64_t kNone = GST_CLOCK_TIME_NONE;

// The time of a sample, as the source stamps it from the sample count.
uint64_t at(uint64_t sample)
{
    return gst_util_uint64_scale(sample, GST_SECOND, kRate);
}

class CaptureLossProbeTest : public Testing::LogLevelTest { };

TEST_F(CaptureLossProbeTest, CountsTheSamplesMissingBeforeEachBufferAndTellsThemOnceLimited)
{
    const struct {
        const char* label;
        std::vector<uint64_t> times; // of buffers kPeriod samples long
        // Two overruns add up: 100 ms and then a further 200 ms are 4800 + 9600 = 14400 samples.
        uint64_t lost;
        std::string told; // the lines, but for the count told at the probe's end
        bool heldAtEnd; // a line was held back, its count told at the end
    } rows[] = {
        {"a capture that follows on", {at(0), at(1024), at(2048)}, 0, "", false},
        {"the source's ring buffer overran: its times jump with its offsets",
         {at(0), at(1024), at(2048 + 4096)},
         4096,
         "Captured audio lost before 128 ms: 85 ms (85 ms lost in all)\n",
         false},
        {"the card overran: the times jump to the running time",
         {at(0), at(1024), at(2048) + 500 * GST_MSECOND, at(3072) + 500 * GST_MSECOND},
         24000,
         "Captured audio lost before 542 ms: 500 ms (500 ms lost in all)\n",
         false},
        {"two overruns: the second is counted, its line held back",
         {at(0), at(1024) + 100 * GST_MSECOND, at(2048) + 300 * GST_MSECOND},
         14400,
         "Captured audio lost before 121 ms: 100 ms (100 ms lost in all)\n",
         true},
        {"a rounding of the sample-count time is no loss", {at(0), at(1024) + 1}, 0, "", false},
        {"a buffer without a time", {at(0), kNone, at(2048)}, 0, "", false},
    };
    for (const auto& row : rows) {
        uint64_t lost = 0;
        const std::string told = Testing::captureLog([&] {
            CaptureLossProbe probe(kRate);
            for (uint64_t pts : row.times)
                probe.see(pts, pts == kNone ? kNone : at(kPeriod));
            // Read before the lambda ends, as the probe is gone after it.
            lost = probe.lostSamples();
        });
        EXPECT_EQ(lost, row.lost) << row.label;
        EXPECT_EQ(told.substr(0, row.told.size()), row.told) << row.label;
        // The min keeps substr from throwing when less was logged than the row expects.
        const std::string rest = told.substr(std::min(row.told.size(), told.size()));
        if (row.heldAtEnd) {
            EXPECT_NE(rest.find("capture_loss_probe:"), std::string::npos) << row.label << ": " << rest;
        }
        EXPECT_EQ(rest.find(" (1 more held back)\n") != std::string::npos, row.heldAtEnd) << row.label << ": " << rest;
        // Counting line ends catches a stray extra line, which the prefix check above would let
        // through.
        EXPECT_EQ(Testing::occurrences(told, "\n"), Testing::occurrences(row.told, "\n") + (row.heldAtEnd ? 1 : 0))
            << row.label << ": " << told;
    }
}

} // namespace
