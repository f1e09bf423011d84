#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/log.h"
#include "util/log_rate_limit.h"

// Merges two timestamped streams, audio (index 0) and video (index 1), into
// one sequence in timestamp order. An entry waits until the other stream has
// an entry to compare with; with equal timestamps video goes first. Audio
// that comes due before the first video entry is dropped, so a muxer never
// starts on audio alone. With a longest wait set, a stream that stalls holds
// the other no longer than that: an entry that much older than the newest of
// its own stream goes on alone, as a live muxer does after its latency.
//
//   struct Out : AVStreamOrderQueue<unsigned long, Sample>::Observer {
//       void onSample(int index, unsigned long ts, Sample& s) override { ... }
//   } out;
//   AVStreamOrderQueue<unsigned long, Sample> queue(&out);
//   queue.push(1, 100, std::move(videoSample));
//   queue.push(0, 120, std::move(audioSample));  // emits the video entry
//
// Threads: push() and flush() may be called from any thread. The entries
// leave through one emit loop at a time, so the observer sees them in order;
// the list mutex is never held while the observer runs.
template <class Timestamp, class Entry>
class AVStreamOrderQueue {
public:
    static constexpr int kAudio = 0;
    static constexpr int kVideo = 1;

    class Observer {
    public:
        virtual ~Observer() = default;
        // The next entry; the observer may move the entry out.
        virtual void onSample(int index, Timestamp timestamp, Entry& entry) = 0;
        // The stream ended (endStream) and its last entry has gone.
        virtual void onEnd(int index) { (void)index; }
    };

    explicit AVStreamOrderQueue(Observer* observer)
        : mObserver(observer)
    { }
    AVStreamOrderQueue(const AVStreamOrderQueue&) = delete;
    AVStreamOrderQueue& operator=(const AVStreamOrderQueue&) = delete;

    // Queues one entry of stream index (0 or 1) and emits what is due. A
    // list past its limit is emptied (logged), so a push never fails.
    void push(int index, Timestamp timestamp, Entry&& entry)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLists[index].emplace_back(timestamp, std::move(entry));
            enforceLimit(index);
        }
        std::lock_guard<std::mutex> emitting(mEmitMutex);
        emitDue();
        if (mMaxWait)
            emitWhatWaitedTooLong();
        tellEnds();
    }

    // Hands the oldest entry of one stream to the observer, or releases it
    // when dropping. False when the list was empty.
    bool pop(int index, bool drop)
    {
        Entry entry;
        Timestamp timestamp;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto& list = mLists[index];
            if (list.empty())
                return false;
            timestamp = list.front().first;
            entry = std::move(list.front().second);
            list.pop_front();
        }
        if (!drop && mObserver)
            mObserver->onSample(index, timestamp, entry);
        return true;
    }

    // Empties both lists through the observer in timestamp order; nothing is
    // dropped.
    void flush()
    {
        std::lock_guard<std::mutex> emitting(mEmitMutex);
        for (;;) {
            int next;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                const auto& audio = mLists[kAudio];
                const auto& video = mLists[kVideo];
                if (audio.empty() && video.empty())
                    return;
                next = !audio.empty() && (video.empty() || audio.front().first < video.front().first) ? kAudio : kVideo;
            }
            pop(next, false);
        }
    }

    // The stream ended: the other one no longer waits for it. Its last
    // entries still go in timestamp order among the other stream's.
    void endStream(int index)
    {
        std::lock_guard<std::mutex> emitting(mEmitMutex);
        mEnded[index] = true;
        emitDue();
        tellEnds();
    }

    // Releases every queued entry unsent, drops audio again until the next
    // video entry and waits for both streams again.
    void reset()
    {
        {
            std::lock_guard<std::mutex> emitting(mEmitMutex);
            mEnded[kAudio] = mEnded[kVideo] = false;
            mEndTold[kAudio] = mEndTold[kVideo] = false;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mLists[kAudio].clear();
        mLists[kVideo].clear();
        mDropAudioUntilVideo = true;
    }

    size_t size(int index) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLists[index].size();
    }

    bool dropsAudioUntilVideo() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDropAudioUntilVideo;
    }

    // Set by the owner before any entry arrives.
    bool mHasAudio = true;
    bool mHasVideo = true;
    std::optional<size_t> mMaxAudio;
    std::optional<size_t> mMaxVideo;
    // The longest an entry waits for the other stream, in timestamp units,
    // counted back from the newest entry of its own; none: until the other
    // stream comes or the list's limit is passed.
    std::optional<Timestamp> mMaxWait;

private:
    // With mEmitMutex held: emits the entries that are due. While both lists
    // hold entries the older head goes; an entry of one stream waits for
    // the other's next one, unless that stream is not expected or has ended.
    // Audio before the first video entry is dropped while video may come.
    void emitDue()
    {
        const bool audioGone = !mHasAudio || mEnded[kAudio];
        const bool videoGone = !mHasVideo || mEnded[kVideo];
        for (;;) {
            int next;
            bool drop = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                const auto& audio = mLists[kAudio];
                const auto& video = mLists[kVideo];
                if (!audio.empty() && !video.empty())
                    next = audio.front().first < video.front().first ? kAudio : kVideo;
                else if (!video.empty() && audioGone)
                    next = kVideo;
                else if (!audio.empty() && videoGone)
                    next = kAudio;
                else
                    break;
                if (next == kVideo)
                    mDropAudioUntilVideo = false;
                else
                    drop = mDropAudioUntilVideo && !videoGone;
            }
            pop(next, drop);
        }
    }

    // With mEmitMutex held: tells the observer of each ended stream whose
    // last entry has gone, once.
    void tellEnds()
    {
        for (int index : {kAudio, kVideo}) {
            if (!mEnded[index] || mEndTold[index] || size(index) != 0)
                continue;
            mEndTold[index] = true;
            if (mObserver)
                mObserver->onEnd(index);
        }
    }

    // With mEmitMutex held, once one list is empty: the other stream's
    // entries that waited longer than mMaxWait go on alone (audio dropped
    // still while no video entry has gone out).
    void emitWhatWaitedTooLong()
    {
        for (;;) {
            int next;
            bool drop = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                next = mLists[kAudio].empty() ? kVideo : kAudio;
                const auto& list = mLists[next];
                if (!mLists[1 - next].empty() || list.empty() || list.back().first - list.front().first <= *mMaxWait)
                    return;
                if (next == kAudio)
                    drop = mDropAudioUntilVideo;
                else
                    mDropAudioUntilVideo = false;
            }
            pop(next, drop);
        }
    }

    // Called with mMutex held: a list beyond its limit is emptied whole, the
    // new entry included, so that a stream that stalls does not hold the
    // other one's entries forever.
    void enforceLimit(int index)
    {
        const std::optional<size_t>& limit = index == kAudio ? mMaxAudio : mMaxVideo;
        auto& list = mLists[index];
        if (!limit || *limit == 0 || list.size() <= *limit)
            return;
        LOG_ERROR_LIMITED_BY(mDropLogLimit) << "AVQ: Dropping " << list.size() << " entries";
        list.clear();
    }

    // guards mLists and mDropAudioUntilVideo; taken after mEmitMutex
    mutable std::mutex mMutex;
    // serialises the emit loops, so that entries reach the observer in order
    std::mutex mEmitMutex;
    // the streams that ended (endStream); guarded by mEmitMutex
    bool mEnded[2] = {false, false};
    bool mEndTold[2] = {false, false};
    std::deque<std::pair<Timestamp, Entry>> mLists[2];
    bool mDropAudioUntilVideo = true;
    Observer* mObserver;
    // A stream that stalls for good makes the other one's list overflow
    // again and again.
    LogRateLimit mDropLogLimit;
};
