/*
 * Feeds talkback frames from the socket client into an appsrc. configure() stores the expected
 * format, sets up the appsrc and then opens the path by attaching a callback to the delegation.
 * From then on onTalkbackData() checks each frame on the client's thread, copies it into a buffer
 * of its own, stamps it from a running count and pushes it. Clearing the callback closes the path
 * again, and because that waits for a frame in progress, the element can be taken down afterwards.
 */
#include "zarp_source_element.h"

#include <gst/app/gstappsrc.h>

#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/gst_ptr.h"
#include "message_router/message_router.h"
#include "message_router/peer_buffer.h"
#include "orvik/ipc_envelope.h"
#include "orvik/media_frame_limits.h"
#include "util/log.h"
#include "zentrel/shared_socket_client_manager.h"

GST_DEBUG_CATEGORY_STATIC(zarptbsource_debug);
#define GST_CAT_DEFAULT zarptbsource_debug

namespace Talkback {

ZarpSourceElement::ZarpSourceElement(const char* name)
    : ZarpSourceElement(name, std::make_unique<TalkbackZarpDelegation>(sharedSocketClientManager()))
{ }

ZarpSourceElement::ZarpSourceElement(const char* name, std::unique_ptr<TalkbackZarpDelegation> delegation)
    : mDelegation(std::move(delegation))
{
    make("appsrc", name);
    // Static, so the debug category is set up once for the process, however many elements are
    // made.
    static gsize once = 0;
    initDebugCategoryOnce(zarptbsource_debug, once, "zarptbsource", "ZARP Talkback Source");
    mDelegation->setTalkbackRxCallback({});
}

ZarpSourceElement::~ZarpSourceElement()
{
    // Cleared first, which waits for a frame in progress, while the members that frame uses still
    // exist.
    mDelegation->setTalkbackRxCallback({});
    // Unregisters from the client: no frame reaches this element afterwards.
    mDelegation.reset();
}

StatusT ZarpSourceElement::configure(PipelineConfig& config)
{
    mSampleRate = config.sampleRate();
    mSampleRateIndex = config.sampleRateIndex();
    // Without a configured count there are 0 channels, which makes mBitsPerFrame, the frame
    // duration and the timestamps 0 as well.
    const uint32_t channels = config.mAudioCount.value_or(0);
    mBitsPerFrame = config.bitWidth() * channels;
    // The scale function keeps the intermediate product in more than 64 bits, so multiplying by
    // GST_SECOND cannot overflow it. A rate of 0 is caught first, as it would be the divisor.
    mFrameDuration = mSampleRate ? uint32_t(gst_util_uint64_scale(mBitsPerFrame / 4, GST_SECOND, mSampleRate)) : 0;

    gst_base_src_set_live(GST_BASE_SRC(mElem), TRUE);
    // With "block" off, a full queue does not hold up the socket client's thread in the push. The
    // gint64 cast is needed because "min-latency" is a 64-bit property read from variable
    // arguments, where a 32-bit value would be misread.
    g_object_set(mElem, "block", FALSE, "is-live", TRUE, "min-latency", gint64(2) * mFrameDuration, nullptr);
    g_signal_connect(mElem, "need-data", G_CALLBACK(&ZarpSourceElement::onNeedData), this);
    g_signal_connect(mElem, "enough-data", G_CALLBACK(&ZarpSourceElement::onEnoughData), this);
    GstPtr<GstCaps> caps(gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                             "adts", "rate", G_TYPE_INT, int(mSampleRate), "channels", G_TYPE_INT,
                                             int(channels), nullptr));
    // The appsrc takes its own reference to the caps, so the local pointer can release its one on
    // return.
    g_object_set(mElem, "caps", caps.get(), nullptr);
    GlibStringPtr text(gst_caps_to_string(caps.get()));
    LOG_INFO << "ZarpSource Cap filter " << text.get();
    // Must come before the callback is attached, as must the format fields above; a frame can
    // arrive on the other thread as soon as the callback is in place.
    mState = 1;

    LOG_INFO << "making ZarpSourceElement sourced from Cloud Service.";
    // Attached before talkback is requested, so the first frame sent in answer finds a receiver.
    mDelegation->setTalkbackRxCallback(
        [this](std::vector<Fd>& fds, uint32_t size, uint32_t rate, uint32_t encoding, uint32_t seq, bool connected) {
            return onTalkbackData(fds, size, rate, encoding, seq, connected);
        });
    (void)mDelegation->onServiceEnabled();
    return STATUS_OK;
}

// mState stays 1 afterwards; the missing callback is what keeps frames out.
void ZarpSourceElement::stopFeeding()
{
    mDelegation->setTalkbackRxCallback({});
}

// The exchange makes repeated signals log once per change. mFeeding is not consulted in
// onTalkbackData(), so frames are pushed whichever signal came last.
void ZarpSourceElement::onNeedData(GstAppSrc*, guint, gpointer data)
{
    auto* self = static_cast<ZarpSourceElement*>(data);
    if (!self->mFeeding.exchange(true))
        LOG_INFO << "Start feeding";
}

void ZarpSourceElement::onEnoughData(GstAppSrc*, gpointer data)
{
    auto* self = static_cast<ZarpSourceElement*>(data);
    if (self->mFeeding.exchange(false))
        LOG_INFO << "Stop feeding";
}

// The sequence id and the connection flag are not used: a gap in the sequence is neither detected
// nor filled.
StatusT ZarpSourceElement::onTalkbackData(std::vector<Fd>& fds, uint32_t size, uint32_t sampleRate,
                                          uint32_t encodingFormat, uint32_t, bool)
{
    if (mState != 1) {
        ++mDropped;
        LOG_ERROR_LIMITED << "mState not configured:" << mState.load() << " dropped:" << mDropped.load();
        return STATUS_FAILED;
    }
    // sampleRate is the message's code, not a rate in Hz, hence the comparison with
    // mSampleRateIndex. The initial 255 matches neither known code.
    if (encodingFormat != 0 || sampleRate != mSampleRateIndex) {
        ++mDropped;
        LOG_ERROR_LIMITED << "Unexpected incoming data, sampleRate:" << sampleRate << " enc:" << encodingFormat;
        return STATUS_FAILED;
    }
    if (fds.empty() || !fds.front().valid()) {
        LOG_ERROR_LIMITED << "Empty FD";
        return STATUS_FAILED;
    }
    if (fds.size() > 1)
        LOG_WARNING_LIMITED << "Unexpected number of buffers attached " << fds.size();
    Fd descriptor = OrvikCloud::takeFirstDescriptor(fds);
    // The frame must lie in the buffer that carries it.
    if (size == 0 || size > kMaxAudioFrameBytes || !descriptorCovers(descriptor.get(), 0, size)) {
        ++mDropped;
        LOG_ERROR_LIMITED << "Failed to map:" << descriptor.get() << " (" << size << " bytes named)";
        return STATUS_FAILED;
    }
    // Copied now: the sender keeps its buffer and may shrink or rewrite it
    // while the frame still waits in the pipeline, where a wrapped buffer
    // would fault (SIGBUS) when the parser reads it. A frame is a few
    // hundred bytes.
    GstPtr<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, size, nullptr));
    GstMapInfo map;
    // Stays false whether allocating, mapping or copying fails, so the three cases share one exit
    // below.
    bool copied = false;
    if (buffer && gst_buffer_map(buffer.get(), &map, GST_MAP_WRITE)) {
        copied = copyFromDescriptor(descriptor.get(), 0, map.data, size);
        gst_buffer_unmap(buffer.get(), &map);
    }
    if (!copied) {
        ++mDropped;
        LOG_ERROR_LIMITED << "Failed to copy " << size << " bytes from " << descriptor.get()
                          << " dropped:" << mDropped.load();
        return STATUS_FAILED;
    }
    // Counted after the copy, so a frame rejected above takes no number: if the second of three
    // frames is rejected, the others get 0 and 1. A frame that the appsrc refuses has already used
    // its number.
    const uint64_t n = mFrameCount++;
    // Computed from the count instead of by adding up mFrameDuration, whose rounding error would
    // grow with each frame.
    const GstClockTime dts = mSampleRate
        ? gst_util_uint64_scale(uint64_t(mBitsPerFrame / 4) * n, GST_SECOND, mSampleRate)
        : 0;
    GST_BUFFER_DTS(buffer.get()) = dts;
    GST_BUFFER_DURATION(buffer.get()) = mFrameDuration;
    GST_BUFFER_PTS(buffer.get()) = dts + mFrameDuration;
    // What the "push-buffer" action signal does, without the signal's lookup
    // and marshalling on every frame; the appsrc takes the reference.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(mElem), buffer.release());
    // The push consumes the buffer even when it fails, for instance while the appsrc is flushing,
    // so there is nothing to free here.
    if (flow != GST_FLOW_OK) {
        ++mDropped;
        LOG_ERROR_LIMITED << "Failed to emit buffer: ret=" << int(flow);
        return STATUS_FAILED;
    }
    ++mPushed;
    return STATUS_OK;
}

} // namespace Talkback
