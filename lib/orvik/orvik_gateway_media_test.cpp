// The gateway's media roads on their own: the throttle of the peer's
// input-format requests, and the show-connected time that early video is
// measured against.
#include "orvik/orvik_gateway_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/dispatcher_thread.h"
#include "gst_pipeline/capture_time_probe.h"
#include "util/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Testing::captureLog;

TEST(InputFormatRequestThrottle, OneRequestOutstandingRepeatedAtMostOnceASecond)
{
    // Ask calls mayAsk() and checks its result, while Answer calls answered(), which has no
    // result; the false in the Answer entries is filler that is never read.
    enum Step { Ask, Answer };
    struct Event {
        // Counted from one common start, not from the previous event. The times are handed to the
        // throttle as arguments, so no row has to sleep.
        Step step;
        std::chrono::milliseconds at;
        bool asked; // for Ask: whether the request may go out
    };
    struct Row {
        const char* label;
        std::vector<Event> events;
    };
    // clang-format off
    const Row rows[] = {
        {"the first request goes out", {{Ask, 0ms, true}}},
        {"a second within the second waits", {{Ask, 0ms, true}, {Ask, 999ms, false}}},
        {"a second without answer: asked again", {{Ask, 0ms, true}, {Ask, 1000ms, true}}},
        {"the repeat restarts the second", {{Ask, 0ms, true}, {Ask, 1000ms, true}, {Ask, 1999ms, false},
                                            {Ask, 2000ms, true}}},
        {"refused requests do not restart it", {{Ask, 0ms, true}, {Ask, 500ms, false}, {Ask, 1000ms, true}}},
        {"an answer lets the next go at once", {{Ask, 0ms, true}, {Answer, 10ms, false}, {Ask, 20ms, true},
                                                {Ask, 30ms, false}}},
        {"an answer before any request changes nothing", {{Answer, 0ms, false}, {Ask, 0ms, true}}},
    };
    // clang-format on
    const auto start = std::chrono::steady_clock::now();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row needs a new throttle, because a request left outstanding by one row would hold
        // back the first request of the next.
        InputFormatRequestThrottle throttle;
        for (const Event& event : row.events) {
            SCOPED_TRACE(event.at.count());
            if (event.step == Answer)
                throttle.answered();
            else
                EXPECT_EQ(throttle.mayAsk(start + event.at), event.asked);
        }
    }
}

class GatewayMedia : public ::testing::Test {
protected:
    GatewayMedia()
        : mService("service"),
          mMedia(mClient, &mService.dispatcher(), [this](unsigned reason) { mRequests.push_back(reason); })
    { }

    // Members are built in this order and destroyed in reverse. mMedia takes the client and this
    // thread's dispatcher, and its callback pushes into mRequests, so it has to stay the last one
    // declared.
    DispatcherThread mService;
    OrvikClient mClient;
    std::vector<unsigned> mRequests;
    OrvikGatewayMedia mMedia;
};

TEST_F(GatewayMedia, InputFormatRequestsWaitForTheAnswer)
{
    mMedia.requestInputFormat(0);
    mMedia.requestInputFormat(0);
    EXPECT_EQ(mRequests, (std::vector<unsigned>{0})) << "one request outstanding";
    // Counts as the answer to the request with reason 0. Without it the next request, coming well
    // within a second, would be held back like the second one above.
    mMedia.noteVideoConfigured();
    mMedia.requestInputFormat(3);
    EXPECT_EQ(mRequests, (std::vector<unsigned>{0, 3})) << "the answer lets the next go";
}

TEST_F(GatewayMedia, VideoFromBeforeTheShowConnectedIsWarnedAbout)
{
    struct Row {
        const char* label;
        // {true, false, true} is a show that connects, goes and connects again, so the time that
        // counts is that of the second connect.
        std::vector<bool> show; // live-show connection changes, in order
        int64_t videoNs; // the frame's time after the show connected (or now)
        std::string warning; // empty: none
    };
    // clang-format off
    const Row rows[] = {
        {"no show: nothing to be early for", {}, -40000000, ""},
        {"40 ms before the show connected", {true}, -40000000, "WARNING! Sending video from 40ms before Show Connected!"},
        {"under a millisecond early still counts", {true}, -1, "WARNING! Sending video from 0ms before Show Connected!"},
        {"the same moment is not early", {true}, 0, ""},
        {"after it", {true}, 5000000, ""},
        {"the show went: its time with it", {true, false}, -40000000, ""},
        {"a new show: its own time", {true, false, true}, -2000000, "WARNING! Sending video from 2ms before Show Connected!"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        for (bool connected : row.show)
            mMedia.noteShowConnected(connected);
        // A time is expected exactly when the last change was a connect. The empty() check comes
        // first because back() on an empty vector is undefined.
        const std::optional<int64_t> show = mMedia.showConnectedTime();
        EXPECT_EQ(show.has_value(), !row.show.empty() && row.show.back());
        // With no show there is no time to count from, so the present time is the base. With one,
        // -2000000 gives a frame 2 ms older than the show.
        const uint64_t timestamp = uint64_t(show.value_or(int64_t(monotonicRawNs())) + row.videoNs);
        const std::string log = captureLog([&] { mMedia.noteVideoSent(timestamp); });
        // The warning gives whole milliseconds, cut off: 40000000 ns reads as 40ms and 1 ns as
        // 0ms.
        if (row.warning.empty())
            EXPECT_EQ(log.find("WARNING!"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(row.warning), std::string::npos) << log;
        // Every early frame of a show would warn: the show's first does.
        const std::string again = captureLog([&] { mMedia.noteVideoSent(timestamp); });
        EXPECT_EQ(again.find("WARNING!"), std::string::npos) << again;
        // The timestamp is kept whether or not the frame was warned about.
        EXPECT_EQ(mMedia.lastVideoTimestamp(), std::optional<uint64_t>(timestamp)) << "the audio pacer's reference";
        // The rows share one mMedia. Ending each without a show makes the next row's connect a
        // real change, with its own time and its own first warning.
        mMedia.noteShowConnected(false);
    }
}

} // namespace
