/*
 * Passes audio samples from an appsink to the co-processor by reference and keeps each buffer
 * alive until it is released. On the streaming thread onNewSample() decides whether a sample is
 * dropped, and handOver() prepares DMA memory, fills the record and sends it through mHeld. On the
 * mailbox thread onRelease() takes the buffer out of mHeld again, and a copy's block returns to
 * mBlocks for reuse. The threads share that ledger and the atomic flags and counters.
 */
#include "gst_pipeline/audio_dma_sink.h"

#include <sys/resource.h>

#include <algorithm>

#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/sink_hand_off.h"
#include "gst_pipeline/gst_dma.h"
#include "util/log.h"

GST_DEBUG_CATEGORY_STATIC(audiodmasink_debug);
#define GST_CAT_DEFAULT audiodmasink_debug

namespace {

// A quarter of the soft limit, kept between 1 and 128: 1024 descriptors give 256, cut to 128,
// while 256 give 64. The lower bound matters because with 0 heldFull() would always be true and no
// sample would pass.
size_t heldLimitForDescriptors()
{
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return AudioDmaSinkBase::kMaxHeld;
    return std::clamp<size_t>(static_cast<size_t>(descriptors.rlim_cur / 4), 1, AudioDmaSinkBase::kMaxHeld);
}

} // namespace

AudioDmaSinkBase::AudioDmaSinkBase(MessageRouter& router, const char* name, bool dropAll, uint32_t limit,
                                   uint16_t messageId, const char* logName, bool trackOldest)
    : mRouter(router),
      mMessageId(messageId),
      mLogName(logName),
      mTrackOldest(trackOldest),
      mDropAll(dropAll),
      mLimit(limit),
      mReleaseCallback([this](MessageRouter&, Fd& descriptor, const uint32_t* words,
                              size_t count) { return onRelease(descriptor, words, count); },
                       messageId),
      mHeldLimit(heldLimitForDescriptors()),
      mHeld([this](GstPtr<GstBuffer> buffer) { mBlocks.takeBack(std::move(buffer)); })
{
    make("appsink", name);
    static gsize once = 0;
    initDebugCategoryOnce(audiodmasink_debug, once, "audiodmasink", "Audio DMA Sink");
    // Releases may arrive on the mailbox thread from here on, so this waits until the ledger and
    // the blocks have been constructed.
    mRouter.registerCallback(mReleaseCallback);
    mAllocator = obtainAudioSampleAllocator();
}

AudioDmaSinkBase::~AudioDmaSinkBase()
{
    // Waits for a release in progress: none reaches this sink afterwards.
    mRouter.unregisterCallback(mReleaseCallback);
    // The appsink may outlive this object inside the pipeline, and its callback carries this
    // pointer, so an empty set replaces it.
    if (mCallbacksSet) {
        GstAppSinkCallbacks none{};
        gst_app_sink_set_callbacks(GST_APP_SINK(mElem), &none, nullptr, nullptr);
    }
    // Comes after both callbacks are detached. The ledger hands buffers back to mBlocks, which is
    // declared earlier and therefore destroyed later.
    mHeld.releaseAll();
}

StatusT AudioDmaSinkBase::configure()
{
    g_object_set(mElem, "async", FALSE, "emit-signals", TRUE, "sync", FALSE, nullptr);
    // Samples come through the appsink's callback rather than its
    // "new-sample" signal: the same call, without the signal's generic
    // marshalling on every sample. The appsink prefers the callback to the
    // signal.
    if (!mCallbacksSet) {
        // The appsink copies this structure, so a local one is enough.
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &AudioDmaSinkBase::onNewSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(mElem), &callbacks, this, nullptr);
        mCallbacksSet = true;
    }
    // Set last: a sample that arrives earlier is refused with EOS.
    mReady = true;
    return STATUS_OK;
}

void AudioDmaSinkBase::stopSending()
{
    mStopped = true;
}

size_t AudioDmaSinkBase::heldCount() const
{
    return mHeld.heldCount();
}

// streaming thread

GstFlowReturn AudioDmaSinkBase::onNewSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<AudioDmaSinkBase*>(data);
    if (!self)
        return GST_FLOW_EOS;
    // Every sample counted here ends as exactly one drop or one sent, so once the callback is idle
    // rx equals their sum.
    ++self->mStats.rx;
    if (!self->mReady) {
        LOG_ERROR_LIMITED << "Sink not ready to receive samples";
        ++self->mStats.drop;
        return GST_FLOW_EOS;
    }
    // Pulled before any decision to drop, so that dropped samples leave the appsink's queue too.
    GstPtr<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!self->mDropAll)
        self->beforeHandOver();
    // mStopped is read after beforeHandOver(), which may have waited while sending was stopped. A
    // limit of 0 means none; with 2, samples are dropped once two have been sent, and earlier
    // drops do not use it up.
    if (self->mDropAll || self->mStopped || (self->mLimit != 0 && self->mStats.sent >= self->mLimit)) {
        ++self->mStats.drop;
        return GST_FLOW_OK;
    }
    // Returning OK keeps the stream running until releases make room, whereas a failed hand-over
    // below ends it with EOS.
    if (self->heldFull()) {
        ++self->mStats.drop;
        self->noteFullDrop();
        return GST_FLOW_OK;
    }
    const StatusT status = self->handOver(sample ? gst_sample_get_buffer(sample.get()) : nullptr);
    if (status != STATUS_OK) {
        ++self->mStats.drop;
        LOG_WARNING << "Stream EOS on error " << status;
        return GST_FLOW_EOS;
    }
    ++self->mStats.sent;
    return GST_FLOW_OK;
}

bool AudioDmaSinkBase::heldFull()
{
    return mHeld.heldCount() >= mHeldLimit;
}

void AudioDmaSinkBase::noteFullDrop()
{
    ++mFullDrops;
    LOG_ERROR_LIMITED_BY(mFullLogLimit) << mLogName << ": the co-processor holds " << mHeldLimit
                                        << " buffers without releasing them, frame dropped (" << mFullDrops
                                        << " dropped so far)";
}

uint32_t AudioDmaSinkBase::frameIdOf(GstBuffer* buffer)
{
    const GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer);
    if (!meta)
        return kNoFrameId;
    GST_DEBUG("%s: frameId=%u %" GST_PTR_FORMAT, mLogName, meta->frameId, buffer);
    return meta->frameId;
}

GstPtr<GstBuffer> AudioDmaSinkBase::copyToDmaHeap(GstBuffer* buffer)
{
    // A copy carries no times: its composition offset is 0.
    return mBlocks.copy(mAllocator.get(), buffer, mStats.alloc, mStats.cp);
}

StatusT AudioDmaSinkBase::handOver(GstBuffer* buffer)
{
    const StatusT checked = checkPulledBuffer(buffer);
    if (checked != STATUS_OK)
        return checked;
    // Read from the pulled buffer, since held may turn out to be a copy.
    const uint32_t frameId = frameIdOf(buffer);

    GstPtr<GstBuffer> held;
    HandOffRecord record;
    const StatusT prepared = prepareDmaHandOff(
        buffer, [this](GstBuffer* data) { return copyToDmaHeap(data); }, mRouter, held, record);
    if (prepared != STATUS_OK)
        return prepared;
    record.setFrameId(frameId);
    // Must precede send(), which moves held into the ledger.
    fillTiming(held.get(), record);
    return mHeld.send(mRouter, mMessageId, record, std::move(held), mTrackOldest);
}

// mailbox thread

StatusT AudioDmaSinkBase::onRelease(Fd& descriptor, const uint32_t* words, size_t count)
{
    // Guards the read of words[3] and the record built from the words below.
    if (count < HandOffRecord::kWords)
        return STATUS_INVALID_PARAMETER;
    if (descriptor.valid())
        LOG_ERROR_LIMITED << "Unexpected fd returned: " << descriptor.get();
    // A re-send request is not a release: it leaves before returned is counted and before the
    // ledger lets the buffer go.
    if (words[3] == 1)
        return onResendRequest(words);
    ++mStats.returned;
    // A buffer handed over without a frame id comes back without one.
    const HandOffRecord released = HandOffRecord::fromWords(words);
    // A refused frame id leaves the buffer held and skips afterRelease().
    if (released.frameId() != kNoFrameId && !mHeld.acceptsRelease(released.frameId()))
        return STATUS_INVALID_OPERATION;
    mHeld.release(released.key());
    afterRelease();
    return STATUS_OK;
}

// The counters are loaded one after another, so while samples flow the line is not a snapshot of a
// single moment.
std::ostream& operator<<(std::ostream& os, const AudioDmaSinkBase::Stats& stats)
{
    return os << "AudioSink buffer stats:"
              << " rx=" << stats.rx.load() << " drop=" << stats.drop.load() << " alloc=" << stats.alloc.load()
              << " cp=" << stats.cp.load() << " sent=" << stats.sent.load() << " returned=" << stats.returned.load()
              << " resent=" << stats.resent.load();
}
