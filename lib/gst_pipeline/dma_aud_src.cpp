/*
 * Turns mailbox messages about filled PCM buffers into timed GStreamer buffers on an appsrc. A
 * block's message is checked against the descriptor's real size, its record is queued, and the
 * same call then takes the front record, wraps it and pushes it. Blocks that arrive before
 * configure() has set the state are counted and dropped. The sample count and buffer index carry
 * the timing from one block to the next, and the end of the stream clears the kept mappings.
 */
#include "gst_pipeline/dma_aud_src.h"

#include <gst/app/gstappsrc.h>

#include <sys/stat.h>
#include <unistd.h>

#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/gst_dma.h"
#include "util/log.h"

GST_DEBUG_CATEGORY_STATIC(dmaaudsrc_debug);
#define GST_CAT_DEFAULT dmaaudsrc_debug

// The callbacks capture this, so the object must stay at its address until the destructor has
// unregistered them. They are registered last, once the appsrc and the debug category exist,
// because a message may come in at once.
DmaAudSrcElement::DmaAudSrcElement(MessageRouter& router)
    : mRouter(router),
      mInputCallback([this](MessageRouter&, Fd& descriptor, const uint32_t* words,
                            size_t count) { return onInputBuffer(descriptor, words, count); },
                     kInputId),
      mNewStreamCallback(
          [this](MessageRouter&, Fd&, const uint32_t* words, size_t count) { return onNewStream(words, count); },
          kNewStreamId),
      mEndOfStreamCallback(
          [this](MessageRouter&, Fd&, const uint32_t* words, size_t count) { return sendEos(words, count); },
          kEndOfStreamId)
{
    make("appsrc", "appsrc");
    static gsize once = 0;
    initDebugCategoryOnce(dmaaudsrc_debug, once, "dmaaudsrc", "DMA Audio Source");
    mRouter.registerCallback(mInputCallback);
    mRouter.registerCallback(mNewStreamCallback);
    mRouter.registerCallback(mEndOfStreamCallback);
}

DmaAudSrcElement::~DmaAudSrcElement()
{
    // Unregistering comes first: after it no handler can add to the queue that is cleared below.
    mRouter.unregisterCallback(mInputCallback);
    mRouter.unregisterCallback(mNewStreamCallback);
    mRouter.unregisterCallback(mEndOfStreamCallback);
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.clear();
}

StatusT DmaAudSrcElement::configure(PipelineConfig&)
{
    // S24LE takes 3 bytes a sample, so 2 interleaved channels make the 6 bytes of kBytesPerFrame.
    // Format, channels and that constant have to change together.
    GstPtr<GstCaps> caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S24LE", "rate", G_TYPE_INT,
                                             int(kRate), "channels", G_TYPE_INT, 2, "layout", G_TYPE_STRING,
                                             "interleaved", nullptr));
    // Nothing listens to the appsrc's need-data and enough-data signals: the
    // co-processor paces the blocks. Without emit-signals the streaming
    // thread does not emit need-data each time it has taken the one queued
    // block.
    g_object_set(mElem, "is-live", TRUE, "block", FALSE, "format", GST_FORMAT_TIME, "emit-signals", FALSE, "caps",
                 caps.get(), nullptr);
    (void)getDmabufAllocator();
    mDequeued = 0;
    // Set last, since it lets the mailbox thread start pushing: the caps and the time format must
    // be on the appsrc by then.
    mState = 1;
    return STATUS_OK;
}

// mailbox thread

StatusT DmaAudSrcElement::onInputBuffer(Fd& descriptor, const uint32_t* words, size_t count)
{
    ++mStats.rx;
    // Not an error for the sender: before configure() a block is only counted. The descriptor
    // stays with the caller.
    if (mState == 0) {
        ++mStats.drop;
        return STATUS_OK;
    }
    // Words 0 to 5 are read below.
    if (count < 6)
        return STATUS_INVALID_PARAMETER;
    LOG_ERROR_LIMITED << "msg_input_audio_buffer:" << std::hex << " dma buf addr=" << words[0]
                      << " dma buf size=" << words[1] << std::dec << " (" << words[1] << ")"
                      << " purpose=" << words[2] << " status=" << words[3] << " frame_id=" << words[5]
                      << " bytes written=" << std::hex << words[4] << std::dec;
    if (words[1] == 0) {
        ++mStats.drop;
        return STATUS_OK;
    }
    // The co-processor's sizes are checked before they reach the memory:
    // what it wrote must fit the buffer it names, in whole sample frames.
    // The descriptor's status is kept with the record: the wrapping below
    // needs it too, and each system call costs per block.
    struct stat status { };
    uint64_t real = 0;
    // Held in 64 bits so that adding the 32-bit byte count cannot wrap. With 4096-byte pages, an
    // address ending in 0x064 gives offset 100, and 960 bytes (160 sample frames) then need a real
    // size of at least 1060.
    const uint64_t offset = words[0] % uint64_t(sysconf(_SC_PAGESIZE));
    // The order matters: the descriptor must be valid before fstat, and dmabufSize() fills in the
    // real size that the last test compares with. If an earlier test refuses the block, the log
    // shows a real size of 0.
    if (words[4] > words[1] || words[4] % kBytesPerFrame != 0 || !descriptor.valid()
        || fstat(descriptor.get(), &status) != 0 || !dmabufSize(descriptor.get(), status, real)
        || offset + words[4] > real) {
        LOG_ERROR_LIMITED << "msg_input_audio_buffer refused: " << words[4] << " bytes at offset " << offset
                          << " in a buffer of " << words[1] << " (real " << real << ")";
        ++mStats.drop;
        return STATUS_INVALID_PARAMETER;
    }
    LOG_ERROR_LIMITED << "push, stats:" << mStats;
    const StatusT queued = queueInputBuffer(descriptor, status, words);
    if (queued != STATUS_OK)
        return queued;
    // A failed push is counted in the stats but not returned, because by now the message itself
    // has been accepted.
    ++mStats.queued;
    (void)pushInputBuffer();
    return STATUS_OK;
}

StatusT DmaAudSrcElement::queueInputBuffer(Fd& descriptor, const struct stat& status, const uint32_t* words)
{
    if (!descriptor.valid())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mMutex);
    // Takes the descriptor from the caller, whose Fd is left empty. From here the record closes it
    // unless a block takes it over.
    mQueue.push_back(Record{std::move(descriptor), status, words[4], words[5], words[0]});
    return STATUS_OK;
}

StatusT DmaAudSrcElement::pushInputBuffer()
{
    if (mState == 0) {
        LOG_ERROR_LIMITED << "Not ready to push input buffer";
        return STATUS_NOT_READY;
    }
    // Moved out under the lock, so that wrapping and pushing run without holding the mutex.
    Record record;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mQueue.empty()) {
            LOG_INFO_LIMITED << "No buffers available";
            return STATUS_FAILED;
        }
        record = std::move(mQueue.front());
        mQueue.pop_front();
    }
    ++mDequeued;
    const uint32_t offset = uint32_t(record.address % uint32_t(sysconf(_SC_PAGESIZE)));
    GstPtr<GstBuffer> buffer = mMappings.wrap(record.descriptor, record.status, record.bytes, offset);
    // A block that cannot be wrapped, one of zero length for example, leaves the sample count and
    // the index as they are, so the next block gets the time this one would have had.
    if (!buffer) {
        ++mStats.drop;
        return STATUS_FAILED;
    }
    const uint64_t frames = record.bytes / kBytesPerFrame;
    // Both ends are computed from the running count and the duration is their difference, so
    // rounding never adds up. Blocks of 1024 frames start at 0, 21333333 and 42666666 ns; the
    // third lasts 21333334 ns and ends at exactly 64 ms.
    const GstClockTime pts = gst_util_uint64_scale(mSamples, GST_SECOND, kRate);
    const GstClockTime end = gst_util_uint64_scale(mSamples + frames, GST_SECOND, kRate);
    GST_BUFFER_PTS(buffer.get()) = pts;
    GST_BUFFER_DTS(buffer.get()) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer.get()) = end - pts;
    GST_BUFFER_OFFSET(buffer.get()) = mBufferIndex;
    GST_DEBUG("frameId=%u %" GST_PTR_FORMAT, record.frameId, buffer.get());

    // What the "push-buffer" action signal does, without the signal's
    // lookup and marshalling on every block; the appsrc takes the reference.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(mElem), buffer.release());
    StatusT status = STATUS_OK;
    if (flow < 0) {
        LOG_ERROR_LIMITED << "Failed to emit buffer: ret=" << int(flow);
        ++mStats.drop;
        status = STATUS_FAILED;
    } else {
        ++mStats.emit;
    }
    // Advanced after a failed push as well, so that later blocks keep their place in time.
    ++mBufferIndex;
    mSamples += frames;
    return status;
}

StatusT DmaAudSrcElement::onNewStream(const uint32_t*, size_t)
{
    LOG_INFO << "DmaAudSrcElement::onNewStream";
    return STATUS_OK;
}

StatusT DmaAudSrcElement::sendEos(const uint32_t*, size_t)
{
    LOG_INFO << "DmaAudSrcElement:: send EOS";
    // The action signal returns a flow value, so the emission must be given a place to store it.
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(mElem, "end-of-stream", &flow);
    // The stream's buffers may not come round again.
    mMappings.clear();
    return STATUS_OK;
}
