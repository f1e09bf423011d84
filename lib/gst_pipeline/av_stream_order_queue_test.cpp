// The ordering of two timestamped streams, as a plain object.

#include "gst_pipeline/av_stream_order_queue.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/log_capture.h"

namespace {

using Queue = AVStreamOrderQueue<unsigned long, int>;

struct Emitted {
    int index;
    unsigned long timestamp;
    int value;
    bool operator==(const Emitted& o) const { return index == o.index && timestamp == o.timestamp && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Emitted& e)
{
    return os << (e.index == 0 ? "A" : "V") << e.timestamp << "#" << e.value;
}

struct Recorder : Queue::Observer {
    std::mutex mutex;
    std::vector<Emitted> seen;
    void onSample(int index, unsigned long timestamp, int& value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({index, timestamp, value});
    }
    // An end stands in the sequence as the stream's entry 0 with value -1.
    void onEnd(int index) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({index, 0, -1});
    }
};

constexpr int A = Queue::kAudio;
constexpr int V = Queue::kVideo;

TEST(AVStreamOrderQueue, EmitsInTimestampOrderOnceBothStreamsHaveEntries)
{
    struct Push {
        int index;
        unsigned long timestamp;
    };
    struct Row {
        const char* label;
        std::vector<Push> pushes;
        std::vector<Emitted> expected;
        // The longest wait for the other stream; 0 for none.
        unsigned long maxWait = 0;
    };
    const Row rows[] = {
        {"audio before the first video is held, then dropped", {{A, 10}, {A, 20}, {V, 30}, {A, 40}}, {{V, 30, 2}}},
        {"equal timestamps emit the video first",
         {{V, 100}, {A, 100}, {A, 110}, {V, 120}},
         {{V, 100, 0}, {A, 100, 1}, {A, 110, 2}}},
        {"from the first video on audio passes",
         {{V, 0}, {A, 5}, {V, 10}, {A, 15}, {A, 20}, {V, 30}},
         {{V, 0, 0}, {A, 5, 1}, {V, 10, 2}, {A, 15, 3}, {A, 20, 4}}},
        {"a lone stream waits for the other", {{V, 0}, {V, 10}, {V, 20}}, {}},
        // A stream that stalls holds the other no longer than the longest
        // wait: its entries go on alone once that much older than the newest
        // of their own, and the order holds again when the other comes back.
        {"video stalls: the audio goes on 50 behind its newest",
         {{V, 0}, {A, 10}, {A, 40}, {A, 70}, {A, 100}, {V, 110}},
         {{V, 0, 0}, {A, 10, 1}, {A, 40, 2}, {A, 70, 3}, {A, 100, 4}},
         50},
        {"audio stalls: the video goes on alone", {{V, 0}, {V, 30}, {V, 60}, {V, 90}}, {{V, 0, 0}, {V, 30, 1}}, 50},
        {"audio before the first video still goes nowhere",
         {{A, 0}, {A, 30}, {A, 60}, {V, 70}, {A, 80}},
         {{V, 70, 3}},
         50},
        {"within the wait the order holds",
         {{V, 0}, {A, 20}, {A, 40}, {V, 30}},
         {{V, 0, 0}, {A, 20, 1}, {V, 30, 3}},
         50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Recorder out;
        Queue queue(&out);
        if (row.maxWait)
            queue.mMaxWait = row.maxWait;
        int value = 0;
        for (const Push& push : row.pushes)
            queue.push(push.index, push.timestamp, value++);
        EXPECT_EQ(out.seen, row.expected);
    }
}

TEST(AVStreamOrderQueue, AStreamThatIsNotExpectedDoesNotHoldTheOther)
{
    Recorder out;
    Queue queue(&out);
    queue.mHasAudio = false;
    queue.push(V, 10, 1);
    queue.push(V, 20, 2);
    EXPECT_EQ(out.seen, (std::vector<Emitted>{{V, 10, 1}, {V, 20, 2}}));

    Recorder audioOnly;
    Queue audioQueue(&audioOnly);
    audioQueue.mHasVideo = false;
    audioQueue.push(A, 10, 1);
    EXPECT_EQ(audioOnly.seen, (std::vector<Emitted>{{A, 10, 1}}));
}

TEST(AVStreamOrderQueue, AListBeyondItsLimitIsEmptiedWhole)
{
    Recorder out;
    Queue queue(&out);
    queue.mMaxAudio = 64;
    queue.mMaxVideo = 64;
    std::string log = Testing::captureLog([&] {
        for (int i = 0; i < 64; ++i)
            queue.push(V, 10ul * i, int(i));
    });
    EXPECT_EQ(log.find("AVQ: Dropping"), std::string::npos);
    EXPECT_EQ(queue.size(V), 64u);
    log = Testing::captureLog([&] { queue.push(V, 640, 64); });
    EXPECT_NE(log.find("AVQ: Dropping 65 entries"), std::string::npos) << log;
    EXPECT_EQ(queue.size(V), 0u);
    EXPECT_TRUE(out.seen.empty());

    // A limit of 0 is no limit.
    queue.mMaxAudio = 0;
    log = Testing::captureLog([&] {
        for (int i = 0; i < 100; ++i)
            queue.push(A, i, int(i));
    });
    EXPECT_EQ(log.find("AVQ: Dropping"), std::string::npos);
    EXPECT_EQ(queue.size(A), 100u);
}

// A stream that stalls for good fills the other one's list again and again:
// its drops are told once per interval.
TEST(AVStreamOrderQueue, RepeatedDropsAreToldOncePerInterval)
{
    Recorder out;
    Queue queue(&out);
    queue.mMaxVideo = 4;
    const std::string log = Testing::captureLog([&] {
        for (int i = 0; i < 500; ++i)
            queue.push(V, 10ul * i, int(i));
    });
    EXPECT_EQ(Testing::occurrences(log, "AVQ: Dropping 5 entries"), 1u) << log.substr(0, 500);
    EXPECT_EQ(queue.size(V), 0u);
}

// A stream's end: the other stream no longer waits for the ended one (until
// a reset), whose last entries still go in timestamp order; the end itself
// is told after them.
TEST(AVStreamOrderQueue, AnEndedStreamHoldsTheOtherNoLonger)
{
    struct Row {
        const char* label;
        int ended;
        std::vector<Emitted> expected;
    };
    const Row rows[] = {
        {"video ends", V, {{V, 10, 1}, {A, 15, 2}, {V, 0, -1}, {A, 30, 3}, {A, 40, 4}}},
        // The audio's last entry still waits for the video to pass it; its
        // end is told once it has gone.
        {"audio ends", A, {{V, 10, 1}, {A, 15, 2}, {V, 35, 3}, {A, 0, -1}, {V, 45, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Recorder out;
        Queue queue(&out);
        queue.push(V, 10, 1);
        queue.push(A, 15, 2); // emits V10; A15 waits for video
        queue.endStream(row.ended);
        const int other = row.ended == V ? A : V;
        queue.push(other, other == A ? 30 : 35, 3);
        queue.push(other, other == A ? 40 : 45, 4);
        EXPECT_EQ(out.seen, row.expected);

        queue.reset();
        queue.push(V, 50, 5);
        queue.push(V, 60, 6);
        EXPECT_EQ(queue.size(V), 2u) << "after a reset both streams are waited for again";
    }
}

TEST(AVStreamOrderQueue, FlushEmitsEverythingInOrderAndResetStartsAnew)
{
    Recorder out;
    Queue queue(&out);
    queue.push(A, 5, 0); // held: no video yet
    queue.push(A, 25, 1);
    queue.flush();
    queue.push(V, 10, 2);
    queue.push(V, 20, 3);
    queue.push(A, 15, 4); // emits V10
    queue.flush();
    EXPECT_EQ(out.seen, (std::vector<Emitted>{{A, 5, 0}, {A, 25, 1}, {V, 10, 2}, {A, 15, 4}, {V, 20, 3}}));
    EXPECT_FALSE(queue.dropsAudioUntilVideo());

    queue.push(A, 30, 5);
    queue.reset();
    EXPECT_EQ(queue.size(A), 0u);
    EXPECT_TRUE(queue.dropsAudioUntilVideo());
}

// Two producer threads: the observer still sees one merged sequence in
// timestamp order.
TEST(AVStreamOrderQueue, TwoThreadsProduceOneOrderedSequence)
{
    Recorder out;
    Queue queue(&out);
    constexpr int kEntries = 2000;
    queue.push(V, 0, -1);
    std::thread audio([&] {
        for (int i = 1; i <= kEntries; ++i)
            queue.push(A, 3ul * i, int(i));
    });
    std::thread video([&] {
        for (int i = 1; i <= kEntries; ++i)
            queue.push(V, 5ul * i, int(i));
    });
    audio.join();
    video.join();
    queue.flush();
    ASSERT_EQ(out.seen.size(), 2u * kEntries + 1);
    for (size_t i = 1; i < out.seen.size(); ++i)
        ASSERT_LE(out.seen[i - 1].timestamp, out.seen[i].timestamp) << "at " << i;
}

} // namespace
