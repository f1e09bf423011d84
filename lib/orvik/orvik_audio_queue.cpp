/*
 * Collects channel buffers by capture time and sends the finished frames at an even pace.
 * handleAudioData checks and reads a buffer, and queueAudio files it in a map that mAudioMutex
 * guards. Once enough frames are complete, queueAudio sets the running flag and wakes the
 * dispatcher, whose tick picks the oldest complete frame, holds it until it is old enough, sends
 * it without the lock and sets the time of the next tick. Other threads only set flags and
 * activate the wake event, so the clock stays with the dispatcher's thread.
 */
#include "orvik/orvik_audio_queue.h"

#include <algorithm>

#include "common/time_check.h"
#include "gst_pipeline/capture_time_probe.h"
#include "message_router/peer_buffer.h"
#include "orvik/media_frame_limits.h"
#include "util/log.h"

namespace {

// Five complete frames are about 107 ms of audio, the stock built up before the first send.
constexpr size_t kFramesToStartPacer = 5;
// 6 ms less than the frame period, so a tick that comes 3 ms early may still send.
constexpr int64_t kMinSpacingNs = 15333000;
constexpr int64_t kWakeEarlyNs = 3000000;
// At or below this, taking off kWakeEarlyNs leaves less than one whole microsecond to wait.
constexpr int64_t kFireNowWithinNs = 3000999;
constexpr int64_t kOvertimeReportNs = 3999999;
constexpr int64_t kOvertimeCountNs = 1000;
constexpr int64_t kOvertimeLogIntervalNs = 100000000;
constexpr uint64_t kMinHoldNs = 1000000;
constexpr uint64_t kMaxHoldNs = 1000000000;
constexpr uint64_t kStatisticsEvery = 500;
constexpr int64_t kSendLimitUs = 16000;

// Signed, so that a difference of two times can go below zero and be tested.
int64_t nowNs()
{
    return static_cast<int64_t>(monotonicRawNs());
}

// A capture time slightly ahead of the clock counts as 0 instead of wrapping to a huge unsigned
// latency.
uint64_t notNegative(int64_t value)
{
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

double milliseconds(uint64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

} // namespace

OrvikAudioQueue::OrvikAudioQueue(Dispatcher* dispatcher, Delegate& delegate)
    : mDelegate(delegate),
      mPacerClock(this, &OrvikAudioQueue::onAudioPacerTick, dispatcher),
      mPacerWake(this, &OrvikAudioQueue::onPacerWake, dispatcher)
{ }

OrvikAudioQueue::~OrvikAudioQueue()
{
    mPacerRunning = false;
    // The events go first (declared last) and wait for a tick in progress.
}

unsigned OrvikAudioQueue::layoutFor(AudioOutputExpectedChannels value)
{
    switch (value) {
    case TalkbackMixerWithLine:
        return 3;
    case TalkbackMixerOnly:
        return 1;
    default:
        return 2;
    }
}

int OrvikAudioQueue::talkbackSlot(unsigned layout)
{
    switch (layout) {
    case 3:
        return 2;
    case 1:
        return 0;
    default:
        return -1;
    }
}

StatusT OrvikAudioQueue::handleAudioData(uint8_t channel, Fd& fd, const uint8_t* data, unsigned offset, unsigned length,
                                         uint64_t timestamp)
{
    // Bounded before the buffer is touched: the peer names the length.
    if (length > kMaxAudioFrameBytes) {
        ++mOversizedFrames;
        LOG_ERROR_LIMITED << "Audio frame of " << length << " bytes is longer than any audio frame ("
                          << kMaxAudioFrameBytes << "), dropped (" << mOversizedFrames << " so far)";
        return STATUS_FAILED;
    }
    if (fd.get() >= 0) {
        // Read as it is now: the peer keeps its buffer and may shrink it
        // while the frame waits for the pacer.
        PeerBytes frame = PeerBytes::read(fd.get(), offset, length);
        if (!frame.valid()) {
            ++mUnreadableFrames;
            LOG_ERROR_LIMITED_BY(mUnreadableLogLimit)
                << "Audio buffer does not hold bytes " << offset << "+" << length << " (any more), frame dropped ("
                << mUnreadableFrames << " so far)";
            return STATUS_FAILED;
        }
        if (!frame.mapped()) {
            // The bytes belong to the local frame, which goes on return; the queue makes its own
            // copy of them.
            queueAudio(channel, frame.data(), frame.size(), nullptr, timestamp);
            return STATUS_OK;
        }
        MMapAligned mapping = frame.takeMapping();
        queueAudio(channel, nullptr, 0, &mapping, timestamp);
        return STATUS_OK;
    }
    if (!data)
        return STATUS_FAILED;
    queueAudio(channel, data, length, nullptr, timestamp);
    return STATUS_OK;
}

StatusT OrvikAudioQueue::setAudioOutputExpectedChannels(AudioOutputExpectedChannels value)
{
    std::lock_guard<std::mutex> lock(mAudioMutex);
    mLayout = layoutFor(value);
    // Queued frames have the slot count of the old layout and could not be filled correctly under
    // the new one.
    mQueue.clear();
    mRefusalLogLimit.restart();
    return STATUS_OK;
}

// Takes mAudioMutex, which is not recursive, so the tick must have released it before it calls a
// sender that may end up here.
void OrvikAudioQueue::onAudioFormatConfigured(StatusT result)
{
    LOG_INFO << "Audio format configured (res=" << statusName(result) << "). Resetting stats & any buffered audio";
    std::lock_guard<std::mutex> lock(mAudioMutex);
    if (!mQueue.empty())
        LOG_INFO << "Dropped " << mQueue.size() << " queued audio buffers.";
    resetAudioStatistics();
    mQueue.clear();
    mLastSendTime.reset();
    mLastAudioTimestamp.reset();
}

void OrvikAudioQueue::resetAudioStatistics()
{
    mInLatency.reset();
    mOutDeltaTs.reset();
    mInPeriod.reset();
    std::lock_guard<std::mutex> lock(mArrivalMutex);
    // Without a previous arrival, the next buffer of a channel only sets a new starting point, and
    // the gap across the reset is not counted as a period.
    mArrivals.clear();
}

void OrvikAudioQueue::stopPacer()
{
    // The flag goes first: onPacerWake reads it on the dispatcher's thread and disables the clock
    // there. Queued frames stay.
    mPacerRunning = false;
    mPacerWake.activate();
}

size_t OrvikAudioQueue::queuedFrames()
{
    std::lock_guard<std::mutex> lock(mAudioMutex);
    return mQueue.size();
}

unsigned OrvikAudioQueue::layout()
{
    std::lock_guard<std::mutex> lock(mAudioMutex);
    return mLayout;
}

// Works in three steps with the lock released in between: refuse what cannot be sent, record the
// arrival, then store the buffer. The delegate is asked before the lock is taken.
void OrvikAudioQueue::queueAudio(uint8_t channel, const uint8_t* data, size_t size, MMapAligned* mapping,
                                 uint64_t timestamp)
{
    if (!mDelegate.isConnected() || !mDelegate.deviceTransmits())
        return;
    const bool talkbackTaken = mDelegate.showTakesTalkback();
    {
        std::lock_guard<std::mutex> lock(mAudioMutex);
        if (channel >= mLayout)
            return;
        if (static_cast<int>(channel) == talkbackSlot(mLayout) && !talkbackTaken) {
            // The show has no talkback stream: such audio could never be
            // sent, and comes ~47 times a second.
            LOG_WARNING_LIMITED_BY(mRefusalLogLimit) << "Audio for the talkback slot of a " << mLayout
                                                     << "-slot layout, but the show takes no talkback: not queued";
            return;
        }
    }

    const int64_t now = nowNs();
    // The time from capture to arrival; its maximum later decides how long the pacer holds a
    // frame.
    mInLatency.add(notNegative(now - static_cast<int64_t>(timestamp)));
    {
        std::lock_guard<std::mutex> lock(mArrivalMutex);
        if (mArrivals.size() <= channel)
            mArrivals.resize(channel + 1);
        // Periods are taken per channel. Two channels of one frame arriving 0.1 ms apart would
        // otherwise pull the average far below the frame period.
        ChannelArrival& arrival = mArrivals[channel];
        if (arrival.valid)
            mInPeriod.add(notNegative(now - arrival.time));
        arrival.time = now;
        arrival.valid = true;
    }

    bool startPacer = false;
    {
        std::lock_guard<std::mutex> lock(mAudioMutex);
        // The layout may have changed since the check above.
        if (channel >= mLayout)
            return;
        // The capture time is the key, so channels of the same moment meet in one frame and the
        // map runs from oldest to newest.
        std::unique_ptr<OrvikAudioHelper>& frame = mQueue[timestamp];
        if (!frame)
            frame = std::make_unique<OrvikAudioHelper>(static_cast<uint8_t>(mLayout));
        // The first buffer for a slot stays; a second one with the same channel and timestamp is
        // dropped.
        if (!frame->filled(channel)) {
            if (mapping)
                frame->setChannel(channel, std::move(*mapping));
            else
                frame->setChannel(channel, data, size);
        }
        // Decided under the lock because it walks the queue, but acted on after the lock is
        // released.
        startPacer = !mPacerRunning && countComplete(talkbackTaken) >= kFramesToStartPacer;
    }
    if (startPacer) {
        // Must be set before the wake, or onPacerWake would find the pacer stopped and disable the
        // clock.
        mPacerRunning = true;
        mPacerWake.activate();
    }
}

// A frame is complete when every slot the show takes is filled. With three slots and no talkback
// taken, slots 0 and 1 are enough. A talkback-only frame then has no slot left to check, and `any`
// keeps it from counting as complete.
bool OrvikAudioQueue::complete(const OrvikAudioHelper& frame, bool talkbackTaken) const
{
    const int skipped = talkbackTaken ? -1 : talkbackSlot(static_cast<unsigned>(frame.channels()));
    bool any = false;
    for (size_t slot = 0; slot < frame.channels(); ++slot) {
        if (static_cast<int>(slot) == skipped)
            continue;
        if (!frame.filled(slot))
            return false;
        any = true;
    }
    return any;
}

size_t OrvikAudioQueue::countComplete(bool talkbackTaken) const
{
    size_t count = 0;
    for (const auto& entry : mQueue)
        if (complete(*entry.second, talkbackTaken))
            ++count;
    return count;
}

// One event serves three requests: stop when the flag is down, tick at once when mFireNow is set,
// and otherwise start a clock that is not yet pending.
void OrvikAudioQueue::onPacerWake()
{
    if (!mPacerRunning) {
        mPacerClock.disable();
        return;
    }
    // The exchange takes the request and clears it in one step, so one request gives one extra
    // tick.
    if (mFireNow.exchange(false)) {
        onAudioPacerTick();
        return;
    }
    if (!mPacerClock.pending())
        mPacerClock.start(static_cast<int64_t>(mPeriodUs));
}

// Goes through the event instead of calling the tick, so that ticks following each other closely
// do not nest and the dispatcher gets control in between.
void OrvikAudioQueue::fireAgainNow()
{
    mFireNow = true;
    mPacerWake.activate();
}

void OrvikAudioQueue::setPacerPeriod(int64_t microseconds)
{
    // A period of 0 would make the clock spin.
    const uint32_t period = static_cast<uint32_t>(std::max<int64_t>(microseconds, kPollPeriodUs));
    // stopPacer may have run on another thread during the tick; the clock must not be armed again
    // after that.
    if (!mPacerRunning)
        return;
    if (mPeriodUs != period || !mPacerClock.pending()) {
        mPeriodUs = period;
        mPacerClock.start(static_cast<int64_t>(period));
    }
}

// Sends at most one frame per call. It returns early, with a new period while connected, when no
// frame is complete, when the oldest complete one is too young, or when the last send was too
// recent.
void OrvikAudioQueue::onAudioPacerTick()
{
    if (!mPacerRunning) {
        mPacerClock.disable();
        return;
    }
    const int64_t tick = nowNs();
    const bool connected = mDelegate.isConnected();
    const bool talkbackTaken = mDelegate.showTakesTalkback();
    const std::optional<uint64_t> lastVideo = mDelegate.lastVideoTimestamp();

    std::unique_lock<std::mutex> lock(mAudioMutex);
    const size_t completeFrames = countComplete(talkbackTaken);
    if (completeFrames == 0) {
        // Negative once the next frame is late. With the last send 30 ms ago it is 21.333 - 30 =
        // -8.667 ms, logged as 8667 us. Before the first send it is a full period, so nothing is
        // reported.
        const int64_t due = mLastSendTime.value_or(tick) + kFramePeriodNs - tick;
        if (due <= -kOvertimeCountNs) {
            if (due < -kOvertimeReportNs) {
                if (mSuppressedOvertime > 0)
                    LOG_ERROR_LIMITED_BY(mSuppressedLogLimit)
                        << "suppressed " << mSuppressedOvertime << " overtime messages";
                mSuppressedOvertime = 0;
                if (!mLastOvertimeLog) {
                    // The first long delay only starts the interval; the error is logged when a
                    // later tick is still overtime at least 100 ms after it.
                    mLastOvertimeLog = tick;
                } else if (tick - *mLastOvertimeLog >= kOvertimeLogIntervalNs) {
                    mLastOvertimeLog = tick;
                    LOG_ERROR_LIMITED_BY(mOvertimeLogLimit)
                        << "No audio buffers available but we are now overtime by " << -due / 1000 << " us!!";
                }
            } else {
                // Delays from 1 us up to just under 4 ms are only counted, and the count is logged
                // if the delay grows longer.
                ++mSuppressedOvertime;
            }
        }
        lock.unlock();
        if (connected)
            setPacerPeriod(kPollPeriodUs);
        return;
    }
    mSuppressedOvertime = 0;

    auto next = mQueue.begin();
    // completeFrames is above 0 and the lock is still held, so the search finds a frame and next
    // can be dereferenced below.
    while (next != mQueue.end() && !complete(*next->second, talkbackTaken))
        ++next;
    const uint64_t timestamp = next->first;
    // Frames are held for the largest arrival latency measured, within 1 ms to 1 s, so that slower
    // buffers still get in. With a maximum of 40 ms, a frame 25 ms old waits another 15 ms.
    uint64_t limit = mInLatency.count() == 0 ? kMinHoldNs : std::clamp(mInLatency.max(), kMinHoldNs, kMaxHoldNs);
    const uint64_t age = notNegative(nowNs() - static_cast<int64_t>(timestamp));
    if (age < limit) {
        lock.unlock();
        if (connected)
            setPacerPeriod(static_cast<int64_t>((limit - age) / 1000));
        return;
    }
    // Keeps a backlog from going out in a burst. With the last send 10 ms ago, the next tick is
    // set 21.333 - 10 = 11.333 ms ahead.
    if (mLastSendTime && tick < *mLastSendTime + kMinSpacingNs) {
        const int64_t wait = *mLastSendTime + kFramePeriodNs - tick;
        lock.unlock();
        if (connected)
            setPacerPeriod(wait / 1000);
        return;
    }

    // Logged before the two times below are updated, so DeltaTX is measured from the previous
    // send.
    if (++mFramesSent % kStatisticsEvery == 0)
        logStatistics(static_cast<int64_t>(age), tick, completeFrames, timestamp, lastVideo);
    if (mLastAudioTimestamp)
        mOutDeltaTs.add(notNegative(static_cast<int64_t>(timestamp - *mLastAudioTimestamp)));
    // The start of the tick, not the end of the send, so the time spent sending does not add up in
    // the spacing.
    mLastSendTime = tick;
    mLastAudioTimestamp = timestamp;
    // Older frames still missing a channel never will be sent now.
    std::unique_ptr<OrvikAudioHelper> frame = std::move(next->second);
    mQueue.erase(mQueue.begin(), std::next(next));
    // The sender takes locks of its own (and may configure the audio format,
    // which takes this one): call it without the queue's lock.
    lock.unlock();

    const std::optional<int64_t> showConnected = mDelegate.showConnectedTime();
    if (showConnected && static_cast<int64_t>(timestamp) < *showConnected)
        LOG_ERROR_LIMITED << "WARNING! Sending audio from "
                          << (*showConnected - static_cast<int64_t>(timestamp)) / 1000000
                          << "ms before Show Connected!";
    sendDataToOrvik(*frame, timestamp);

    const int64_t spent = nowNs() - tick;
    const uint64_t averagePeriodMs = mInPeriod.count() == 0 ? 0 : mInPeriod.average() / 1000000;
    // The peer's measured period is followed while it is plausible, from 16 ms to just under 28
    // ms; otherwise the nominal one is used. With an average of 21.333 ms and 1 ms spent, 20.333
    // ms remain and the clock is set to 17333 us.
    const int64_t remaining = (averagePeriodMs >= 16 && averagePeriodMs <= 27)
        ? static_cast<int64_t>(mInPeriod.average()) - spent
        : kFramePeriodNs - spent;
    if (remaining <= kFireNowWithinNs)
        fireAgainNow();
    else if (connected)
        setPacerPeriod((remaining - kWakeEarlyNs) / 1000);
}

void OrvikAudioQueue::logStatistics(int64_t age, int64_t tickTime, size_t completeFrames, uint64_t timestamp,
                                    std::optional<uint64_t> lastVideo)
{
    const double deltaTx = mLastSendTime ? milliseconds(notNegative(tickTime - *mLastSendTime)) : 0.0;
    // The unsigned difference is read as signed, so audio older than the last video gives a
    // negative offset.
    const double avOffset = lastVideo ? static_cast<double>(static_cast<int64_t>(timestamp - *lastVideo)) / 1e6 : 0.0;
    LOG_INFO << "ZARP Audio: InPeriod:{ min=" << milliseconds(mInPeriod.min())
             << " ave=" << milliseconds(mInPeriod.average()) << " max=" << milliseconds(mInPeriod.max())
             << " ms }, InLatency:{ min=" << milliseconds(mInLatency.min())
             << " ave=" << milliseconds(mInLatency.average()) << " max=" << milliseconds(mInLatency.max())
             << " ms }, OutDeltaTS:{ min=" << mOutDeltaTs.min() / 1000 << " ave=" << mOutDeltaTs.average() / 1000
             << " max=" << mOutDeltaTs.max() / 1000 << " us }, Out: Latency=" << milliseconds(notNegative(age))
             << " ms DeltaTX=" << deltaTx << " ms Queued=" << completeFrames - 1 << " AVoffset=" << avOffset << " ms";
}

StatusT OrvikAudioQueue::sendDataToOrvik(const OrvikAudioHelper& frame, uint64_t timestamp)
{
    TimeCheck check("sendDataToOrvik", VELTRA_SOURCE_PATH, __LINE__, kSendLimitUs);
    // The slot count comes from the frame, since mLayout may have changed after the lock was
    // released.
    const unsigned slots = static_cast<unsigned>(frame.channels());
    const int talkback = talkbackSlot(slots);
    const bool stereo = slots >= 2;
    // A one-slot frame passes null and 0 for both channels, a two-slot frame for talkback. An
    // unfilled slot gives the same through data() and size().
    return mDelegate.sendAudio(stereo ? frame.data(0) : nullptr, stereo ? frame.data(1) : nullptr,
                               talkback >= 0 ? frame.data(talkback) : nullptr,
                               stereo ? static_cast<int>(frame.size(0)) : 0,
                               stereo ? static_cast<int>(frame.size(1)) : 0,
                               talkback >= 0 ? static_cast<int>(frame.size(talkback)) : 0, timestamp);
}
