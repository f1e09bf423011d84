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

// A stream's end is recorded as an entry of value -1 at time 0.
struct Recorder : Queue::Observer {
    std::mutex mutex;
    std::vector<Emitted> seen;
    void onSample(int index, unsigned long timestamp, int& value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({index, timestamp, value});
    }
    void onEnd(int index) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({index, 0, -1});
    }
};

constexpr int A = Queue::kAudio;
constexpr int V = Queue::kVideo;

// A push at this time ends the stream instead (end()).
constexpr unsigned long kEnd = ~0ul;

// An entry waits for the other stream's next one, unless that stream has
// ended; a stream's end is told after its last entry.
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
        {"the audio queued behind the ended video goes, and so does the audio after it",
         {{V, 0}, {A, 5}, {V, 10}, {A, 15}, {V, kEnd}, {A, 20}},
         {{V, 0, 0}, {A, 5, 1}, {V, 10, 2}, {A, 15, 3}, {V, 0, -1}, {A, 20, 5}}},
        {"the ended video's last entry still waits for the audio before it",
         {{V, 0}, {A, 5}, {V, 10}, {V, kEnd}, {A, 8}, {A, 20}},
         {{V, 0, 0}, {A, 5, 1}, {A, 8, 4}, {V, 10, 2}, {A, 20, 5}, {V, 0, -1}}},
        {"an ended audio lets the video pass",
         {{V, 0}, {A, 5}, {V, 10}, {A, kEnd}, {V, 20}, {V, kEnd}},
         {{V, 0, 0}, {A, 5, 1}, {V, 10, 2}, {A, 0, -1}, {V, 20, 4}, {V, 0, -1}}},
        {"a stream that ends before any entry of its own", {{A, kEnd}, {V, 0}}, {{A, 0, -1}, {V, 0, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Recorder out;
        Queue queue(&out);
        int value = 0;
        for (const Push& push : row.pushes) {
            if (push.timestamp == kEnd)
                queue.end(push.index);
            else
                EXPECT_EQ(queue.push(push.index, push.timestamp, int(value)), STATUS_OK);
            ++value;
        }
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
