/*
 * Turns mailbox messages that carry dmabuf descriptors into timestamped GStreamer buffers on an
 * appsrc. configure() must run first: it fixes geometry, timing and state, which setCaps() then
 * reads, and frames are discarded until it has succeeded. From there a frame goes through onFrame,
 * queueFrame, pushInputBuffer and pushField, the last once per field. Raw frames take their time
 * from the frame counter, the pipeline clock or a plain count; coded frames take theirs from
 * presentation and decode counters. mStateMutex guards the stream state and stays held through a
 * push; the queue, clock, frame counter and observer mutexes are separate, and the first three are
 * also taken while it is held.
 */
#include "gst_pipeline/dma_src.h"

#include "gst_pipeline/capture_time_probe.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "common/frame_id.h"
#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/raw_video_format.h"
#include "gst_pipeline/video_caps.h"
#include "gst_pipeline/gst_debug_category.h"
#include "util/log.h"

GST_DEBUG_CATEGORY_STATIC(dmasrc_debug);
#define GST_CAT_DEFAULT dmasrc_debug

namespace {

constexpr uint16_t kRawFrameId = 1;
constexpr uint16_t kCodedFrameId = 85;
constexpr uint16_t kEndOfStreamId = 66;
constexpr uint16_t kNewStreamId = 82;
constexpr uint16_t kSegmentStartId = 83;
constexpr uint16_t kSegmentStopId = 84;
// The last word a frame handler reads is words[6], so a shorter message is refused before anything
// is indexed.
constexpr size_t kFrameWords = 7;

void ensureDebugCategory()
{
    // The flag is static because the debug category is shared by the whole process, while the
    // constructor runs once per element.
    static gsize once = 0;
    initDebugCategoryOnce(dmasrc_debug, once, "dmasrc", "DMA Source");
}

uint32_t strideBytes(BufferStride stride)
{
    switch (stride) {
    case BufferStride::Bytes8192:
        return 8192;
    case BufferStride::Bytes4096:
        return 4096;
    case BufferStride::Bytes2048:
        return 2048;
    case BufferStride::Bytes1024:
        return 1024;
    }
    return 0;
}

bool isSpecialSizeWord(uint32_t word)
{
    // These words bypass the height check in configure(), so their height field is not compared
    // with the plane's line count.
    return word == PackedVideoFormat::kSize500x100 || word == PackedVideoFormat::kSize100x500
        || word == PackedVideoFormat::kHeight170;
}

// Pixels that fit one line of the stride: one byte per luma sample for the
// 8-bit formats, three samples in four bytes for NV16_10LE32.
uint32_t pixelsPerStride(GstVideoFormat format, uint32_t stride)
{
    return format == GST_VIDEO_FORMAT_NV16_10LE32 ? stride * 3 / 4 : stride;
}

// The element's running time now, or nothing while it has no clock (not
// playing).
std::optional<uint64_t> runningTimeOf(GstElement* element)
{
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return std::nullopt;
    // gst_element_get_clock returned a reference of its own, so it has to be given back on each
    // path after this point.
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    // Without the now < base test the unsigned subtraction would wrap to a huge running time when
    // the base time lies ahead of the clock.
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base)
        return std::nullopt;
    return now - base;
}

} // namespace

// Looks up the duration by the numeric value of the rate, in whole nanoseconds rounded down: code
// 5 gives 16666666, code 15 gives 4170833. Code 16 and above are outside the table and give 0,
// which would make timestamps stand still.
uint64_t frameDurationNs(FrameRate rate)
{
    static constexpr uint64_t kDurations[] = {41666666, 40000000, 33333333, 20833333, 20000000, 16666666,
                                              10000000, 8333333,  5000000,  4166666,  41708333, 33366666,
                                              20854166, 16683333, 8341666,  4170833};
    const auto code = static_cast<uint32_t>(rate);
    return code < sizeof kDurations / sizeof kDurations[0] ? kDurations[code] : 0;
}

// The callbacks are members that capture this, and the router gets their addresses. They therefore
// have to stay registered no longer than the element lives, which the destructor sees to.
DmaSrcElement::DmaSrcElement(MessageRouter& router, AppSrcPipelineBase& pipeline, const char* name)
    : mRouter(router),
      mPipeline(pipeline),
      mRawFrameCallback(
          [this](MessageRouter&, Fd& fd, const uint32_t* words, size_t count) { return onRawFrame(fd, words, count); }),
      mCodedFrameCallback([this](MessageRouter&, Fd& fd, const uint32_t* words, size_t count) {
          return onCodedFrame(fd, words, count);
      }),
      mEndOfStreamCallback([this](MessageRouter&, Fd&, const uint32_t*, size_t) { return onEndOfStream(); }),
      mNewStreamCallback([this](MessageRouter&, Fd&, const uint32_t*, size_t) { return onNewStream(); }),
      mSegmentStartCallback(
          [this](MessageRouter&, Fd&, const uint32_t* words, size_t count) { return onSegmentStart(words, count); }),
      mSegmentStopCallback([this](MessageRouter&, Fd&, const uint32_t*, size_t) { return onSegmentStop(); })
{
    // The appsrc and the debug category come before the registrations, because a handler may run
    // as soon as its id is registered and uses both.
    make("appsrc", name);
    ensureDebugCategory();
    mRouter.registerCallback(kRawFrameId, &mRawFrameCallback);
    mRouter.registerCallback(kCodedFrameId, &mCodedFrameCallback);
    mRouter.registerCallback(kEndOfStreamId, &mEndOfStreamCallback);
    mRouter.registerCallback(kNewStreamId, &mNewStreamCallback);
    mRouter.registerCallback(kSegmentStartId, &mSegmentStartCallback);
    mRouter.registerCallback(kSegmentStopId, &mSegmentStopCallback);
}

DmaSrcElement::~DmaSrcElement()
{
    // Waits for a handler that runs now (the router holds its mutex while it does).
    for (uint16_t id : {kRawFrameId, kCodedFrameId, kEndOfStreamId, kNewStreamId, kSegmentStartId, kSegmentStopId})
        mRouter.unregisterCallback(id);
    {
        // Cleared only after the handlers are unregistered, so that no frame handler is using an
        // observer while it is destroyed.
        std::lock_guard<std::mutex> lock(mObserverMutex);
        mPushObserver = nullptr;
        mFrameCounterObserver = nullptr;
    }
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mQueue.clear();
}

// Validates everything first and takes the state lock only afterwards, so a rejected configuration
// leaves the previous stream fields untouched. Encode mode means raw input (CodecFamily::Other);
// the other modes need a codec configuration and take coded input.
StatusT DmaSrcElement::configure(PipelineConfig& config)
{
    gst_base_src_set_live(GST_BASE_SRC(mElem), TRUE);
    // A push never waits; buffers carry their own timestamps.
    g_object_set(mElem, "block", FALSE, "format", GST_FORMAT_TIME, nullptr);
    getDmabufAllocator();

    CodecFamily kind = CodecFamily::Other;
    if (config.mMode != PipelineConfig::Mode::Encode) {
        if (!config.mCodecConfig)
            return STATUS_INVALID_PARAMETER;
        // A codec other than H264 is handled as H265.
        kind = config.mCodecConfig->mCodec == CodecConfig::Codec::H264 ? CodecFamily::H264 : CodecFamily::H265;
    }
    const PackedVideoFormat format = config.mVideoFormat;
    // setCaps() picks the rate by the same rule. The two must stay alike, or the advertised frame
    // rate would disagree with the timestamps.
    const FrameRate rate = config.mInputFrameRate ? *config.mInputFrameRate : config.mFrameRate;
    const uint64_t duration = frameDurationNs(rate);

    uint32_t planeLines = 0, stride = 0, chromaOffset = 0, expectedSize = 0;
    if (kind == CodecFamily::Other) {
        planeLines = config.mPlaneSeparation != PlaneSeparation::Lines1088 ? 2176 : 1088;
        stride = strideBytes(config.mStride);
        // The height is rounded up to a multiple of 64 before it is compared: 1080 becomes 1088
        // and fits 1088 lines, while 1090 becomes 1152 and needs the 2176-line layout.
        if (!isSpecialSizeWord(format.word) && ((format.height() + 63) & ~63u) > planeLines)
            return STATUS_INVALID_PARAMETER;
        chromaOffset = stride * planeLines;
        // NV12 has half as many chroma lines as luma lines, the other formats as many. With 1088
        // lines and a stride of 2048, NV12 needs 1632 * 2048 = 3342336 bytes and the others 2176 *
        // 2048 = 4456448.
        expectedSize = format.bufferFormat() == uint8_t(BufferFormat::NV12) ? (planeLines + planeLines / 2) * stride
                                                                            : 2 * planeLines * stride;
    }

    std::lock_guard<std::mutex> lock(mStateMutex);
    // The same input again (a live re-apply) keeps the running timing, so
    // timestamps never jump back mid-stream.
    const bool sameInput = mState == 1 && mInputKind == kind && mVideoFormatWord == format.word
        && mFrameDuration == duration && mStride == stride && mPlaneLines == planeLines;
    mInputKind = kind;
    mVideoFormat = videoFormatOf(format.bufferFormat());
    mVideoFormatWord = format.word;
    mWidth = format.width();
    mHeight = format.height();
    mInterlaced = format.interlaced();
    mFrameDuration = duration;
    mPlaneLines = planeLines;
    mStride = stride;
    mChromaOffset = chromaOffset;
    mExpectedSize = expectedSize;
    mFrameLimit = config.mMaxFrames;
    if (!sameInput) {
        mPushedCount = 0;
        mFrameIndex = 0;
        mDueTime.reset();
        mHighestPresentationIndex = 0;
        mPresented = false;
        mLastDecodeCounter = 0;
        mSegmentStart = 0;
        mLastRawPts.reset();
        mFirstRawPts = GST_CLOCK_TIME_NONE;
        // Taken inside the state lock, the same order as in pushField; the reverse order elsewhere
        // could deadlock.
        std::lock_guard<std::mutex> clock(mClockMutex);
        // A new input voids the old mapping from counters to time. Frames use the unlocked timing
        // until the lock is engaged again.
        mTimestampLock.engaged = false;
        mTimestampLock.referenceCounter.reset();
        mTimestampLock.frameDuration = int64_t(duration);
        mTimestampLock.offset = 0;
    }
    if (kind == CodecFamily::Other)
        prepareAlignment();
    // Opens the gate in onFrame, and comes last so that frames are let in only with all fields
    // set.
    mState = 1;
    return STATUS_OK;
}

// With the state lock held.
void DmaSrcElement::prepareAlignment()
{
    gst_video_alignment_reset(&mAlignment);
    const uint32_t pixels = pixelsPerStride(mVideoFormat, mStride);
    // The padding describes the part of the plane that holds no picture. For 1920x1080 NV12 in
    // 1088 lines with a stride of 2048 it is 8 lines at the bottom and 128 pixels at the right.
    mAlignment.padding_bottom = mPlaneLines > mHeight ? mPlaneLines - mHeight : 0;
    mAlignment.padding_right = pixels > mWidth ? pixels - mWidth : 0;
    // GStreamer expects a mask here, not a size: a stride of 2048 gives 2047.
    mAlignment.stride_align[0] = mStride ? mStride - 1 : 0;
    mAlignment.stride_align[1] = mStride ? mStride - 1 : 0;
    // GStreamer's own check, on a meta like those the frames get.
    GstPtr<GstBuffer> probe(gst_buffer_new());
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, mChromaOffset};
    gint strides[GST_VIDEO_MAX_PLANES] = {gint(mStride), gint(mStride)};
    GstVideoMeta* meta = gst_buffer_add_video_meta_full(probe.get(), GST_VIDEO_FRAME_FLAG_NONE, mVideoFormat, mWidth,
                                                        mHeight, 2, offsets, strides);
    mAlignmentValid = meta && gst_video_meta_set_alignment(meta, mAlignment);
}

// Relies on the fields configure() stored, so it has to follow a successful configure() with the
// same config. Raw caps are built here from the stored geometry; coded caps come from
// makeVideoCaps.
StatusT DmaSrcElement::setCaps(PipelineConfig& config, Element& capsFilter)
{
    GstCaps* caps = nullptr;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mInputKind == CodecFamily::Other) {
            const FrameRate rate = config.mInputFrameRate ? *config.mInputFrameRate : config.mFrameRate;
            const CapsFrameRate fraction = capsFrameRate(rate);
            caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(mWidth), "height", G_TYPE_INT,
                                       int(mHeight), "format", G_TYPE_STRING, gst_video_format_to_string(mVideoFormat),
                                       "stride", G_TYPE_INT, int(mStride), "interlace-mode", G_TYPE_STRING,
                                       mInterlaced ? "alternate" : "progressive", "framerate", GST_TYPE_FRACTION,
                                       fraction.numerator, fraction.denominator, nullptr);
            if (mInterlaced) {
                // Agrees with pushField, which marks the first buffer of each frame as the top
                // field.
                gst_caps_set_simple(caps, "field-order", G_TYPE_STRING, "top-field-first", nullptr);
                // GStreamer requires this caps feature with the alternate interlace mode, where
                // each buffer holds a single field.
                gst_caps_set_features(caps, 0, gst_caps_features_new(GST_CAPS_FEATURE_FORMAT_INTERLACED, nullptr));
            }
        } else {
            caps = makeVideoCaps(config);
        }
    }
    if (!caps)
        return STATUS_INVALID_PARAMETER;
    g_object_set(capsFilter.element(), "caps", caps, nullptr);
    // The filter's property keeps its own reference, so the one made here is dropped.
    gst_caps_unref(caps);
    return STATUS_OK;
}

void DmaSrcElement::setFrameCounterObserver(FrameCounterObserver observer)
{
    std::lock_guard<std::mutex> lock(mObserverMutex);
    mFrameCounterObserver = std::move(observer);
}

void DmaSrcElement::setPushObserver(PushObserver observer)
{
    std::lock_guard<std::mutex> lock(mObserverMutex);
    mPushObserver = std::move(observer);
}

std::optional<uint64_t> DmaSrcElement::runningTime() const
{
    return runningTimeOf(mElem);
}

// For interlaced input this is the time of one field, since pushField spaces the two fields of a
// frame by it. It takes the state lock, so a push observer must not call it.
uint64_t DmaSrcElement::frameDuration() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mFrameDuration;
}

std::optional<uint64_t> DmaSrcElement::firstRawPts() const
{
    // Read without the state lock, unlike the other timing fields. GST_CLOCK_TIME_NONE stands for
    // no raw buffer stamped since the last change of input.
    const uint64_t pts = mFirstRawPts.load();
    return pts == GST_CLOCK_TIME_NONE ? std::nullopt : std::optional<uint64_t>(pts);
}

std::optional<uint32_t> DmaSrcElement::lastFrameCounter() const
{
    // This value has its own mutex because pushField reads it with the state lock already held.
    std::lock_guard<std::mutex> lock(mFrameCounterMutex);
    return mLastFrameCounter;
}

void DmaSrcElement::setLastFrameCounter(std::optional<uint32_t> counter)
{
    std::lock_guard<std::mutex> lock(mFrameCounterMutex);
    mLastFrameCounter = counter;
}

// mailbox thread

StatusT DmaSrcElement::onRawFrame(Fd& descriptor, const uint32_t* words, size_t count)
{
    const StatusT status = onFrame(true, descriptor, words, count);
    // The synchronisation counts every raw-frame message, held ones too.
    if (count >= kFrameWords)
        notifyFrameCounter(words[4] & kFrameIdMask);
    return status;
}

StatusT DmaSrcElement::onCodedFrame(Fd& descriptor, const uint32_t* words, size_t count)
{
    return onFrame(false, descriptor, words, count);
}

// Handles both kinds of frame message. words[0] is the address, words[1] the length and words[4]
// the frame id; words[5] and words[6] depend on the kind. Once a message passes the checks the
// result is STATUS_OK even if the push fails, so such a loss shows only in the counters and the
// log.
StatusT DmaSrcElement::onFrame(bool raw, Fd& descriptor, const uint32_t* words, size_t count)
{
    const uint32_t rx = ++mStats.rx;
    // Only a copy is kept: the lock has to be released here because pushInputBuffer takes the same
    // non-recursive mutex again.
    int state;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        state = mState;
    }
    if (state != 1 || mDropInput.load()) {
        ++mStats.drop;
        return STATUS_OK;
    }
    if (count < kFrameWords)
        return STATUS_INVALID_PARAMETER;
    if (rx % 1000 == 0)
        LOG_INFO << "DmaSrcElement handled " << rx << " input buffers";
    if (words[0] == 0) {
        ++mStats.drop;
        return STATUS_OK;
    }
    InputBuffer frame;
    // From here the descriptor belongs to the frame. On the returns above it stays with the
    // caller.
    frame.descriptor = std::move(descriptor);
    frame.length = words[1];
    frame.frameId = words[4];
    frame.address = words[0];
    if (raw) {
        frame.timecode.valid = 1;
        // The timecode is packed into one word, with the flag in bit 7 beside the hours. For
        // example 0x0C1E0F8A unpacks to flag 1, 10 hours, 15 minutes, 30 seconds and 12 frames.
        frame.timecode.flag = (words[6] >> 7) & 1;
        frame.timecode.hours = words[6] & 0x7F;
        frame.timecode.minutes = (words[6] >> 8) & 0xFF;
        frame.timecode.seconds = (words[6] >> 16) & 0xFF;
        frame.timecode.frames = (words[6] >> 24) & 0xFF;
    } else {
        frame.presentationCounter = words[5];
        frame.decodeCounter = words[6];
    }
    const bool queued = queueFrame(std::move(frame)) == STATUS_OK;
    ++mStats.queued;
    // Recorded before the push, so the frame is timed by its own counter.
    if (raw && queued)
        setLastFrameCounter(words[4] & kFrameIdMask);
    pushInputBuffer();
    return STATUS_OK;
}

StatusT DmaSrcElement::queueFrame(InputBuffer frame)
{
    if (!frame.descriptor.valid())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mQueue.push_back(std::move(frame));
    return STATUS_OK;
}

void DmaSrcElement::notifyFrameCounter(uint32_t counter)
{
    // The observer runs with this mutex held, so it must not call setFrameCounterObserver or
    // setPushObserver, which would deadlock. The state lock is free at this point.
    std::lock_guard<std::mutex> lock(mObserverMutex);
    if (mFrameCounterObserver)
        mFrameCounterObserver(counter);
}

StatusT DmaSrcElement::onEndOfStream()
{
    LOG_INFO << "DmaSrcElement:: send EOS";
    GstFlowReturn ret = GST_FLOW_OK;
    // An action signal with a return value needs somewhere to store it, hence the address of ret.
    g_signal_emit_by_name(mElem, "end-of-stream", &ret);
    return STATUS_OK;
}

StatusT DmaSrcElement::onNewStream()
{
    LOG_INFO << "DmaSrcElement::onNewStream";
    return STATUS_OK;
}

StatusT DmaSrcElement::onSegmentStart(const uint32_t* words, size_t count)
{
    if (count < 2)
        return STATUS_INVALID_PARAMETER;
    LOG_INFO << "DmaSrcElement::onSegmentStart " << words[0];
    std::lock_guard<std::mutex> lock(mStateMutex);
    // A non-zero value is a start that no frame has matched yet. There is room for one, so the
    // newer start replaces it.
    if (mSegmentStart != 0)
        LOG_ERROR << "Dropped segment bounds " << mSegmentStart;
    // Nothing restarts here: pushInputBuffer waits for the coded frame whose id equals this value.
    // Zero means that no start is pending.
    mSegmentStart = words[0];
    return STATUS_OK;
}

StatusT DmaSrcElement::onSegmentStop()
{
    LOG_INFO << "DmaSrcElement::onSegmentStop";
    return STATUS_OK;
}

bool DmaSrcElement::appsrcFull() const
{
    // Since the appsrc is set not to block, this test is what bounds its queue when downstream is
    // slow.
    return gst_app_src_get_current_level_buffers(GST_APP_SRC(mElem)) >= kMaxQueuedBuffers;
}

// Takes one frame from the queue and pushes it as one buffer, or as two for interlaced input. The
// state lock is held to the end, so configure() cannot change geometry or timing between the
// fields.
StatusT DmaSrcElement::pushInputBuffer()
{
    std::unique_lock<std::mutex> state(mStateMutex);
    if (mState == 0) {
        LOG_ERROR_LIMITED << "Not ready to push input buffer";
        return STATUS_NOT_READY;
    }
    InputBuffer frame;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (mQueue.empty()) {
            LOG_INFO_LIMITED << "No buffers available";
            return STATUS_FAILED;
        }
        frame = std::move(mQueue.front());
        mQueue.pop_front();
    }

    uint32_t length = frame.length;
    if (mInputKind != CodecFamily::Other) {
        // A coded segment begins at the announced frame id, or wherever the decode counter does
        // not follow on by exactly one, as after lost frames.
        const bool segmentStart = mSegmentStart != 0 && mSegmentStart == frame.frameId;
        if (segmentStart || frame.decodeCounter != mLastDecodeCounter + 1) {
            LOG_INFO_LIMITED_BY(mBoundaryLogLimit)
                << "segment boundary: frameId= " << frame.frameId << " dts=" << frame.decodeCounter;
            // The next index after the highest given, so no PTS repeats.
            mFrameIndex = mPresented ? uint64_t(mHighestPresentationIndex) + 1 : 0;
            mSegmentStart = 0;
        }
        mLastDecodeCounter = frame.decodeCounter;
    } else if (mExpectedSize < length) {
        // Extra bytes after the planes are cut off, so the buffer covers exactly the configured
        // layout.
        length = mExpectedSize;
    } else if (mExpectedSize > length) {
        // Its planes would reach past the memory: dropped, not pushed.
        LOG_ERROR_LIMITED << "Received buffer of size " << std::noshowbase << std::hex << length
                          << " but expected at least " << mExpectedSize;
        ++mStats.drop;
        return STATUS_FAILED;
    }

    ++mPushedCount;
    ++mFrameIndex;
    // With a limit of 100, frame 100 still passes and frame 101 triggers the stop. Frames that
    // pushField drops count too, and interlaced input counts fields; the test comes before the
    // first field, so the limit does not split a frame.
    if (mFrameLimit && mPushedCount > mFrameLimit) {
        if (mState != 2) {
            LOG_INFO << "Pipeline limit reached - trying to exit.";
            // State 2 makes the stop request happen once and has onFrame discard later frames
            // until the next configure().
            mState = 2;
            AppSrcPipelineBase& pipeline = mPipeline;
            pipeline.invoke([&pipeline] { pipeline.stop(); });
        }
        return STATUS_OK;
    }

    const unsigned fields = mInterlaced ? 2 : 1;
    const uint64_t arrival = monotonicRawNs();
    // The due time is worked out for whole frames, so interlaced input passes two field durations
    // as the period. Coded frames have no such schedule and use their arrival.
    const uint64_t due = mInputKind == CodecFamily::Other
        ? mDueTime.dueNs(frame.frameId, arrival, fields * mFrameDuration)
        : arrival;
    Fd second;
    // Each field's buffer takes ownership of a descriptor, so the second field needs a duplicate.
    // It has to be made before the loop, because the first pushField gives the original away.
    if (fields == 2)
        second = Fd(fcntl(frame.descriptor.get(), F_DUPFD_CLOEXEC, 0));
    StatusT result = STATUS_OK;
    for (unsigned field = 0; field < fields; ++field) {
        if (field == 1) {
            // The first field was counted before the loop. Counting the second here gives each
            // field an index, and so a time, of its own.
            ++mPushedCount;
            ++mFrameIndex;
        }
        Fd& descriptor = field == 0 ? frame.descriptor : second;
        const StatusT status = pushField(frame, descriptor, length, field, due + field * mFrameDuration);
        if (status == STATUS_INVALID_OPERATION)
            return STATUS_FAILED; // the buffer could not be made: no second field
        if (status != STATUS_OK)
            result = STATUS_FAILED;
    }
    return result;
}

// With the state lock held. STATUS_INVALID_OPERATION when no buffer could
// be made, STATUS_FAILED for a field that was dropped after that.
StatusT DmaSrcElement::pushField(InputBuffer& frame, Fd& descriptor, uint32_t length, unsigned field, uint64_t dueNs)
{
    // Checked before a buffer is made, so the descriptor stays with its Fd. The frame index has
    // already moved on, so timestamps derived from it leave a gap for the dropped frame instead of
    // shifting later ones.
    if (appsrcFull()) {
        LOG_WARNING_LIMITED << "DmaSrc: downstream does not keep up, frame " << frame.frameId << " dropped";
        ++mStats.drop;
        return STATUS_FAILED;
    }
    // Keeps the part of the address that lies within a page: with 4096-byte pages the mask is
    // 0xFFF, and address 0x12345678 gives the offset 0x678.
    static const uint32_t pageMask = uint32_t(sysconf(_SC_PAGESIZE)) - 1;
    int raw = descriptor.get();
    GstPtr<GstBuffer> buffer = makeDmabufBuffer(raw, length, frame.address & pageMask);
    if (!buffer) {
        ++mStats.drop;
        return STATUS_INVALID_OPERATION;
    }
    // Released only after the buffer exists. On the failure return above, the Fd still owns the
    // descriptor.
    descriptor.release(); // the memory owns it now

    const uint64_t now = monotonicRawNs();
    // The due time is capped at the present, which matters for a second field whose due time may
    // still lie ahead. A frame without this meta is pushed all the same.
    if (!gst_buffer_add_veltra_frame_meta(buffer.get(), frame.frameId, std::min(dueNs, now), frame.timecode))
        LOG_ERROR_LIMITED << "Failed to attach frame ID";

    // The index was incremented before the call, so the first buffer has i = 0.
    const uint64_t i = mFrameIndex - 1;
    const uint64_t duration = mFrameDuration;
    GstBuffer* b = buffer.get();
    if (mInputKind != CodecFamily::Other) {
        // The distance between the two counters moves the frame from decode order to presentation
        // order. With i = 11, presentation 11 and decode 12, p is 10: its DTS is 11 durations and
        // its PTS 10 plus the reorder delay, so a delay of at least one frame keeps PTS from
        // falling below DTS. The clamp to zero covers frames that would land before the start.
        const int64_t p = int64_t(i) + int64_t(frame.presentationCounter) - int64_t(frame.decodeCounter);
        const int64_t pts = std::max<int64_t>(0, (p + kReorderDelayFrames) * int64_t(duration));
        const uint64_t dts = i * duration;
        GST_BUFFER_PTS(b) = uint64_t(pts);
        // GStreamer needs DTS <= PTS; a frame reordered further has none.
        GST_BUFFER_DTS(b) = dts <= uint64_t(pts) ? dts : GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(b) = duration;
        GST_BUFFER_OFFSET(b) = i;
        // Kept for pushInputBuffer, which starts the next segment after this index. The maximum is
        // needed because frames arrive in decode order, where p can go down.
        if (!mPresented || p > mHighestPresentationIndex)
            mHighestPresentationIndex = std::max<int64_t>(p, 0);
        mPresented = true;
        GST_DEBUG("DmaSrcElement: frameId=%u pts=%u (%u) dts=%u %" GST_PTR_FORMAT, frame.frameId, unsigned(p),
                  frame.presentationCounter, frame.decodeCounter, b);
    } else {
        bool locked = false;
        int64_t pts = 0;
        int64_t offset = 0;
        if (const std::optional<uint32_t> counter = lastFrameCounter()) {
            std::lock_guard<std::mutex> clock(mClockMutex);
            TimestampLock& tl = mTimestampLock;
            // On the lock, time follows the counter and not the number of frames received, so lost
            // frames leave a gap of the right length. With basePts 1000000000, a duration of
            // 16666666 and an offset of 3, the PTS is 1049999998. The first frame without a
            // reference counter only sets it. A second field has the same counter and gets the
            // same time, which forwardOnly then moves on.
            if (tl.engaged) {
                if (tl.referenceCounter)
                    tl.offset += frameIdDistance(*tl.referenceCounter, *counter);
                tl.referenceCounter = *counter;
                pts = std::max<int64_t>(0, tl.basePts + tl.offset * tl.frameDuration);
                offset = tl.offset;
                locked = true;
                if (const std::optional<uint64_t> arrival = runningTimeOf(mElem);
                    arrival && int64_t(*arrival) - pts > kMaxLagBehindArrivalNs) {
                    LOG_INFO_LIMITED << "DmaSrc: frame " << frame.frameId << " came "
                                     << (int64_t(*arrival) - pts) / 1000000
                                     << " ms after its counter's time (the input stalled): timed when it came";
                    // Moves the base and not just this frame, so the following frames continue
                    // from the corrected time. If the computed PTS is 5 s, the running time 7 s
                    // and those 2 s exceed the limit, the base moves by 2 s and this frame is
                    // stamped 7 s.
                    tl.basePts += int64_t(*arrival) - pts;
                    pts = int64_t(*arrival);
                }
            }
        }
        // The fallback is a plain count of frames. It also applies when arrival timing is asked
        // for but the element has no clock yet.
        uint64_t unlockedPts = i * duration;
        if (!locked && mClockTimedUntilSync.load()) {
            // The second field follows the first by a field's duration.
            if (field == 0)
                mArrivalPts = runningTimeOf(mElem);
            if (mArrivalPts)
                unlockedPts = *mArrivalPts + field * duration;
        }
        GST_BUFFER_PTS(b) = forwardOnly(locked ? uint64_t(pts) : unlockedPts, frame.frameId);
        GST_BUFFER_OFFSET(b) = locked ? uint64_t(offset) : i;
        // Where each frame landed on the clock, for following the sync.
        if (gst_debug_category_get_threshold(dmasrc_debug) >= GST_LEVEL_LOG)
            GST_LOG("raw frame counter=%u pts=%" G_GUINT64_FORMAT " running-time=%" G_GUINT64_FORMAT " synced=%d",
                    lastFrameCounter().value_or(kNoFrameCounter), GST_BUFFER_PTS(b),
                    runningTimeOf(mElem).value_or(GST_CLOCK_TIME_NONE), int(locked));
        GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(b) = duration;

        GstVideoFrameFlags frameFlags = GST_VIDEO_FRAME_FLAG_NONE;
        uint64_t lumaShift = 0, chromaShift = 0;
        if (mInterlaced) {
            GST_BUFFER_FLAG_SET(b, GST_VIDEO_BUFFER_FLAG_INTERLACED);
            GST_BUFFER_FLAG_SET(b, field == 0 ? GST_VIDEO_BUFFER_FLAG_TOP_FIELD : GST_VIDEO_BUFFER_FLAG_BOTTOM_FIELD);
            frameFlags = field == 0 ? GST_VIDEO_FRAME_FLAG_TOP_FIELD : GST_VIDEO_FRAME_FLAG_BOTTOM_FIELD;
            if (field == 1) {
                // The second field lies F lines below the first (F/2 chroma
                // lines for 4:2:0).
                const uint64_t fieldLines = ((mHeight + 63) / 2) & ~31u;
                lumaShift = fieldLines * mStride;
                chromaShift = (mVideoFormat == GST_VIDEO_FORMAT_NV12 ? fieldLines / 2 : fieldLines) * mStride;
            }
        }
        // Both fields describe the same memory. Only the plane offsets tell them apart, with the
        // strides unchanged.
        gsize offsets[GST_VIDEO_MAX_PLANES] = {gsize(lumaShift), gsize(mChromaOffset + chromaShift)};
        gint strides[GST_VIDEO_MAX_PLANES] = {gint(mStride), gint(mStride)};
        GstVideoMeta* meta = gst_buffer_add_video_meta_full(b, frameFlags, mVideoFormat, mWidth, mHeight, 2, offsets,
                                                            strides);
        if (!meta) {
            LOG_ERROR_LIMITED << "Failed to create metadata";
            ++mStats.drop;
            return STATUS_FAILED;
        }
        // Checked once per configuration (only the strides decide), set on
        // every buffer.
        if (mAlignmentValid)
            meta->alignment = mAlignment;
        else
            LOG_ERROR_LIMITED << "Failed to set align";
    }

    {
        // Replaced only while no frames flow, so it is called without a lock.
        if (mPushObserver) {
            // The observer runs before the push, with the state lock held, so it must not call
            // back into methods that take that lock, such as configure() or frameDuration().
            const uint64_t pts = GST_BUFFER_PTS(b);
            mPushObserver(frame.frameId, pts, now);
        }
    }

    // What the "push-buffer" action signal does, without the signal's
    // marshalling on every frame; the appsrc takes the element's reference.
    const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(mElem), buffer.release());
    if (ret < 0) {
        LOG_ERROR_LIMITED << "Failed to emit buffer: ret=" << int(ret);
        ++mStats.drop;
        return STATUS_FAILED;
    }
    ++mStats.emit;
    return STATUS_OK;
}

// Needs the state lock, which pushField's caller holds. Two raw buffers are at least one
// mFrameDuration apart: after 100000000 with a duration of 16666666, a time of 105000000 becomes
// 116666666, while 116666666 itself passes unchanged.
uint64_t DmaSrcElement::forwardOnly(uint64_t pts, uint32_t frameId)
{
    // Frames the mailbox thread takes in a burst (on the clock, before the
    // sync point), a sync point that lands behind the frames already pushed,
    // a counter that repeats or steps back, or the second field of a frame
    // on the lock would give a time that repeats or goes back: muxers and
    // servers refuse such a decode time. Such a buffer follows the one before
    // by a frame, the camera's cadence: closer, a burst would fall behind the
    // audio that the muxer has written meanwhile, and be stamped behind it.
    if (mLastRawPts && pts < *mLastRawPts + mFrameDuration) {
        LOG_INFO_LIMITED << "DmaSrc: frame " << frameId << " would be stamped " << pts
                         << " ns, not after the buffer before (" << *mLastRawPts << " ns): stamped one frame after it";
        pts = *mLastRawPts + mFrameDuration;
    }
    // An empty mLastRawPts marks the first raw buffer since configure() reset the timing, so
    // firstRawPts() keeps that buffer's final time.
    if (!mLastRawPts)
        mFirstRawPts = pts;
    // Stores the adjusted time, so in a burst each buffer is measured against the stamp actually
    // given to the one before.
    mLastRawPts = pts;
    return pts;
}

std::ostream& operator<<(std::ostream& os, const DmaSrcElement::Stats& stats)
{
    // Each counter is loaded separately, so while frames flow the numbers in one line may come
    // from slightly different moments.
    return os << "DmaSrc buffer stats:"
              << " rx=" << stats.rx.load() << " queued=" << stats.queued.load() << " drop=" << stats.drop.load()
              << " emit=" << stats.emit.load();
}
