/*
 * Takes the samples an appsink announces, chooses a frame id, has data copied into DMA-buffer
 * memory where needed, and sends the co-processor a record of it. onNewSample() counts and
 * filters, push() prepares and sends, and onBufferReleased() handles the answers. A sent buffer
 * stays in mOutstanding until a release names its key, so the streaming and mailbox threads meet
 * there and in the atomic counters; the frame id state belongs to the streaming thread alone.
 * Until configure() has run, a sample is refused and ends the stream.
 */
#include "gst_pipeline/dma_sink.h"

#include <gst/video/video.h>

#include "gst_pipeline/allocation_query.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/sink_hand_off.h"
#include "util/log.h"

GST_DEBUG_CATEGORY_STATIC(dmasink_debug);
#define GST_CAT_DEFAULT dmasink_debug

namespace {

void ensureDebugCategory()
{
    static gsize once = 0;
    initDebugCategoryOnce(dmasink_debug, once, "dmasink", "DMA Sink");
}

// Frame index of a time: time / duration; 0 without a duration.
uint64_t frameIndex(GstClockTime time, GstClockTime duration)
{
    // An invalid time gives 0 as well, and the test for 0 keeps the division below defined.
    if (!GST_CLOCK_TIME_IS_VALID(time) || !GST_CLOCK_TIME_IS_VALID(duration) || duration == 0)
        return 0;
    // Rounds down: with a duration of 33333333, a time of 166666665 gives 5 and one nanosecond
    // less gives 4.
    return time / duration;
}

} // namespace

DmaSinkElement::DmaSinkElement(MessageRouter& router, const char* name, bool dropAll, uint32_t extraOutputBuffers,
                               uint16_t messageId)
    : mRouter(router),
      mHandler(this, &router, messageId),
      mDropAll(dropAll),
      mExtraOutputBuffers(extraOutputBuffers)
{
    make("appsink", name ? name : "appsink");
    ensureDebugCategory();
    // Done in the body, after the member list: a release may arrive on the mailbox thread from
    // here on, and it counts in mStats, which is constructed after mHandler.
    mRouter.registerCallback(messageId, &mHandler);
    // Null when the heap is missing. Buffers already in DMA-buffer memory can still be sent then;
    // only those that need a copy fail.
    mDmaHeapAllocator = obtainCodecOutputAllocator();
}

DmaSinkElement::~DmaSinkElement()
{
    // A release arriving after this would reach a destroyed handler.
    mRouter.unregisterCallback(mHandler.messageId());
    // The signal and the probe below carry this sink as user data; left in place, they would call
    // into a destroyed object if the element outlives it.
    if (mNewSampleHandler)
        g_signal_handler_disconnect(mElem, mNewSampleHandler);
    if (mQueryProbe) {
        GstPad* pad = gst_element_get_static_pad(mElem, "sink");
        if (pad) {
            gst_pad_remove_probe(pad, mQueryProbe);
            gst_object_unref(pad);
        }
    }
    // With the handler unregistered no message frees these buffers any more, so the remaining
    // references are dropped here.
    mHandler.releaseAll();
}

StatusT DmaSinkElement::configure(PipelineConfig&)
{
    // An appsink emits "new-sample" only with emit-signals on; without sync, samples come as fast
    // as they are produced.
    g_object_set(mElem, "emit-signals", TRUE, "sync", FALSE, nullptr);
    // The stored ids make a second configure() harmless: a second connection would run the handler
    // twice per sample.
    if (!mNewSampleHandler)
        mNewSampleHandler = g_signal_connect(mElem, "new-sample", G_CALLBACK(&DmaSinkElement::onNewSample), this);
    if (!mQueryProbe) {
        GstPad* pad = gst_element_get_static_pad(mElem, "sink");
        if (pad) {
            mQueryProbe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answerAllocationQuery, this,
                                            nullptr);
            gst_object_unref(pad);
        }
    }
    // Set last: onNewSample() refuses samples until it reads 1.
    mState = 1;
    return STATUS_OK;
}

// streaming thread

GstFlowReturn DmaSinkElement::onNewSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<DmaSinkElement*>(data);
    if (!self)
        return GST_FLOW_EOS;
    // Counted before the checks, so once the handler has returned, rx equals drop plus sent.
    ++self->mStats.rx;
    if (self->mState != 1) {
        LOG_ERROR_LIMITED << "Sink not ready to receive samples";
        ++self->mStats.drop;
        return GST_FLOW_EOS;
    }
    // Pulled before the drop test: a sample left behind would stay in the appsink's queue, which
    // would keep growing.
    GstPtr<GstSample> sample(gst_app_sink_pull_sample(sink));
    const CodecFamily family = getCodecFamily(sample.get());
    if (self->mDropAll) {
        ++self->mStats.drop;
        return GST_FLOW_OK;
    }
    // A null sample becomes a null buffer, which push() refuses. The sample owns the buffer, so
    // what outlives this call needs a reference of its own.
    const StatusT status = self->mHandler.push(sample ? gst_sample_get_buffer(sample.get()) : nullptr, family);
    if (status != STATUS_OK) {
        ++self->mStats.drop;
        LOG_WARNING << "DmaSink: Stream EOS on error " << status;
        // The frame is lost and the stream ends here: a failed run, not a
        // finished one.
        GST_ELEMENT_ERROR(self->mElem, RESOURCE, WRITE, ("Failed to hand a buffer to the co-processor"),
                          ("status %d", int(status)));
        return GST_FLOW_EOS;
    }
    ++self->mStats.sent;
    return GST_FLOW_OK;
}

GstPtr<GstBuffer> DmaSinkElement::copyToDmaHeap(GstBuffer* buffer)
{
    // The copy carries the timing the message needs.
    return copyIntoDmaMemory(mDmaHeapAllocator.get(), buffer, true, mStats.alloc, mStats.cp);
}

// Runs while the owner is still being constructed, so the pointers are only stored here.
DmaSinkElement::OutputBufferHandler::OutputBufferHandler(DmaSinkElement* owner, MessageRouter* router,
                                                         uint16_t messageId)
    : MessageRouter::Callback(messageId),
      mOwner(owner),
      mRouter(router),
      mMessageId(messageId)
{ }

// Metadata decides the id where there is some. Without it, coded output gets kNoFrameId and raw
// output takes the next number of a running count that starts at 0.
uint32_t DmaSinkElement::OutputBufferHandler::frameIdOf(GstBuffer* buffer, CodecFamily family)
{
    if (const GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer)) {
        GST_DEBUG("DmaSinkElement: frameId=%u %" GST_PTR_FORMAT, meta->frameId, buffer);
        // Sent unchanged; a later sample without metadata continues from it.
        mLastFrameId = meta->frameId;
        mNextFrameId = meta->frameId + mFrameIdStep;
        return meta->frameId;
    }
    if (family != CodecFamily::Other) {
        LOG_ERROR_LIMITED << "No frame meta";
        // Leaves before the counters change, so the raw count is not moved on by such a sample.
        return kNoFrameId;
    }
    uint32_t id = mNextFrameId.value_or(0);
    // The first sample whose planes 0 and 1 share a stride sets both values; later ones are not
    // looked at.
    if (!(mOutputStride && mOutputPlaneOffset)) {
        const GstVideoMeta* video = gst_buffer_get_video_meta(buffer);
        if (video && video->n_planes > 1 && video->stride[0] == video->stride[1]) {
            mOutputStride = uint32_t(video->stride[0]);
            mOutputPlaneOffset = uint32_t(video->offset[1]);
            LOG_INFO << "Setting Output Parameters: Stride=" << *mOutputStride << " PlaneOffset=" << std::hex
                     << std::showbase << *mOutputPlaneOffset;
        }
    }
    if (mLastFrameId && *mLastFrameId == id)
        id = mNextFrameId.value_or(0);
    mNextFrameId = id + mFrameIdStep;
    mLastFrameId = id;
    return id;
}

StatusT DmaSinkElement::OutputBufferHandler::push(GstBuffer* buffer, CodecFamily family)
{
    const StatusT checked = checkPulledBuffer(buffer);
    if (checked != STATUS_OK)
        return checked;
    // Taken before the data is prepared, so a raw sample that fails further down has still used up
    // its number.
    const uint32_t frameId = frameIdOf(buffer, family);

    GstPtr<GstBuffer> held;
    HandOffRecord record;
    const StatusT prepared = prepareDmaHandOff(
        buffer, [this](GstBuffer* data) { return mOwner->copyToDmaHeap(data); }, *mRouter, held, record);
    if (prepared != STATUS_OK)
        return prepared;
    record.setFrameId(frameId);

    const bool coded = family != CodecFamily::Other;
    if (coded) {
        // Times are read from the buffer being sent, which may be the copy; this is why
        // copyToDmaHeap() asks for the timing to be carried over.
        GstBuffer* timed = held.get();
        const GstClockTime duration = GST_BUFFER_DURATION(timed);
        const GstClockTime pts = GST_BUFFER_PTS(timed);
        // Without a decode time both indexes are equal and the offset is 0.
        const GstClockTime dts = GST_BUFFER_DTS_IS_VALID(timed) ? GST_BUFFER_DTS(timed) : pts;
        const uint64_t presentation = frameIndex(pts, duration);
        const uint64_t decode = frameIndex(dts, duration);
        int64_t difference = int64_t(presentation) - int64_t(decode);
        // The offset is sent as a signed byte: indexes 129 and 2 give 127, which fits, while 130
        // and 2 give 128, which is sent as 0.
        if (difference < -128 || difference > 127) {
            LOG_ERROR_LIMITED << "Difference between decode time (" << decode << ") and presentation time ("
                              << presentation << ") unexpectedly large, setting composition_offset to zero!";
            difference = 0;
        }
        record.setCompositionOffset(int8_t(difference));
    }
    // Coded output keeps a window of the frame ids whose releases it accepts.
    return mOutstanding.send(*mRouter, mMessageId, record, std::move(held), coded);
}

// mailbox thread

StatusT DmaSinkElement::OutputBufferHandler::onMessage(MessageRouter&, uint16_t, Fd& descriptor, const uint32_t* words,
                                                       size_t count)
{
    return onBufferReleased(descriptor, words, count);
}

StatusT DmaSinkElement::OutputBufferHandler::onBufferReleased(Fd& descriptor, const uint32_t* words, size_t count)
{
    // fromWords() is given no length, so a short message must be refused before it reads the
    // words.
    if (count < HandOffRecord::kWords)
        return STATUS_INVALID_PARAMETER;
    if (descriptor.valid())
        LOG_ERROR_LIMITED << "Unexpected fd returned: " << descriptor.get();
    // Stale releases refused below are counted too; messages that are too short are not.
    ++mOwner->mStats.returned;
    const HandOffRecord released = HandOffRecord::fromWords(words);
    if (!mOutstanding.acceptsRelease(released.frameId()))
        return STATUS_INVALID_OPERATION;
    // A key that is not held changes nothing and still returns STATUS_OK.
    mOutstanding.release(released.key());
    return STATUS_OK;
}

std::ostream& operator<<(std::ostream& os, const DmaSinkElement::Stats& stats)
{
    // The counters are loaded one by one, so a line printed while samples flow may show rx already
    // raised and sent not yet.
    return os << "DmaSink buffer stats:"
              << " rx=" << stats.rx.load() << " drop=" << stats.drop.load() << " alloc=" << stats.alloc.load()
              << " cp=" << stats.cp.load() << " sent=" << stats.sent.load() << " returned=" << stats.returned.load();
}
