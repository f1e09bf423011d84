#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/log.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

// Merges two timestamped streams, audio (index 0) and video (index 1), into
// one sequence in timestamp order. An entry waits until the other stream has
// an entry to compare with; with equal timestamps video goes first. Audio
// that comes due before the first video entry is dropped, so a muxer never
// starts on audio alone. A stream that has ended (end()) holds nothing back.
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
        // Stream index has ended and its last entry has gone.
        virtual void onEnd(int) { }
    };

    explicit AVStreamOrderQueue(Observer* observer)
        : mObserver(observer)
    { }
    AVStreamOrderQueue(const AVStreamOrderQueue&) = delete;
    AVStreamOrderQueue& operator=(const AVStreamOrderQueue&) = delete;

    // Queues one entry of stream index (0 or 1) and emits what is due.
    // Always STATUS_OK.
    StatusT push(int index, Timestamp timestamp, Entry&& entry)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLists[index].emplace_back(timestamp, std::move(entry));
            enforceLimit(index);
        }
        std::lock_guard<std::mutex> emitting(mEmitMutex);
        emitDue();
        return STATUS_OK;
    }

    // Stream index has no more entries: the other one no longer waits for
    // it, and once its own have gone out the observer hears onEnd(index),
    // in order with them.
    void end(int index)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEnded[index] = true;
        }
        std::lock_guard<std::mutex> emitting(mEmitMutex);
        emitDue();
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

    // Releases every queued entry unsent and drops audio again until the
    // next video entry; both streams run again.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLists[kAudio].clear();
        mLists[kVideo].clear();
        mDropAudioUntilVideo = true;
        mEnded[kAudio] = mEnded[kVideo] = false;
        mEndTold[kAudio] = mEndTold[kVideo] = false;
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

private:
    // Called with mEmitMutex held: hands on every entry that is due. An
    // entry waits for the other stream's next one, unless that stream is not
    // expected or has ended.
    void emitDue()
    {
        for (;;) {
            int next;
            bool drop = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                const bool audio = !mLists[kAudio].empty();
                const bool video = !mLists[kVideo].empty();
                const bool audioComes = mHasAudio && !mEnded[kAudio];
                const bool videoComes = mHasVideo && !mEnded[kVideo];
                if (audio && video) {
                    if (mLists[kAudio].front().first < mLists[kVideo].front().first) {
                        next = kAudio;
                        drop = mDropAudioUntilVideo;
                    } else {
                        next = kVideo;
                        mDropAudioUntilVideo = false;
                    }
                } else if (video && !audioComes) {
                    next = kVideo;
                } else if (audio && !videoComes) {
                    next = kAudio;
                } else {
                    break;
                }
            }
            pop(next, drop);
        }
        for (int index : {kAudio, kVideo}) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (!mEnded[index] || mEndTold[index] || !mLists[index].empty())
                    continue;
                mEndTold[index] = true;
            }
            if (mObserver)
                mObserver->onEnd(index);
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

    // guards mLists, mDropAudioUntilVideo, mEnded and mEndTold; taken after
    // mEmitMutex
    mutable std::mutex mMutex;
    // serialises the emit loops, so that entries reach the observer in order
    std::mutex mEmitMutex;
    std::deque<std::pair<Timestamp, Entry>> mLists[2];
    bool mDropAudioUntilVideo = true;
    // Per stream: it has ended; the observer has heard so.
    bool mEnded[2] = {false, false};
    bool mEndTold[2] = {false, false};
    Observer* mObserver;
    // A stream that stalls for good makes the other one's list overflow
    // again and again.
    LogRateLimit mDropLogLimit;
};
