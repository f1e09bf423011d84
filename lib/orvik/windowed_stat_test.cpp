#include "orvik/windowed_stat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>

namespace {

TEST(WindowedStat, EmptyAndReset)
{
    WindowedStat stat;
    EXPECT_EQ(stat.min(), 0u);
    EXPECT_EQ(stat.max(), 0u);
    EXPECT_EQ(stat.average(), 0u);
    stat.add(7);
    stat.add(9);
    EXPECT_EQ(stat.average(), 8u);
    stat.reset();
    EXPECT_EQ(stat.count(), 0u);
    EXPECT_EQ(stat.max(), 0u);
}

// The extremes of the samples still in the window, not of one that was
// overwritten: a large early sample stops counting once the window has
// moved past it.
TEST(WindowedStat, ExtremesSlideWithTheWindow)
{
    WindowedStat stat(4);
    for (uint64_t sample : {100, 5, 6, 7})
        stat.add(sample);
    EXPECT_EQ(stat.max(), 100u);
    stat.add(8); // 100 leaves
    EXPECT_EQ(stat.max(), 8u);
    EXPECT_EQ(stat.min(), 5u);
    stat.add(9); // 5 leaves
    EXPECT_EQ(stat.min(), 6u);
    EXPECT_EQ(stat.average(), (6u + 7 + 8 + 9) / 4);
}

TEST(WindowedStat, MatchesARecountOfTheWindow)
{
    for (const size_t window : {size_t{1}, size_t{7}, WindowedStat::kWindow}) {
        WindowedStat stat(window);
        std::deque<uint64_t> recent;
        std::mt19937_64 random(window);
        for (int i = 0; i < 5000; ++i) {
            // Runs of rising and falling values as well as noise.
            const uint64_t sample = i % 300 < 100 ? random() % 1000 : (i % 300 < 200 ? i : 5000 - i);
            stat.add(sample);
            recent.push_back(sample);
            if (recent.size() > window)
                recent.pop_front();
            ASSERT_EQ(stat.max(), *std::max_element(recent.begin(), recent.end())) << window << "/" << i;
            ASSERT_EQ(stat.min(), *std::min_element(recent.begin(), recent.end())) << window << "/" << i;
            ASSERT_EQ(stat.average(), std::accumulate(recent.begin(), recent.end(), uint64_t{0}) / recent.size());
        }
    }
}

} // namespace
