#include "srt_link_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testing/log_capture.h"

namespace {

using Testing::captureLog;
using Testing::occurrences;

// One thing the pipeline tells the watch: a warning from the sink (a try),
// or a look at the packets acknowledged on its connection.
struct Step {
    bool warning;
    uint64_t acked;
};
constexpr Step kTry{true, 0};
constexpr Step look(uint64_t acked)
{
    return {false, acked};
}

struct Case {
    const char* label;
    std::vector<Step> steps;
    // The loss lines logged.
    unsigned lostLines;
    // The looks (their indices among the steps) that find the link back
    // after a loss.
    std::vector<int> backsAt;
    // The return lines logged; one of them, when given.
    unsigned backLines;
    const char* backLine;
};

TEST(SrtLinkWatch, OneLineForTheLossAndOneForTheReturn)
{
    const Case cases[] = {
        {"a new connection acknowledges on two looks in a row",
         {look(7), kTry, look(0), look(0), look(4)},
         1,
         {4},
         1,
         "back after 3.0 s (tries that failed meanwhile: 0)"},
        // The sink's statistics may still be the broken connection's, whose
        // count stands still.
        {"the broken connection's count is no return",
         {look(7), kTry, look(119), look(119), look(0), look(2)},
         1,
         {5},
         1,
         "back after 4.0 s (tries that failed meanwhile: 0)"},
        // A try between two looks may have begun a new connection counting
        // from 0: its count is not set against the one before.
        {"a try between two looks",
         {look(7), kTry, look(0), kTry, look(5), kTry, look(1), look(2)},
         1,
         {7},
         1,
         "back after 6.0 s (tries that failed meanwhile: 2)"},
        {"tries that keep failing", {look(7), kTry, look(0), kTry, look(0), kTry, look(0)}, 1, {}, 0, nullptr},
        {"looks without a loss", {look(1), look(5), look(9)}, 0, {}, 0, nullptr},
        // The first connection's failed tries are no loss: the link was
        // never up. Its first acknowledgement makes it up.
        {"tries before the first connection", {kTry, look(0), kTry, look(0), look(3)}, 0, {}, 0, nullptr},
        {"a loss after the first connection came late",
         {kTry, look(0), look(3), kTry, look(0), look(2)},
         1,
         {5},
         1,
         "back after 2.0 s (tries that failed meanwhile: 0)"},
        // The losses are limited to one line in 10 s; a told loss has its
        // return told, however soon after the last return it comes.
        {"a second loss 11 s after the first, back soon",
         {look(7), kTry, look(0), look(0), look(0), look(0), look(0), look(0), look(0), look(3), look(5), look(8), kTry,
          look(0), look(2)},
         2,
         {9, 14},
         2,
         "back after 2.0 s (tries that failed meanwhile: 0)"},
        {"a second loss 3 s after the first",
         {look(7), kTry, look(0), look(3), kTry, look(0), look(2)},
         1,
         {3, 6},
         1,
         "back after 2.0 s (tries that failed meanwhile: 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SrtLinkWatch link;
        const auto start = SrtLinkWatch::Clock::now();
        std::vector<int> backsAt;
        const std::string logged = captureLog([&] {
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const auto now = start + std::chrono::seconds(i);
                const bool wasLost = link.lost();
                if (c.steps[i].warning)
                    link.onLost("Error on SRT socket: Connection\ntimeout", now);
                else if (link.onLook(c.steps[i].acked, now) && wasLost)
                    backsAt.push_back(int(i));
            }
        });
        EXPECT_EQ(backsAt, c.backsAt);
        EXPECT_EQ(occurrences(logged,
                              "SRT: the link to the server is lost (Error on SRT socket: Connection\\ntimeout);"
                              " reconnecting"),
                  c.lostLines)
            << logged;
        EXPECT_EQ(occurrences(logged, "SRT: the link to the server is back"), c.backLines) << logged;
        if (c.backLine)
            EXPECT_NE(logged.find(c.backLine), std::string::npos) << logged;
        EXPECT_EQ(link.lost(), c.steps.back().warning || (c.lostLines > 0 && backsAt.empty()));
        // Every case's link was up: looks go on only while it is lost.
        EXPECT_EQ(link.watching(), link.lost());
    }
}

// Until the server has acknowledged a packet, the looks go on, whatever the
// sink warns meanwhile.
TEST(SrtLinkWatch, LooksUntilTheLinkIsUp)
{
    SrtLinkWatch link;
    EXPECT_TRUE(link.watching());
    link.onLost("Error on SRT socket: Connection timeout");
    EXPECT_FALSE(link.onLook(0));
    EXPECT_TRUE(link.watching());
    EXPECT_FALSE(link.lost());
    EXPECT_TRUE(link.onLook(1));
    EXPECT_FALSE(link.watching());
}

} // namespace
