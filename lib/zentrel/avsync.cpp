#include "zentrel/avsync.h"

#include <cstdio>
#include <fstream>

#include "common/frame_id.h"
#include "message_router/message_catalogue.h"
#include "util/log.h"
#include "util/os/thread_priority.h"

namespace {

constexpr uint32_t kMinCount = 10;
constexpr uint64_t kAudioRate = 48000;
constexpr uint64_t kLoggedAdjustmentNs = 10000000;

enum State : int { kIdle = 0, kArmed = 1, kRequested = 2, kTestSynced = 3 };

} // namespace

AVSync::AVSync(MessageRouter& router, GstElement* pipeline, DmaSrcElement* videoSource, std::string statusPath,
               std::string plInfoPath)
    : mRouter(router),
      mReplyCallback(
          [this](MessageRouter&, Fd&, const uint32_t* words, size_t count) { return onSyncReply(words, count); }),
      mVideoSource(videoSource),
      mStatusPath(std::move(statusPath)),
      mPlInfoPath(std::move(plInfoPath))
{
    (void)pipeline;
    mRouter.registerCallback(CoproData::AV_SYNC_INPUT, &mReplyCallback);
}

AVSync::~AVSync()
{
    mRouter.unregisterCallback(CoproData::AV_SYNC_INPUT);
    if (mProbePad) {
        gst_pad_remove_probe(mProbePad, mProbeId);
        gst_object_unref(mProbePad);
    }
}

void AVSync::addProbe(GstElement* audioSource)
{
    if (!audioSource || mProbePad)
        return;
    GstPad* pad = gst_element_get_static_pad(audioSource, "src");
    if (!pad)
        return;
    mAudioSource = audioSource;
    mProbePad = pad;
    mProbeId = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &AVSync::onProbe, this, nullptr);
}

StatusT AVSync::countVideoFrame(unsigned int frameCounter)
{
    mLastFrameCounter = frameCounter & kFrameIdMask;
    ++mVideoFrames;
    mFrameSinceRequest = true;
    return STATUS_OK;
}

void AVSync::reset()
{
    // Until the sync point, frames are stamped on the clock the audio runs
    // on, which the sync point then continues.
    if (mVideoSource && mMode != kOff)
        mVideoSource->setClockTimedUntilSync(true);
    mLastFrameCounter = DmaSrcElement::kNoFrameCounter;
    mVideoFrames = 0;
    mAudioBuffers = 0;
    mState = kArmed;
}

GstPadProbeReturn AVSync::onProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    static_cast<AVSync*>(self)->onAudioBuffer(GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}

// audio streaming thread
void AVSync::onAudioBuffer(GstBuffer* buffer)
{
    if (mMode == kOff)
        return;
    if (mAudioBuffers.load() == 0) {
        LOG_WARNING << "AVSYNC: raising audio task priority";
        if (raiseToRealtimePriority() != 0)
            LOG_ERROR << "AVSYNC: setschedparam priority change failed";
    }
    if (mMode == kTestSource)
        testSourceStep(buffer);
    else if (mMode == kCapture)
        captureStep(buffer);
}

void AVSync::notify(bool synced)
{
    if (mSyncListener)
        mSyncListener(synced);
}

void AVSync::testSourceStep(GstBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mAudioBuffers;
    if (!mVideoSource || mState.load() != kArmed || mVideoFrames.load() < kMinCount || mAudioBuffers.load() < kMinCount)
        return;
    if (!buffer || GST_BUFFER_PTS(buffer) == 0 || !GST_BUFFER_PTS_IS_VALID(buffer))
        return;
    // The audio time is carried forward by whole frames to the latest frame
    // counted (held frames count too), which arrived by now: tied to the next
    // frame pushed instead, a frame pushed just before would be stamped later
    // than its successor, a first frame pushed long after the sync (a slow
    // handshake) would carry the audio time of the sync, and a buffer from a
    // backlog (the audio stalled while the handshake held the muxer) would
    // put the video seconds into the past.
    const int64_t duration = static_cast<int64_t>(mVideoSource->frameDuration());
    const int64_t audioPts = static_cast<int64_t>(GST_BUFFER_PTS(buffer));
    int64_t pts = audioPts;
    if (const std::optional<uint64_t> now = mVideoSource->runningTime(); now && duration > 0)
        if (static_cast<int64_t>(*now) > audioPts)
            pts += (static_cast<int64_t>(*now) - audioPts) / duration * duration;
    const uint32_t counter = mLastFrameCounter.load();
    mVideoSource->withTimestampLock([pts, counter](DmaSrcElement::TimestampLock& lock) {
        lock.basePts = pts;
        lock.engaged = true;
        lock.offset = 0;
        if (counter & DmaSrcElement::kNoFrameCounter)
            lock.referenceCounter.reset();
        else
            lock.referenceCounter = counter;
    });
    mState = kTestSynced;
    notify(true);
}

void AVSync::captureStep(GstBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mAudioBuffers;
    if (buffer && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)) {
        LOG_INFO_LIMITED << "AVSYNC: restart AV sync on DISCONT";
        mAudioBuffers = 1;
        mState = kArmed;
        mStep = 0;
        notify(false);
    }
    if (mStep == 2) {
        if (mReply[2] == mRequest[3] && mReply[1] != kNoFrame) {
            mStep = 3;
        } else {
            mState = kArmed;
            mStep = 0;
        }
    }
    if (mStep == 3) {
        applyReply(buffer);
        notify(true);
        mStep = 0;
    }
    if (mStep == 1 && !mUnansweredTold && std::chrono::steady_clock::now() - mRequestedAt >= kAnswerWait) {
        // The sync then waits for ever (a restart asks again); the frames
        // keep the time they arrived, so the video goes on beside the audio.
        mUnansweredTold = true;
        LOG_WARNING << "AVSYNC: the co-processor has not answered the sync request (119) in " << kAnswerWait.count()
                    << " s: the video goes on timed as it arrives";
    }
    // A request asks for the frame sent at the capture position: one waits
    // for a frame sent since the last request, so that the sync asks
    // nothing once the video has ended (the answer could name no frame).
    if (mState.load() == kArmed && mVideoFrames.load() >= kMinCount && mAudioBuffers.load() >= kMinCount
        && mFrameSinceRequest.load()) {
        uint32_t first[4], second[4];
        if (readPlInfo(first) == STATUS_OK && readPlInfo(second) == STATUS_OK && first[0] == second[0]
            && first[1] == second[1] && first[2] == second[2] && first[3] == second[3]) {
            mState = kRequested;
            mStep = 1;
            mFrameSinceRequest = false;
            mRequestedAt = std::chrono::steady_clock::now();
            for (int i = 0; i < 4; ++i)
                mRequest[i] = first[i];
            const uint32_t words[3] = {0, 0, mRequest[3]};
            (void)mRouter.send(CoproData::AV_SYNC_REPORT, words, 3);
        }
    }
}

// With the mutex held.
void AVSync::applyReply(GstBuffer* buffer)
{
    if (!mVideoSource || !buffer)
        return;
    const uint64_t bufferPts = GST_BUFFER_PTS(buffer);
    const uint32_t frame = mReply[1] & kFrameIdMask;
    uint64_t syncTime = bufferPts;
    uint32_t hwPtr = 0, applPtr = 0;
    if (readCapturePointers(hwPtr, applPtr) == STATUS_OK) {
        const uint32_t delay = hwPtr - applPtr;
        const uint64_t adjustment = uint64_t(delay) * 1000000000ull / kAudioRate;
        // A pointer pair read mid-update (hw_ptr behind appl_ptr) wraps to a
        // day of audio; no capture buffer holds more than its own length.
        if (adjustment <= kMaxAdjustmentNs) {
            syncTime = bufferPts + adjustment;
            if (adjustment > kLoggedAdjustmentNs)
                LOG_INFO_LIMITED << "AVSYNC: Applied adjustment of " << adjustment << " ns for video frameID " << frame;
        }
    }
    std::optional<uint32_t> last = mVideoSource->lastFrameCounter();
    uint32_t base = frame;
    if (!last || *last == 0)
        mVideoSource->setLastFrameCounter(frame);
    else
        base = *last;
    const int64_t offset = frameIdDistance(frame, base);
    const int64_t duration = static_cast<int64_t>(mVideoSource->frameDuration());
    mVideoSource->withTimestampLock([&](DmaSrcElement::TimestampLock& lock) {
        lock.basePts = static_cast<int64_t>(syncTime);
        lock.engaged = true;
        lock.frameDuration = duration;
        lock.referenceCounter = base;
        lock.offset = offset;
    });
    LOG_INFO_LIMITED << "AVSYNC: video locked to the captured audio at frame " << frame << " (" << syncTime << " ns)";
}

StatusT AVSync::onSyncReply(const uint32_t* words, size_t count)
{
    if (count < 3)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mMutex);
    if (words[2] == mRequest[3]) {
        mReply[0] = words[0];
        mReply[1] = words[1];
        mReply[2] = words[2];
        mStep = 2;
    }
    return STATUS_OK;
}

StatusT AVSync::readPlInfo(uint32_t (&values)[4]) const
{
    std::ifstream file(mPlInfoPath);
    if (!file)
        return STATUS_NOT_AVAILABLE;
    std::string line;
    while (std::getline(file, line)) {
        unsigned a = 0, d = 0;
        int b = 0, c = 0;
        if (sscanf(line.c_str(), "0x%8x %11d %11d 0x%8x", &a, &b, &c, &d) == 4) {
            if (a == 0 || b == 0)
                return STATUS_NOT_AVAILABLE;
            values[0] = a;
            values[1] = static_cast<uint32_t>(b);
            values[2] = static_cast<uint32_t>(c);
            values[3] = d;
            return STATUS_OK;
        }
    }
    return STATUS_NOT_AVAILABLE;
}

StatusT AVSync::readCapturePointers(uint32_t& hwPtr, uint32_t& applPtr)
{
    std::ifstream file(mStatusPath);
    if (!file) {
        LOG_INFO_LIMITED << "Failed to open file: " << mStatusPath;
        return STATUS_NOT_AVAILABLE;
    }
    mStatusMap.clear();
    std::string line;
    while (std::getline(file, line)) {
        std::string packed;
        for (char c : line)
            if (c != ' ')
                packed += c;
        const size_t colon = packed.find(':');
        if (colon == std::string::npos)
            continue;
        mStatusMap.emplace(packed.substr(0, colon), packed.substr(colon + 1));
    }
    auto value = [this](const char* key) -> uint32_t {
        auto it = mStatusMap.find(key);
        return it == mStatusMap.end() ? 0 : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 10));
    };
    hwPtr = value("hw_ptr");
    applPtr = value("appl_ptr");
    return STATUS_OK;
}

std::unique_ptr<AVSync> makeAudioVideoSync(MessageRouter& router, GstElement* pipeline, DmaSrcElement& source, int mode,
                                           AudioObj& audio)
{
    auto sync = std::make_unique<AVSync>(router, pipeline, &source);
    sync->mMode = mode;
    sync->addProbe(audio.encoderProbeElement());
    AVSync* counter = sync.get();
    source.setFrameCounterObserver([counter](const uint32_t& id) { (void)counter->countVideoFrame(id); });
    return sync;
}
