/*
 * Checks how counts become log lines, both through a live object and by the text function alone.
 * The tests that log run the object's whole life inside captureLog, so lines written on
 * destruction are captured too. The expected text is compared in full, which also shows that no
 * extra line was written.
 */
#include "orvik/zarp_count_report.h"

#include "orvik/zarp_receiver_refusals.h"
#include "orvik/zarp_sender_drops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/log.h"
#include "util/testing/log_capture.h"

namespace {

using OrvikCloud::ZarpCountReport;
using OrvikCloud::ZarpReceiverRefusals;
using OrvikCloud::ZarpSenderDrops;

class ZarpCountReportTest : public Testing::LogLevelTest { };

// In the burst at the show's end, counting starts at 100: 110 tells 10 at once, 111 and 115 are
// held back, and finishing at 120 tells 120 - 110 = 10 with 2 held back. Without the finish,
// destruction tells 115 - 110 = 5.
TEST_F(ZarpCountReportTest, EveryDropIsToldOnceWhenABurstEndsTheShowOrTheReport)
{
    const struct {
        const char* label;
        std::vector<uint64_t> updates; // the library's count after each send
        uint64_t showEnd; // the count when the show ends; 0: the report goes first
        std::string told;
    } rows[] = {
        {"no drop", {100, 100}, 100, ""},
        {"one drop, told at once", {100, 110, 110}, 110, "ZARP sender dropped 10 video frames waiting to be sent\n"},
        {"a burst at the show's end",
         {100, 110, 111, 115},
         120,
         "ZARP sender dropped 10 video frames waiting to be sent\n"
         "ZARP sender dropped 10 video frames waiting to be sent (2 more held back)\n"},
        {"a burst, then the report goes",
         {100, 110, 111, 115},
         0,
         "ZARP sender dropped 10 video frames waiting to be sent\n"
         "ZARP sender dropped 5 video frames waiting to be sent (2 more held back)\n"},
        {"drops counted after the last send", {100}, 120, "ZARP sender dropped 20 video frames waiting to be sent\n"},
    };
    for (const auto& row : rows) {
        const std::string told = Testing::captureLog([&] {
            ZarpSenderDrops drops("video", 100);
            for (uint64_t count : row.updates)
                drops.update(count);
            if (row.showEnd != 0) {
                drops.finish(row.showEnd);
                // The second finish brings the same count and must add no line.
                drops.finish(row.showEnd);
            }
        });
        EXPECT_EQ(told, row.told) << row.label;
    }
}

// The total is the sum of the kinds, and a kind with a count of 0 is left out: 2 and 1 give 3 with
// two reasons named.
TEST_F(ZarpCountReportTest, ReceiverRefusalsNameEachReasonSeenWithItsCount)
{
    const struct {
        ZarpCountReport::Counts added;
        const char* line;
    } rows[] = {
        {{3, 0, 0, 0, 0}, "ZARP receiver refused 3 datagrams: 3 from outside the session"},
        {{0, 2, 0, 0, 1}, "ZARP receiver refused 3 datagrams: 2 undecipherable, 1 cut by the socket"},
        {{1, 1, 1, 1, 1},
         "ZARP receiver refused 5 datagrams: 1 from outside the session, 1 undecipherable, 1 not a packet, "
         "1 for another device, 1 cut by the socket"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZarpReceiverRefusals::describe(row.added), row.line);
}

TEST_F(ZarpCountReportTest, KindsAddedWhileALineIsHeldBackAreToldTogether)
{
    const std::string told = Testing::captureLog([&] {
        ZarpCountReport report({0, 0, 0, 0, 0}, &ZarpReceiverRefusals::describe);
        report.update({0, 4, 0, 0, 0}); // a wrong key: told at once
        report.update({2, 4, 0, 0, 0}); // a stranger: held back
        report.update({2, 4, 0, 0, 1}); // a cut datagram: held back
        // Adds nothing, so the pending line waits for the report's end, where the difference from
        // the last line is {2, 0, 0, 0, 1}, 3 in all.
        report.update({2, 4, 0, 0, 1}); // nothing new, the interval not over
    });
    EXPECT_EQ(told,
              "ZARP receiver refused 4 datagrams: 4 undecipherable\n"
              "ZARP receiver refused 3 datagrams: 2 from outside the session, 1 cut by the socket"
              " (2 more held back)\n");
}

} // namespace
