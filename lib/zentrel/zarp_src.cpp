/*
 * Receives encoded video and AAC audio from the ZARP side as descriptors and feeds them to
 * GStreamer application sources as timestamped buffers. The constructor registers this object with
 * the ZARP interface. configure then picks the formats, announces them to the co-processor and to
 * the ZARP side, and sets mState to 1, the only state in which onVideoData and onAudioData pass
 * frames on. Both take the peer's buffer through takeFrame, rebase its timestamp to start at zero,
 * estimate losses from elapsed time and finish in pushFrame. A new stream format, or audio falling
 * silent, leads back to configureVideoAudioFormat. A frame limit or a long run of empty video
 * buffers moves mState to 2 and ends the stream.
 */
#include "zentrel/zarp_src.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>

#include <atomic>

#include "gst_pipeline/codec_tables.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/h26x_parsing.h"
#include "gst_pipeline/video_caps.h"
#include "message_router/message_catalogue.h"
#include "message_router/message_router.h"
#include "message_router/peer_buffer.h"
#include "orvik/ipc_envelope.h"
#include "orvik/media_frame_limits.h"
#include "util/log.h"
#include "zentrel/config_injector_interface.h"
#include "zentrel/orvik_zarp_delegation.h"

namespace {

// Null until the first ZarpSrc is constructed; GST_DEBUG below logs to it through GST_CAT_DEFAULT.
GstDebugCategory* zarpsrc_debug = nullptr;
#define GST_CAT_DEFAULT zarpsrc_debug

constexpr uint16_t kVideoFormatMessage = 27;
constexpr uint16_t kAudioFormatMessage = 28;
constexpr uint64_t kAudioFrameNs = 21333333; // 1024 samples at 48 kHz
// Peer timestamps are whole milliseconds, so a backward step of 249 ms is still minor and one of
// 250 ms restarts the time base.
constexpr uint64_t kRollOverNs = 249999999;
constexpr unsigned kEmptyRunLimit = 25;
// Just under three seconds without audio, after which formatChanged gives up the expected
// channels.
constexpr uint64_t kAudioSilenceNs = 2999999999ULL;
constexpr uint32_t kDefaultResolution = 138480; // 1920 x 1080

// A FrameRate code's frame duration in ns, 0 for an unknown code.
uint64_t frameDurationNs(uint32_t code)
{
    // The division truncates: 50/1 gives 20000000 ns and 30000/1001 gives 33366666 ns. Callers
    // must test for 0 before dividing by the result.
    const CapsFrameRate rate = capsFrameRate(static_cast<FrameRate>(code));
    if (rate.numerator <= 0 || rate.denominator <= 0)
        return 0;
    return 1000000000ULL * uint64_t(rate.denominator) / uint64_t(rate.numerator);
}

// Word 1 of message 27: numerator in bits 0-15, denominator in 16-31.
uint32_t frameRateWord(uint32_t code)
{
    static const uint32_t kWhole[] = {24000, 25000, 30000, 48000, 50000, 60000};
    static const uint32_t kFast[] = {10000, 12000, 20000, 24000};
    static const uint32_t kFractional[] = {24000, 30000, 48000, 60000};
    // Codes above 15 keep this pair, 50 frames per second. Each numerator used here is at most
    // 60000 and so fits its 16 bits; a larger one would spill into the denominator.
    uint32_t numerator = 50000, denominator = 1000;
    if (code <= 5) {
        numerator = kWhole[code];
    } else if (code <= 9) {
        numerator = kFast[code - 6];
        denominator = 100;
    } else if (code <= 13) {
        numerator = kFractional[code - 10];
        denominator = 1001;
    } else if (code == 14 || code == 15) {
        // These two rates are written over 100, not 1001: 11988/100 is 119.88 and 23976/100 is
        // 239.76.
        numerator = code == 14 ? 11988 : 23976;
        denominator = 100;
    }
    return numerator | denominator << 16;
}

// Takes the packed byte that configureVideoAudioFormat builds as depth * 32 + packing * 8 + 3: 19
// is depth 0 with packing 2, 35 is depth 1 with packing 0, and 3 is both zero. Other combinations
// become 7.
uint8_t pixelFormatCode(uint8_t bufferFormat)
{
    switch (bufferFormat) {
    case 19:
        return 2;
    case 35:
        return 0;
    case 3:
        return 1;
    default:
        return 7;
    }
}

// The co-processor numbers codecs 1 and 2 the other way round from mCodec; other values become 0.
uint8_t codecCode(uint32_t codec)
{
    return codec == 1 ? 2 : codec == 2 ? 1 : 0;
}

// The process-wide count of audio messages arriving after the end.
std::atomic<uint32_t> gLateAudio{0};

// The lines of frames dropped for a full queue, told once per interval for
// the program's life, whatever pipeline the source belongs to.
LogRateLimit gVideoQueueLogLimit;
LogRateLimit gAudioQueueLogLimit;

// Bounds what an application source queues. The source is checked before
// each push (queueHasRoom); should a frame get past that, the source drops
// the newest itself rather than queue beyond its bounds.
void boundQueue(GstElement* source, uint64_t bytes, uint64_t frames)
{
    GstAppSrc* app = GST_APP_SRC(source);
    gst_app_src_set_max_bytes(app, bytes);
    gst_app_src_set_max_buffers(app, frames);
    gst_app_src_set_leaky_type(app, GST_APP_LEAKY_TYPE_UPSTREAM);
}

// A frame that exactly fills the byte limit still fits, while the frame count must be below its
// limit beforehand. A frame limit of 0, which means unlimited to an appsrc, would refuse
// everything here.
bool queueHasRoom(GstAppSrc* app, uint64_t size)
{
    return gst_app_src_get_current_level_buffers(app) < gst_app_src_get_max_buffers(app)
        && gst_app_src_get_current_level_bytes(app) + size <= gst_app_src_get_max_bytes(app);
}

} // namespace

std::ostream& operator<<(std::ostream& os, const ZarpSrc::Stats& stats)
{
    return os << "ZarpSrc buffer stats:"
              << " rx=" << stats.received << " missing=" << stats.missing << " drop=" << stats.dropped
              << " emit=" << stats.emitted;
}

// A null zarp is replaced by an OrvikZarpDelegation of its own. Most callbacks registered here
// reach back into this object, so the destructor has to undo them.
ZarpSrc::ZarpSrc(PipelineBase& pipeline, MessageRouter& router, std::shared_ptr<OrvikZarpInterface> zarp, const char*)
    : mRouter(router),
      mPipeline(pipeline),
      mZarp(std::move(zarp))
{
    mVideoSource.make("appsrc", "zarpVideoSource");
    boundQueue(mVideoSource.element(), kMaxQueuedVideoBytes, kMaxQueuedVideoFrames);
    // Static, so the debug category is set up once however many sources are built.
    static gsize once = 0;
    initDebugCategoryOnce(zarpsrc_debug, once, "ZarpSrc", "ZARP Source");
    if (!mZarp)
        mZarp = std::make_shared<OrvikZarpDelegation>();
    // Comes after the video source is made, because the observer callbacks lead to it.
    mZarp->registerMonitorRxObserver(this);
    mZarp->registerConnectionListener(
        [](bool connected) { LOG_INFO << "ZarpSrc: connection status " << (connected ? 1 : 0); });
    // The request value is only logged: whatever is asked for, both formats are chosen and sent
    // again, and the result is ignored.
    mZarp->registerRequestInputFormat([this](unsigned int request) {
        LOG_INFO << "ZarpSrc: request input format " << request;
        (void)configureVideoAudioFormat(true, true);
    });
    mZarp->registerStreamingStatusListenFn([this](ZarpRunningStatus status, int quality, unsigned int receivers) {
        // Held while the function runs, so that it cannot be replaced in the middle of a call. The
        // function itself must not lock mMutex, which is not recursive.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStreamingStatusFn)
            mStreamingStatusFn(status, quality, receivers);
    });
}

// The interface is shared and can outlive this object, so the registrations that hold its address
// must go before the members do.
ZarpSrc::~ZarpSrc()
{
    if (mZarp) {
        mZarp->deregisterMonitorRxObserver(this);
        mZarp->registerConnectionListener({});
        mZarp->deregisterRequestInputFormat();
        mZarp->deregisterStreamingStatusListenFn();
    }
}

// Null for a channel without a source, which is how onAudioData recognises an invalid channel
// number.
GstElement* ZarpSrc::audioAppSrc(size_t channel) const
{
    return channel < mAudioSources.size() ? mAudioSources[channel]->element() : nullptr;
}

// Does nothing when mState is already 1, so a changed config is not picked up then. Any other
// state, including 2 after an ended stream, goes through the whole set-up. mState becomes 1 only
// if the formats were accepted.
StatusT ZarpSrc::configure(const PipelineConfig& config)
{
    LOG_INFO << "ZarpSrc::configure";
    if (mState == 1)
        return STATUS_OK;
    gst_base_src_set_live(GST_BASE_SRC(mVideoSource.element()), TRUE);
    // A push must not wait for a full queue to drain, since it runs inside the ZARP receive
    // callback. pushFrame drops the frame instead.
    g_object_set(mVideoSource.element(), "block", FALSE, nullptr);
    (void)getDmabufAllocator();
    const FrameRate rate = config.mInputFrameRate.value_or(config.mFrameRate);
    mFrameDuration = frameDurationNs(static_cast<uint32_t>(rate));
    mSampleRate = a_hz48000;
    mEncoding = a_aac;
    mAudioDuration = kAudioFrameNs;
    mLimitCount = 0;
    // Zero means no limit, both here and in the checks of the two data callbacks.
    mLimit = config.mMaxFrames;
    // Without a configured count this is 0, which puts onAudioData into its channel-counting mode.
    mAudioChannels = config.mAudioCount.value_or(0);
    createAudioAppSrc(mAudioChannels);
    for (auto& source : mAudioSources)
        g_object_set(source->element(), "block", FALSE, nullptr);
    if (!mZarp) {
        LOG_ERROR << "Cannot configure ZARP RX without IPC interface!";
        return STATUS_FAILED;
    }
    const StatusT status = configureVideoAudioFormat(true, true);
    if (status == STATUS_OK) {
        // Set before mState becomes 1, so the first frame let through already has to pass the key
        // frame check.
        mWaitForKeyFrame = true;
        // A refusal here does not fail configure: start makes the same two calls and returns their
        // status.
        if (mZarp->configureVideo(0, mCodec, mFrameRate, nullptr) == STATUS_OK)
            (void)mZarp->start();
        mState = 1;
    }
    return status;
}

// Announces the formats to the co-processor again when already configured, then asks the ZARP side
// to begin. The interface is not started if it refuses the video configuration.
StatusT ZarpSrc::start(const PipelineConfig&)
{
    if (mState == 1) {
        sendVideoFormat();
        sendAudioFormat();
    }
    if (!mZarp)
        return STATUS_INVALID_OPERATION;
    const StatusT status = mZarp->configureVideo(0, mCodec, mFrameRate, nullptr);
    if (status != STATUS_OK)
        return status;
    return mZarp->start();
}

// The source and the caps filter get the same caps, so the two agree when they negotiate. Fails
// without changing either if no caps can be made from the config.
StatusT ZarpSrc::setVideoCaps(const PipelineConfig& config, Element& capsFilter)
{
    GstCaps* caps = makeVideoCaps(config);
    if (!caps)
        return STATUS_INVALID_PARAMETER;
    g_object_set(mVideoSource.element(), "caps", caps, nullptr);
    // Interlaced streams code fields, whose sizes are not the frame's.
    const PackedVideoFormat format = config.mVideoFormat;
    // A zero in either dimension switches off the comparison in pictureFits.
    mPictureHeight = format.interlaced() ? 0 : format.height();
    mPictureWidth = format.interlaced() ? 0 : format.width();
    g_object_set(capsFilter.element(), "caps", caps, nullptr);
    // Both elements hold their own reference by now; this gives up the one from makeVideoCaps.
    gst_caps_unref(caps);
    return STATUS_OK;
}

// Only adds sources, up to kMaxAudioChannels, and leaves existing ones as they are: after a call
// for 2, a call for 4 adds audioSrc2 and audioSrc3, and a call for 1 changes nothing.
void ZarpSrc::createAudioAppSrc(unsigned int channels)
{
    while (mAudioSources.size() < channels && mAudioSources.size() < kMaxAudioChannels) {
        const size_t index = mAudioSources.size();
        LOG_INFO << "Creating ZARP audio appsrc " << index;
        auto source = std::make_unique<Element>();
        source->make("appsrc", ("audioSrc" + std::to_string(index)).c_str());
        boundQueue(source->element(), kMaxQueuedAudioBytes, kMaxQueuedAudioFrames);
        mAudioSources.push_back(std::move(source));
    }
}

// mResolution holds width / 8 in bits 0-9 and height / 8 in bits 10-18. The default 138480 is 135
// * 1024 + 240, giving 1920 and 1080. In the third word, bit 7 is the interlace flag, the codec
// code starts at bit 8 and the pixel format code at bit 16: codec 2 with format 19, progressive,
// gives 0x20100.
void ZarpSrc::sendVideoFormat()
{
    const uint32_t width = (mResolution & 0x3FF) * 8;
    const uint32_t height = ((mResolution >> 10) & 0x1FF) * 8;
    const uint32_t words[3] = {width | height << 16, frameRateWord(mFrameRate),
                               (mInterlaced ? 0x80u : 0u) | uint32_t(codecCode(mCodec)) << 8
                                   | uint32_t(pixelFormatCode(mBufferFormat)) << 16};
    (void)mRouter.send(kVideoFormatMessage, words, 3);
}

void ZarpSrc::sendAudioFormat()
{
    // The second word carries the channel count in its low 16 bits and a fixed 1 above them, so
    // two channels give 65538.
    const uint32_t words[2] = {48000, (mAudioChannels & 0xFFFF) | 1u << 16};
    (void)mRouter.send(kAudioFormatMessage, words, 2);
}

// Works in a fixed order: choose the values, offer them to the injector, announce them to the
// co-processor, then configure the ZARP side. STATUS_EXIT from the injector ends it early with
// STATUS_OK, before any announcement. A failed video configuration returns before audio is
// configured.
StatusT ZarpSrc::configureVideoAudioFormat(bool video, bool audio)
{
    if (video) {
        if (mStreamFormatKnown) {
            mFrameRate = mStreamFormat.frameRate;
            mCodec = mStreamFormat.codec;
            // Packs the pixel layout into one byte: depth 0 with packing 2 gives 16 + 3 = 19, the
            // same value the default below uses.
            mBufferFormat = static_cast<uint8_t>(mStreamFormat.pixelDepth * 32 + mStreamFormat.pixelPacking * 8 + 3);
            mInterlaced = mStreamFormat.interlace != 0;
            mResolution = mStreamFormat.resolution;
            mFrameDuration = frameDurationNs(mFrameRate);
        } else {
            // Used until a stream has named its format. Frame rate code 4 is 50 per second, which
            // is why the duration below is 20000000 ns.
            mFrameRate = 4;
            mCodec = 2;
            mBufferFormat = 19;
            mInterlaced = false;
            mResolution = kDefaultResolution;
            mFrameDuration = 20000000;
        }
    }
    if (audio) {
        mSampleRate = a_hz48000;
        mEncoding = a_aac;
        // Without a detected count the current one stays, be it the configured number or the 0 set
        // by formatChanged.
        if (mDetectedValid)
            mAudioChannels = mDetectedChannels;
    }
    if (ConfigInjectorInterface* injector = mInjector.load()) {
        if (video
            && injector->injectVideoFormat(mResolution, mFrameRate, mCodec, mBufferFormat, mInterlaced) == STATUS_EXIT)
            return STATUS_OK;
        if (audio && injector->injectAudioChannels(mAudioChannels, mSampleRate, mEncoding) == STATUS_EXIT)
            return STATUS_OK;
    } else if (mStreamFormatKnown) {
        LOG_ERROR << "ConfigInjector not yet registered! clear StreamVideoFormat so it is detected in stream later";
        // If the format stayed known, an identical one arriving later would compare equal in
        // formatChanged, and the injector would not be offered it from there.
        mStreamFormatKnown = false;
    }
    if (video)
        sendVideoFormat();
    if (audio)
        sendAudioFormat();
    if (!mZarp)
        return STATUS_INVALID_OPERATION;
    if (video) {
        // Resolution sits in bits 8-26 and the buffer format in the low byte, which the
        // multiplication leaves zero, so the addition cannot carry. The defaults give 138480 * 256
        // + 19 = 35450899.
        const uint32_t word = ((mResolution * 256) & 0x7FFFFFF) + mBufferFormat;
        // Only a refusal is a failure: fail type 0 means the format was taken.
        const StatusT status = mZarp->configureVideo(word, mCodec, mFrameRate,
                                                     [](unsigned int failType, StreamVideoFormat&) {
                                                         if (failType != 0)
                                                             LOG_ERROR << "ZARP video config failed: " << failType;
                                                     });
        // Callers see only two kinds of refusal: STATUS_INVALID_OPERATION is kept and anything
        // else becomes STATUS_FAILED.
        if (status != STATUS_OK)
            return status == STATUS_INVALID_OPERATION ? STATUS_INVALID_OPERATION : STATUS_FAILED;
    }
    if (audio)
        return mZarp->configureAudio(static_cast<Au_SampleRate>(mSampleRate), static_cast<Au_EncodingFormat>(mEncoding),
                                     mAudioChannels);
    return STATUS_OK;
}

// Not a pure test: it stores the new format and may reset the audio state, so on true the caller
// must run configureVideoAudioFormat to put the change into effect. Without an injector it stores
// nothing and returns false, and frames keep flowing under the current settings.
bool ZarpSrc::formatChanged(const StreamVideoFormat& format)
{
    if (!mInjector.load()) {
        LOG_INFO_LIMITED << "ConfigInjector not ready, ignoring StreamVideoFormat " << format;
        return false;
    }
    bool changed = false;
    if (!mStreamFormatKnown) {
        LOG_INFO << "Stream Video Format: " << format;
        mStreamFormat = format;
        mStreamFormatKnown = true;
        changed = true;
    } else if (format.frameRate != mStreamFormat.frameRate || format.resolution != mStreamFormat.resolution
               || format.codec != mStreamFormat.codec || format.pixelDepth != mStreamFormat.pixelDepth
               || format.interlace != mStreamFormat.interlace || format.pixelPacking != mStreamFormat.pixelPacking
               || format.showFrameRate != mStreamFormat.showFrameRate) {
        LOG_INFO << "NEW Stream Video Format: " << format;
        mStreamFormat = format;
        changed = true;
    }
    // Runs per video frame, so lost audio is noticed only while video arrives, and only after more
    // than 100 video frames, which gives audio time to start.
    if (mAudioChannels && mVideoStats.received > 100) {
        const auto silent = std::chrono::steady_clock::now() - mLastAudio;
        if (!mAudioSeen || silent > std::chrono::nanoseconds(kAudioSilenceNs)) {
            LOG_INFO << "Detected No Audio Stream! Expected " << mAudioChannels
                     << " audio channels but no audio rx for "
                     << (mAudioSeen ? std::chrono::duration_cast<std::chrono::seconds>(silent).count() : 0)
                     << " seconds. Rx A=" << mAudioStats.received << " V=" << mVideoStats.received;
            // With the count at 0 and the detection forgotten, onAudioData goes back to counting
            // channels if audio returns.
            mAudioChannels = 0;
            mDetectedValid = false;
            changed = true;
        }
    }
    return changed;
}

// An appsrc delivers what it has queued before the end-of-stream. Each source needs its own,
// because a pipeline reports the end only once all its sinks have received it.
void ZarpSrc::sendEndOfStream()
{
    LOG_INFO << "ZarpSrc:: send EOS";
    GstFlowReturn result = gst_app_src_end_of_stream(GST_APP_SRC(mVideoSource.element()));
    if (result == GST_FLOW_OK)
        LOG_ERROR << "Send EOS on video src";
    else
        LOG_ERROR << "Failed to send video EOS, got GstFlowReturn " << result;
    for (auto& source : mAudioSources) {
        result = gst_app_src_end_of_stream(GST_APP_SRC(source->element()));
        if (result == GST_FLOW_OK)
            LOG_ERROR << "Send EOS on audio src";
        else
            LOG_ERROR << "Failed to send audio EOS, got GstFlowReturn " << result;
    }
}

void ZarpSrc::endStream(bool stopPipeline)
{
    int state = mState;
    if (state != 0 && state != 1)
        return;
    // Set before the end-of-stream goes out, so that frames arriving meanwhile are turned away and
    // a later call returns at the test above.
    mState = 2;
    sendEndOfStream();
    if (stopPipeline)
        (void)mPipeline.stop();
}

// Takes the descriptor out of fd whatever the outcome. A null result means the frame was refused
// and already counted in stats.dropped, so callers simply return.
GstPtr<GstBuffer> ZarpSrc::takeFrame(Fd& fd, unsigned int size, uint32_t largest, Stats& stats, const char* kind)
{
    // The peer names the length: no frame of the kind is longer, and its
    // buffer must hold it, before it is read or wrapped. It keeps its
    // buffer, and may shrink it or write over it at any moment: a buffer
    // whose size or bytes are not fixed is copied now (peerBuffer), so that
    // the frame checked here is the frame the pipeline decodes.
    if (size > largest) {
        Fd refused(std::move(fd));
        const uint32_t dropped = ++stats.dropped;
        LOG_ERROR_LIMITED << "ZarpSrc: " << kind << " frame of " << size << " bytes is longer than any (" << largest
                          << "), dropped (" << dropped << " dropped)";
        return {};
    }
    int descriptor = fd.release();
    GstPtr<GstBuffer> buffer = descriptorCovers(descriptor, 0, size) ? peerBuffer(descriptor, size)
                                                                     : GstPtr<GstBuffer>();
    Fd unwrapped(descriptor);
    if (!buffer) {
        ++stats.dropped; // counted whether or not the line is told
        LOG_ERROR_LIMITED << "ZarpSrc: " << kind << " buffer does not hold its length " << size
                          << " (any more), dropped (" << stats.dropped << " dropped)";
    }
    return buffer;
}

// The checks run from cheap to costly: state, format, descriptor, limit and timestamp come before
// the buffer is taken, and the bitstream is parsed last. A frame that brings a format change only
// triggers the reconfiguration and is not pushed.
void ZarpSrc::onVideoData(std::vector<Fd>& fds, unsigned int size, unsigned int timestamp, StreamVideoFormat& format,
                          bool, const unsigned char*)
{
    if (mState != 1)
        return;
    if (formatChanged(format)) {
        (void)configureVideoAudioFormat(true, true);
        return;
    }
    if (fds.empty() || !fds.front().valid()) {
        LOG_ERROR_LIMITED << "ZarpSrc received empty video buffer";
        const uint32_t run = ++mVideoStats.emptyRun;
        // Twenty-five empty buffers in a row are tolerated and the 26th ends the stream; one valid
        // descriptor sets the run back to 0.
        if (run <= kEmptyRunLimit)
            return;
        LOG_ERROR_LIMITED << "!Critical! Rx " << run
                          << " empty buffers in a row. Assuming DMA alloc is failing, restarting pipeline.";
        endStream(true);
        return;
    }
    if (fds.size() > 1)
        LOG_WARNING_LIMITED << "Unexpected number of buffers attached " << fds.size();
    mVideoStats.emptyRun = 0;
    ++mVideoStats.received;
    ++mLimitCount;
    // With a limit of 100, the 101st frame ends the stream. Frames count as soon as they carry a
    // valid descriptor, even if they are dropped further down.
    if (mLimit && mLimitCount > mLimit) {
        if (mState == 0 || mState == 1)
            LOG_INFO << "Pipeline limit reached - trying to exit.";
        endStream(true);
        return;
    }
    Fd fd = OrvikCloud::takeFirstDescriptor(fds);
    // Milliseconds to the nanoseconds GStreamer uses, widened first because the product does not
    // fit 32 bits. The 32-bit input wraps after about 49.7 days, which shows up below as a large
    // backward step.
    const uint64_t t = uint64_t(timestamp) * 1000000;
    if (mLastValid && t < mLastTimestamp) {
        if (mLastTimestamp - t > kRollOverNs) {
            LOG_ERROR_LIMITED << "ZarpSrc: Suspected roll over or discontinuity, last timestamp " << mLastTimestamp
                              << " now " << t;
            // The next frame to pass the key frame check becomes the new time zero. Decoding
            // cannot resume in mid-sequence, hence the return to waiting.
            mVideoBaseValid = false;
            mLastValid = false;
            if (!mWaitForKeyFrame) {
                LOG_ERROR_LIMITED << "Restart waiting for I-frame after timestamp went backwards";
                mWaitForKeyFrame = true;
            }
        } else {
            LOG_ERROR_LIMITED << "ZarpSrc: Ignoring minor discontinuity, last timestamp " << mLastTimestamp << " now "
                              << t;
        }
    }
    // Kept for the error message, since takeFrame empties fd.
    const int number = fd.get();
    GstPtr<GstBuffer> buffer = takeFrame(fd, size, kMaxVideoFrameBytes, mVideoStats, "video");
    if (!buffer)
        return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer.get(), &map, GST_MAP_READ)) {
        LOG_ERROR_LIMITED << "Failed to map:" << number;
        ++mVideoStats.dropped;
        return;
    }
    // Checked ahead of the key frame, so that a key frame of the wrong size cannot end the wait.
    const bool fits = pictureFits(map.data, map.size);
    const StatusT key = fits && mWaitForKeyFrame
        ? checkKeyFrame(map.data, map.size, static_cast<CodecConfig::Codec>(mCodec), mParseLogLimits)
        : STATUS_OK;
    // Unmapped before any of the returns below, and before the buffer is handed on.
    gst_buffer_unmap(buffer.get(), &map);
    if (!fits)
        return;
    bool resync = false;
    if (mWaitForKeyFrame) {
        if (key == STATUS_OK) {
            mWaitForKeyFrame = false;
            LOG_INFO << "ZarpSrc: Finally got our first I-frame!";
            resync = true;
        } else if (key == STATUS_NOT_FOUND) {
            // NOT_FOUND means the frame holds no key frame, other codes that it could not be
            // parsed. Either way the wait goes on.
            ++mVideoStats.dropped;
            LOG_INFO_LIMITED << "ZarpSrc: Dropping non-IDR frame";
            return;
        } else {
            ++mVideoStats.dropped;
            LOG_ERROR_LIMITED << "ZarpSrc: Error parsing frame, ret=" << key;
            return;
        }
    }
    // Set only after the key frame check, so the first frame actually pushed gets time 0.
    if (!mVideoBaseValid) {
        mVideoBase = t;
        mVideoBaseValid = true;
    }
    mLastTimestamp = t;
    mLastValid = true;
    const uint64_t d = t - mVideoBase;
    uint64_t expected = 0;
    bool discont = false;
    if (mFrameDuration > 0) {
        expected = d / mFrameDuration;
        // At 20 ms a frame, d = 200 ms means 10 frames were due; with 8 pushed, 2 are missing. The
        // count keeps the highest shortfall seen, so DISCONT is set when the gap grows and not on
        // every frame after a loss.
        if (mFramesPushed < expected && mVideoStats.missing < expected - mFramesPushed) {
            LOG_INFO_LIMITED << "Network drops increased to " << expected - mFramesPushed;
            mVideoStats.missing = static_cast<uint32_t>(expected - mFramesPushed);
            discont = true;
        }
    }
    GstBuffer* raw = buffer.get();
    if (resync) {
        GST_BUFFER_FLAG_SET(raw, GST_BUFFER_FLAG_RESYNC);
        LOG_INFO_LIMITED << "ZarpSrc: Flagging RESYNC Frame at " << d;
    }
    if (discont) {
        GST_BUFFER_FLAG_SET(raw, GST_BUFFER_FLAG_DISCONT);
        LOG_INFO_LIMITED << "ZarpSrc: Flagging DISCONT Frame at " << d;
    }
    GST_BUFFER_PTS(raw) = d;
    GST_BUFFER_DTS(raw) = d;
    GST_BUFFER_DURATION(raw) = mFrameDuration;
    // The index due by elapsed time, not the number pushed, so it skips ahead where frames were
    // lost.
    GST_BUFFER_OFFSET(raw) = expected;
    // The buffer times are rebased, so the peer's own timestamp travels as metadata. It has to be
    // attached before the push gives the buffer away.
    if (!gst_buffer_add_veltra_frame_meta(raw, timestamp, t, uint64_t(0)))
        LOG_ERROR_LIMITED << "Failed to attach frame ID";
    GST_DEBUG("ZarpSrc: frameCount=%u pts=%u dts=%u %" GST_PTR_FORMAT, mFramesPushed, unsigned(d), unsigned(d), raw);
    if (mVideoStats.received % 2000 == 0)
        LOG_INFO << "ZarpSrc: Emitted " << mVideoStats.emitted << " buffers. Current { OFFSET=" << expected
                 << " DURATION=" << mFrameDuration << " DTS=" << d << " PTS=" << d << " }";
    // Counts frames offered to the queue, so one that pushFrame drops does not pass for a network
    // loss.
    ++mFramesPushed;
    pushFrame(mVideoSource.element(), std::move(buffer), mVideoStats, "video", gVideoQueueLogLimit);
}

// Passes frames that name no size, as those without a sequence parameter set do. A mismatch is
// counted as dropped here, so the caller only returns.
bool ZarpSrc::pictureFits(const uint8_t* data, size_t size)
{
    const uint32_t width = mPictureWidth;
    const uint32_t height = mPictureHeight;
    if (width == 0 || height == 0)
        return true;
    const SpsSizeResult found = findSpsPictureSize(data, size, static_cast<CodecConfig::Codec>(mCodec),
                                                   mParseLogLimits);
    const PictureSize* named = std::get_if<PictureSize>(&found);
    if (!named || (named->width == width && named->height == height))
        return true;
    // The decoder's output is fixed to the configured size: a picture of
    // another would stop the pipeline for good ("not-negotiated").
    const uint32_t dropped = ++mVideoStats.dropped;
    LOG_ERROR_LIMITED << "ZarpSrc: frame's sequence parameter set names " << named->width << "x" << named->height
                      << ", not the " << width << "x" << height << " the pipeline decodes, dropped (" << dropped
                      << " dropped)";
    return false;
}

// Consumes the buffer on every path: a refused one is released on return, a pushed one belongs to
// the appsrc even if the push fails. Video and audio bring separate log limits, so one full queue
// does not silence the other's message.
void ZarpSrc::pushFrame(GstElement* source, GstPtr<GstBuffer> buffer, Stats& stats, const char* kind,
                        LogRateLimit& fullLogLimit)
{
    GstAppSrc* app = GST_APP_SRC(source);
    const gsize size = gst_buffer_get_size(buffer.get());
    if (!queueHasRoom(app, size)) {
        const uint32_t dropped = ++stats.dropped;
        LOG_ERROR_LIMITED_BY(fullLogLimit)
            << "ZarpSrc: " << kind << " queue full (" << gst_app_src_get_current_level_buffers(app) << " frames, "
            << gst_app_src_get_current_level_bytes(app) << " bytes), frame of " << size << " bytes dropped (" << dropped
            << " dropped)";
        return;
    }
    // What the "push-buffer" action signal does, but the appsrc takes our
    // reference: a buffer we still held would not be writable downstream,
    // and the first element to need it so would copy it.
    const GstFlowReturn result = gst_app_src_push_buffer(app, buffer.release());
    // Negative flow results are refusals, such as a source that is flushing or already at
    // end-of-stream.
    if (result < 0) {
        LOG_ERROR_LIMITED << "Failed to emit buffer: ret=" << result;
        ++stats.dropped;
    } else {
        ++stats.emitted;
    }
}

// Has two modes. While mAudioChannels is 0, frames serve only to find the highest channel number
// and are discarded; otherwise each goes to its channel's source.
void ZarpSrc::onAudioData(std::vector<Fd>& fds, unsigned int size, unsigned int channel, unsigned int timestamp,
                          unsigned int, unsigned int, bool, const unsigned char*)
{
    if (mState == 2) {
        // Equality, not a threshold, so the pipeline graph is dumped once, at the 100th late
        // message.
        if (++gLateAudio == 100)
            mPipeline.dumpDot("pipeline_after_eos");
        return;
    }
    if (mState != 1)
        return;
    ++mAudioStats.received;
    // Recorded before the frame is judged, because formatChanged asks whether audio arrives, not
    // whether it is usable.
    mAudioSeen = true;
    mLastAudio = std::chrono::steady_clock::now();
    if (mAudioChannels == 0) {
        if (channel >= kMaxAudioChannels) {
            LOG_ERROR_LIMITED << "Invalid audio channel " << channel;
            return;
        }
        // Channels count from 0, so channel 3 implies four. A later frame on channel 0 implies
        // only one and leaves the four in place.
        unsigned int n = channel + 1;
        if (mDetectedValid && mDetectedChannels > n)
            n = mDetectedChannels;
        mDetectedChannels = n;
        mDetectedValid = true;
        // The third message settles the count, giving the other channels a chance to appear. Until
        // an injector is registered the counter just keeps rising, and the next message after that
        // settles it.
        if (++mDetections > 2 && mInjector.load()) {
            mDetections = 0;
            LOG_INFO << "Detected max audio channel count " << n;
            (void)configureVideoAudioFormat(false, true);
        }
        return;
    }
    GstElement* source = audioAppSrc(channel);
    if (!source) {
        LOG_ERROR_LIMITED << "Invalid audio channel " << channel;
        return;
    }
    // Counts messages of all channels together. Reaching the limit sends end-of-stream but, unlike
    // the video limit, does not stop the pipeline.
    if (mLimit && mAudioStats.received > mLimit) {
        LOG_WARNING_LIMITED << "Received " << mAudioStats.received << " audio buffers, limit " << mLimit
                            << " state=" << mState;
        if (mState > 1)
            return;
        LOG_INFO << "Pipeline limit reached - posting EOS";
        mState = 2;
        sendEndOfStream();
        mPipeline.dumpDot("pipeline_post_eos");
        return;
    }
    if (fds.empty() || !fds.front().valid()) {
        LOG_ERROR_LIMITED << "ZarpSrc received empty audio buffer";
        return;
    }
    if (fds.size() > 1)
        LOG_WARNING_LIMITED << "Unexpected number of buffers attached " << fds.size();
    Fd fd = OrvikCloud::takeFirstDescriptor(fds);
    const uint64_t t = uint64_t(timestamp) * 1000000;
    // Audio has its own time zero, shared by its channels. It is taken from the first frame with a
    // descriptor, even if takeFrame then refuses that frame.
    if (!mAudioBaseValid) {
        mAudioBase = t;
        mAudioBaseValid = true;
    }
    GstPtr<GstBuffer> buffer = takeFrame(fd, size, kMaxAudioFrameBytes, mAudioStats, "audio");
    if (!buffer)
        return;
    // A frame stamped before the base is placed at 0; the unsigned subtraction would otherwise
    // wrap to a huge time.
    const uint64_t d = t >= mAudioBase ? t - mAudioBase : 0;
    const uint64_t expected = mAudioDuration ? d / mAudioDuration : 0;
    if (mAudioFramesPushed < expected && mAudioStats.missing < expected - mAudioFramesPushed) {
        LOG_INFO_LIMITED << "Audio Network drops increased to " << expected - mAudioFramesPushed;
        mAudioStats.missing = static_cast<uint32_t>(expected - mAudioFramesPushed);
    }
    GstBuffer* raw = buffer.get();
    GST_BUFFER_DTS(raw) = d;
    // Presentation lies one frame after decoding: a frame at 64000000 ns gets index 3 and a PTS of
    // 85333333 ns.
    GST_BUFFER_PTS(raw) = d + mAudioDuration;
    GST_BUFFER_DURATION(raw) = mAudioDuration;
    GST_BUFFER_OFFSET(raw) = expected;
    // Only channel 0 carries the peer's timestamp onward; the other channels skip the call.
    if (channel == 0 && !gst_buffer_add_veltra_frame_meta(raw, timestamp, t, uint64_t(0)))
        LOG_ERROR_LIMITED << "Failed to attach frame ID";
    if (mAudioStats.received % 2000 == 0)
        LOG_INFO << "ZarpSrc: Emitted " << mAudioStats.emitted << " buffers. Current { OFFSET=" << expected
                 << " DURATION=" << mAudioDuration << " DTS=" << d << " PTS=" << d + mAudioDuration << " }";
    ++mAudioFramesPushed;
    pushFrame(source, std::move(buffer), mAudioStats, "audio", gAudioQueueLogLimit);
}
