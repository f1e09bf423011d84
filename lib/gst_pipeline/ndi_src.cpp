/*
 * Feeds an NDI source into GStreamer: a connection owns the NDI receiver, and one appsrc-based
 * element each for video and audio turns its frames into buffers. Connecting opens the receiver
 * and probes it, leaving the last frame descriptors as format templates and the probed frames in
 * queues. An element's setup reads those templates, so it has to follow a connect, and the caps
 * are built from what setup stored. Each capture call then drains the queue before asking the
 * receiver, checks the frame against the stored format, copies it into a timestamped buffer,
 * pushes that and hands the frame back. A source format is also reported through the message
 * router, even when the element goes on to refuse it.
 */
#include "gst_pipeline/ndi_src.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include "gst_pipeline/config_printers.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/h26x_parsing.h"
#include "gst_pipeline/ndi_fourcc.h"
#include "gst_pipeline/video_caps.h"
#include "message_router/message_router.h"
#include "util/crc32.h"
#include "util/log.h"

namespace {

// Same value as the NDI SDK's marker for "make up a timecode"; it fills the timecode of templates
// that no real frame has set.
constexpr int64_t kSynthesizeTimecode = std::numeric_limits<int64_t>::max();
// Longest wait of one receive call. It also sets the pace of the probe in querySource, which
// counts its tries.
constexpr uint32_t kCaptureTimeoutMs = 100;
constexpr uint16_t kVideoFormatMessage = 25;
constexpr uint16_t kAudioFormatMessage = 26;

// Not guarded: connections are made from one thread.
NDIlib_find_instance_t gFinder = nullptr;

// The value-initialised Codec{} stands for "no codec"; callers compare against it to tell raw
// formats from compressed ones.
CodecConfig::Codec codecOfFourCC(uint32_t fourcc)
{
    if (fourcc == ndiFourCC("HEVC") || fourcc == ndiFourCC("hevc"))
        return CodecConfig::Codec::H265;
    if (fourcc == ndiFourCC("H264") || fourcc == ndiFourCC("h264"))
        return CodecConfig::Codec::H264;
    return CodecConfig::Codec{};
}

// The payload of a compressed frame: what follows the header whose first
// 32-bit word is its own length.
struct Payload {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// With 1000 bytes and a header length of 24, the result starts at offset 24 and holds 976 bytes. A
// frame too short for the length word gives a null payload, and a header length beyond the frame
// gives an empty one, so the subtraction cannot wrap.
Payload compressedPayload(const NDIlib_video_frame_v2_t& frame)
{
    // A null pointer or a negative size counts as an empty frame before the cast to size_t, which
    // would turn -1 into a huge length.
    const size_t total = frame.p_data && frame.data_size_in_bytes > 0 ? size_t(frame.data_size_in_bytes) : 0;
    if (total < 4)
        return {};
    uint32_t headerLength = 0;
    // Copied rather than read through a cast pointer, so the frame data needs no particular
    // alignment.
    std::memcpy(&headerLength, frame.p_data, sizeof headerLength);
    if (headerLength > total)
        return {frame.p_data + total, 0};
    return {frame.p_data + headerLength, total - headerLength};
}

// Source codec of message 25.
uint32_t videoCodecWord(uint32_t fourcc)
{
    if (fourcc == ndiFourCC("H264") || fourcc == ndiFourCC("h264"))
        return 1;
    if (fourcc == ndiFourCC("HEVC") || fourcc == ndiFourCC("hevc"))
        return 2;
    // These get their own code in the report although videoFormatFromFourCC does not list them, so
    // setup reports such a source first and then refuses it.
    static const uint32_t kSpeedHq[] = {ndiFourCC("SHQ0"), ndiFourCC("SHQ2"), ndiFourCC("SHQ7"),
                                        ndiFourCC("shq0"), ndiFourCC("shq2"), ndiFourCC("shq7")};
    for (uint32_t shq : kSpeedHq)
        if (fourcc == shq)
            return 3;
    // Raw formats and unknown ones share this code.
    return 4;
}

// Buffer format of message 25.
uint32_t bufferFormatWord(uint8_t format)
{
    // querySource resets the format to 0 before it probes, so a source whose parameter sets gave
    // no format is reported as 7.
    switch (format) {
    case 19:
        return 2;
    case 3:
        return 1;
    case 35:
        return 0;
    default:
        return 7;
    }
}

// Source codec of message 26.
uint32_t audioCodecWord(uint32_t fourcc)
{
    if (fourcc == ndiFourCC("FLTp"))
        return 0;
    if (fourcc == kNdiAacFourCC)
        return 1;
    if (fourcc == ndiFourCC("Opus"))
        return 2;
    return 3;
}

// The frame ID is the timestamp in whole milliseconds: a pts of 2500000000 ns gives 2500. It is
// cut to 32 bits and so wraps about every 49.7 days. If the meta cannot be attached, the buffer
// still goes out without it.
void addFrameMeta(GstBuffer* buffer, GstClockTime pts)
{
    if (!gst_buffer_add_veltra_frame_meta(buffer, uint32_t(pts / 1000000), pts))
        LOG_ERROR_LIMITED << "Failed to attach frame ID";
}

} // namespace

// ---------------------------------------------------------------- connection

NDIlib_video_frame_v2_t NdiSrcConnection::initialVideo()
{
    // Size stays 0x0, which setup rejects as invalid, so a source that delivered no video cannot
    // pass for a usable one.
    NDIlib_video_frame_v2_t frame{};
    frame.FourCC = NDIlib_FourCC_video_type_UYVY;
    frame.frame_rate_N = 30000;
    frame.frame_rate_D = 1001;
    frame.frame_format_type = NDIlib_frame_format_type_progressive;
    frame.timecode = kSynthesizeTimecode;
    return frame;
}

NDIlib_audio_frame_v3_t NdiSrcConnection::initialAudio()
{
    // Sample rate and channel count stay 0, which makes the audio setup fail when the probe saw no
    // audio.
    NDIlib_audio_frame_v3_t frame{};
    frame.timecode = kSynthesizeTimecode;
    frame.FourCC = NDIlib_FourCC_audio_type_FLTp;
    return frame;
}

NdiSrcConnection::NdiSrcConnection()
    : mVideo(initialVideo()),
      mAudio(initialAudio())
{ }

NdiSrcConnection::~NdiSrcConnection()
{
    // The finder is shared by the whole process, not owned by one connection. Clearing the pointer
    // lets the next findSource create a new one.
    dropReceiver();
    if (gFinder) {
        NDIlib_find_destroy(gFinder);
        gFinder = nullptr;
    }
}

// The queued frames belong to the receiver: they go first.
void NdiSrcConnection::dropReceiver()
{
    for (const NDIlib_video_frame_v2_t& frame : mVideoQueue)
        NDIlib_recv_free_video_v2(mReceiver, &frame);
    for (const NDIlib_audio_frame_v3_t& frame : mAudioQueue)
        NDIlib_recv_free_audio_v3(mReceiver, &frame);
    // The queues hold descriptors by value; the frame memory behind them went back to the receiver
    // in the loops above.
    mVideoQueue.clear();
    mAudioQueue.clear();
    if (mReceiver) {
        NDIlib_recv_destroy(mReceiver);
        mReceiver = nullptr;
    }
}

namespace {
// How long a source named by its NDI name is looked for: 3 x 1 s.
constexpr uint32_t kFindWaitMs = 1000;
// Tries on top of the first one, hence three waits in total.
constexpr uint32_t kFindExtraTries = 2;
} // namespace

// A name made of digits, colons and dots is taken as an address and connected directly. Any other
// name is looked up with the finder, and the address found goes through this same function once
// more. The source ID is a checksum of the name the caller gave, whichever way was taken.
StatusT NdiSrcConnection::connect(const std::string& name, bool highBandwidth)
{
    if (name.empty()) {
        LOG_ERROR << "No NDI source specified!";
        return STATUS_INVALID_PARAMETER;
    }
    if (name.find_first_not_of("0123456789:.") == std::string::npos) {
        // The old receiver and its queued frames go before mReceiver is replaced, because frames
        // must be freed on the receiver that produced them.
        dropReceiver();
        NDIlib_recv_create_v3_t settings{};
        settings.source_to_connect_to.p_ndi_name = nullptr;
        settings.source_to_connect_to.p_url_address = name.c_str();
        settings.color_format = NDIlib_recv_color_format_compressed;
        settings.bandwidth = highBandwidth ? NDIlib_recv_bandwidth_highest : NDIlib_recv_bandwidth_lowest;
        settings.allow_video_fields = false;
        settings.p_ndi_recv_name = "Test (Veltra NDI Recv)";
        mReceiver = NDIlib_recv_create_v3(&settings);
        // Creating a receiver does not prove that the source exists, so the connection counts as
        // made once the probe has seen audio or video.
        if (mReceiver && querySource() == STATUS_OK) {
            mSourceId = crc32(0xFFFFFFFF, name.data(), uint32_t(name.size()));
            mConnected = true;
            mHighBandwidth = highBandwidth;
            mConnectedOnce = true;
            return STATUS_OK;
        }
    }
    // A source named as the finder lists it: connect to its address.
    std::string address;
    // The check on the found address also bounds the recursion: the inner call gets a purely
    // numeric name, takes the first branch and skips this one.
    if (name.find_first_not_of("0123456789:.") != std::string::npos
        && findSource(
               [&](const NDIlib_source_t& source) {
                   if (!source.p_ndi_name || !source.p_url_address || name != source.p_ndi_name)
                       return false;
                   // Copied, because the finder owns the string it lists.
                   address = source.p_url_address;
                   return true;
               },
               kFindWaitMs, kFindExtraTries)
            == STATUS_OK
        && !address.empty() && address.find_first_not_of("0123456789:.") == std::string::npos) {
        // The inner call stores the checksum of the address, so on success it is replaced by that
        // of the name. The ID then survives a change of the source's address.
        const StatusT status = connect(address, highBandwidth);
        if (status == STATUS_OK)
            mSourceId = crc32(0xFFFFFFFF, name.data(), uint32_t(name.size()));
        return status;
    }
    LOG_INFO << "Failed to find \"" << name << "\"";
    // The predicate turns down each source, so the search runs through the list just to log it.
    // Zero wait and no extra tries keep this from delaying the failure.
    findSource(
        [](const NDIlib_source_t& source) {
            LOG_INFO << "  Found \"" << (source.p_ndi_name ? source.p_ndi_name : "") << "\" at "
                     << (source.p_url_address ? source.p_url_address : "");
            return false;
        },
        0, 0);
    return STATUS_NOT_FOUND;
}

// Offers the listed sources to the predicate until it accepts one. The finder is created on first
// use and kept for later searches.
StatusT NdiSrcConnection::findSource(const SourcePredicate& predicate, uint32_t waitMs, uint32_t extraTries)
{
    if (!gFinder) {
        gFinder = NDIlib_find_create_v2(nullptr);
        if (!gFinder)
            return STATUS_FAILED;
    }
    for (uint32_t tries = 1;; ++tries) {
        if (NDIlib_find_wait_for_sources(gFinder, waitMs)) {
            uint32_t count = 0;
            const NDIlib_source_t* sources = NDIlib_find_get_current_sources(gFinder, &count);
            for (uint32_t i = 0; sources && i < count; ++i)
                if (predicate(sources[i]))
                    return STATUS_OK;
        }
        // With extraTries = 2 the waits are tries 1, 2 and 3, and the search gives up after the
        // third since 3 > 2. At 1000 ms each that is about 3 s.
        if (tries > extraTries)
            return STATUS_NOT_FOUND;
    }
}

// Captures until the buffer format is settled and three video frames are in, or time runs out.
// Needs a live receiver. Captured video is queued rather than thrown away, so playback starts with
// the probe's frames, and mVideo and mAudio keep the last descriptors, whose format fields setup
// reads.
StatusT NdiSrcConnection::querySource()
{
    using Clock = std::chrono::steady_clock;
    mBufferFormat = 0;
    const auto start = Clock::now();
    // 10 s in microseconds, in force until a video frame gives a parse result other than
    // STATUS_NOT_FOUND.
    int64_t deadlineUs = 10000000;
    unsigned tries = 1;
    unsigned videoFrames = 0;
    unsigned audioFrames = 0;
    unsigned otherFrames = 0;
    bool waitingForFormat = true;
    for (;; ++tries) {
        const NDIlib_frame_type_e type = NDIlib_recv_capture_v3(mReceiver, &mVideo, &mAudio, nullptr,
                                                                kCaptureTimeoutMs);
        if (type == NDIlib_frame_type_audio) {
            // Audio before the first video frame has nothing to go with.
            if (videoFrames == 0)
                NDIlib_recv_free_audio_v3(mReceiver, &mAudio);
            else
                mAudioQueue.push_back(mAudio);
            // Counted even if its samples were freed above: mAudio still holds the rate, channel
            // count and FourCC that the audio setup needs.
            ++audioFrames;
        } else if (type == NDIlib_frame_type_metadata || type == NDIlib_frame_type_error
                   || type == NDIlib_frame_type_status_change) {
            ++otherFrames;
        } else if (type == NDIlib_frame_type_video) {
            const CodecConfig::Codec codec = codecOfFourCC(mVideo.FourCC);
            // Compressed frames start with their header; the parameter sets
            // follow it.
            Payload payload{mVideo.p_data, 0};
            if (codec != CodecConfig::Codec{})
                payload = compressedPayload(mVideo);
            SpsFormatResult result = findSpsBufferFormat(payload.data, payload.size, codec, mParseLogLimits);
            StatusT status = STATUS_OK;
            if (const uint8_t* format = std::get_if<uint8_t>(&result)) {
                mBufferFormat = *format;
                waitingForFormat = false;
            } else {
                status = std::get<StatusT>(result);
                // STATUS_NOT_FOUND means a later frame may still bring the parameter sets. Any
                // other error ends the waiting, leaves mBufferFormat at 0 and does not fail the
                // probe.
                waitingForFormat = status == STATUS_NOT_FOUND;
            }
            // Shortens the limit to three frame durations, counted from the start of the probe. At
            // 30000/1001 one frame is 33366 us after integer division, so the limit becomes 100098
            // us.
            if (status != STATUS_NOT_FOUND && mVideo.frame_rate_N > 0)
                deadlineUs = 3 * (int64_t(mVideo.frame_rate_D) * 1000000 / mVideo.frame_rate_N);
            mVideoQueue.push_back(mVideo);
            ++videoFrames;
        }
        const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (elapsedUs > deadlineUs) {
            LOG_WARNING << "  Aborting query after " << elapsedUs;
            break;
        }
        // After 20 tries without video, a source that has sent nothing at all is given up, at
        // about 2 s if each call waits its full 100 ms. One that sends audio or status changes but
        // no video may use the whole 10 s.
        if (videoFrames > 0 || tries <= 20) {
            if (!waitingForFormat && videoFrames > 2)
                break;
        } else if (audioFrames == 0 && otherFrames == 0) {
            LOG_WARNING << "  Aborting query after " << elapsedUs;
            break;
        }
    }
    if (videoFrames == 0)
        mVideo = initialVideo();
    if (audioFrames == 0)
        mAudio = initialAudio();
    // One kind of frame is enough, so a source with just audio or just video still connects.
    return videoFrames == 0 && audioFrames == 0 ? STATUS_FAILED : STATUS_OK;
}

// Queued frames come first to keep the stream in order. The caller owns the returned frame until
// it passes it to freeVideo.
NDIlib_frame_type_e NdiSrcConnection::captureVideo(NDIlib_video_frame_v2_t& frame)
{
    if (!mVideoQueue.empty()) {
        frame = mVideoQueue.front();
        mVideoQueue.pop_front();
        return NDIlib_frame_type_video;
    }
    if (!mReceiver)
        return NDIlib_frame_type_none;
    // The null audio and metadata arguments restrict this call to video, leaving audio to be
    // fetched by captureAudio.
    return NDIlib_recv_capture_v3(mReceiver, &frame, nullptr, nullptr, kCaptureTimeoutMs);
}

NDIlib_frame_type_e NdiSrcConnection::captureAudio(NDIlib_audio_frame_v3_t& frame)
{
    if (!mAudioQueue.empty()) {
        frame = mAudioQueue.front();
        mAudioQueue.pop_front();
        return NDIlib_frame_type_audio;
    }
    if (!mReceiver)
        return NDIlib_frame_type_none;
    return NDIlib_recv_capture_v3(mReceiver, nullptr, &frame, nullptr, kCaptureTimeoutMs);
}

void NdiSrcConnection::freeVideo(const NDIlib_video_frame_v2_t& frame)
{
    // Serves queued and freshly captured frames alike, since both came from the current receiver.
    NDIlib_recv_free_video_v2(mReceiver, &frame);
}

void NdiSrcConnection::freeAudio(const NDIlib_audio_frame_v3_t& frame)
{
    NDIlib_recv_free_audio_v3(mReceiver, &frame);
}

void NdiSrcConnection::requestKeyframe()
{
    if (mReceiver)
        NDIlib_recv_request_keyframe(mReceiver);
}

// ---------------------------------------------------------------- elements

NdiSrcElementBase::NdiSrcElementBase(NdiSrcConnection& connection, MessageRouter& router, const char* name)
    : mConnection(connection),
      mRouter(router)
{
    make("appsrc", name);
}

// Called as the last step of a setup that succeeded. Non-blocking mode keeps a full queue from
// holding up the capturing thread, and the time format matches the nanosecond timestamps set in
// pushFrame. The signals carry a bare this pointer, so this object must outlive their delivery.
void NdiSrcElementBase::setupAppSrc()
{
    g_object_set(mElem, "is-live", TRUE, "block", FALSE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    g_signal_connect(mElem, "need-data", G_CALLBACK(needData), this);
    g_signal_connect(mElem, "enough-data", G_CALLBACK(enoughData), this);
}

// streaming thread
void NdiSrcElementBase::needData(GstElement*, guint, gpointer self)
{
    // The cast holds because setupAppSrc registers a pointer of exactly this base type.
    static_cast<NdiSrcElementBase*>(self)->onNeedData();
}

// streaming thread
void NdiSrcElementBase::enoughData(GstElement*, gpointer self)
{
    static_cast<NdiSrcElementBase*>(self)->onEnoughData();
}

// The appsrc takes the only reference: a copy downstream reads the buffer's
// metas on the streaming thread, which then frees it, so no other thread
// lets it go after that read.
GstFlowReturn NdiSrcElementBase::pushBuffer(GstPtr<GstBuffer> buffer)
{
    // Ownership passes on failure too, so a caller can neither retry with the same buffer nor
    // touch it afterwards.
    return gst_app_src_push_buffer(GST_APP_SRC(mElem), buffer.release());
}

NdiVideoSrcElement::NdiVideoSrcElement(NdiSrcConnection& connection, MessageRouter& router, void*, const char* name)
    : NdiSrcElementBase(connection, router, name)
{ }

// Packs the format into four words, two 16-bit halves each for size and rate: 1920x1080 becomes
// 0x04380780 and 30000/1001 becomes 0x03E97530. The last word holds the interlace flag in bit 0,
// the codec from bit 8, the buffer format from bit 16 and the bandwidth from bit 24, which reads 1
// until a first connect succeeds. Setup must have filled the fields before.
void NdiVideoSrcElement::reportVideoFormat()
{
    const uint32_t words[4] = {
        mConnection.mSourceId,
        (mWidth & 0xFFFF) | (mHeight & 0xFFFF) << 16,
        (mRateN & 0xFFFF) | (mRateD & 0xFFFF) << 16,
        uint32_t(mInterlaced) | videoCodecWord(mConnection.mVideo.FourCC) << 8
            | bufferFormatWord(mConnection.mBufferFormat) << 16
            | uint32_t(mConnection.mConnectedOnce ? mConnection.mHighBandwidth : 1) << 24,
    };
    mRouter.sendReply(kVideoFormatMessage, words, 4);
}

// Takes over the probed format, reports it, then refuses what the pipeline cannot handle and
// writes the rest into the config. The fields are set even when it fails.
StatusT NdiVideoSrcElement::setup(PipelineConfig& config)
{
    const NDIlib_video_frame_v2_t& source = mConnection.mVideo;
    mFourCC = source.FourCC;
    // Negative values become 0 here and are then caught by the zero check below.
    mWidth = uint32_t(std::max(source.xres, 0));
    mHeight = uint32_t(std::max(source.yres, 0));
    mRateN = uint32_t(std::max(source.frame_rate_N, 0));
    mRateD = uint32_t(std::max(source.frame_rate_D, 0));
    mInterlaced = source.frame_format_type != NDIlib_frame_format_type_progressive;
    // In nanoseconds, rounded down: 1001 * 1000000000 / 30000 = 33366666. The 64-bit factor keeps
    // the product from overflowing.
    mFrameDuration = mRateN ? uint64_t(mRateD) * 1000000000 / mRateN : 0;
    mVideoFormat = videoFormatFromFourCC(mFourCC);
    mCodec = codecOfFourCC(mFourCC);
    mCompressed = mVideoFormat == GST_VIDEO_FORMAT_ENCODED;
    mLineStride = 0;
    mPayloadLength = 0;

    // Sent ahead of the checks, so the receiver of the message also learns the format of a source
    // that is refused.
    reportVideoFormat();
    mBufferCounter = 0;
    if (!mConnection.hasReceiver())
        return STATUS_NOT_FOUND;
    // A format marked as encoded must also have a known codec, as later steps parse the stream and
    // build caps by codec.
    if (mVideoFormat == GST_VIDEO_FORMAT_UNKNOWN || (mCompressed && mCodec == CodecConfig::Codec{})) {
        LOG_ERROR << "Unsupported video format! 4CC=" << ndiFourCCText(mFourCC);
        return STATUS_FAILED;
    }
    if (mInterlaced) {
        LOG_ERROR << "Interlaced not yet supported! type=" << int(source.frame_format_type);
        return STATUS_NOT_IMPLEMENTED;
    }
    // The rate check also protects the division by mRateD below.
    if (mWidth == 0 || mHeight == 0 || mRateN == 0 || mRateD == 0) {
        LOG_ERROR << "Invalid video format";
        return STATUS_FAILED;
    }

    // Buffer format in bits 0-7, width / 8 from bit 8, height / 8 from bit 18. For 1920x1080 that
    // is 240 and 135, giving 0x121CF000 plus the format. The masks hold sizes up to 8184 x 4088,
    // and any remainder below 8 pixels is lost.
    config.mVideoFormat = PackedVideoFormat(uint32_t(mConnection.mBufferFormat) | ((mWidth / 8) & 0x3FF) << 8
                                            | ((mHeight / 8) & 0x1FF) << 18 | 0x10000000);
    // Integer division: 30000/1001 is passed on as 29.
    config.mFrameRate = frameRateFromFps(mRateN / mRateD);
    // The codec of the stream wins over a configured one. A raw source gets no codec config of its
    // own, but an existing one is reset to "no codec".
    if (!config.mCodecConfig) {
        if (mCodec != CodecConfig::Codec{}) {
            config.mCodecConfig = std::make_unique<CodecConfig>();
            config.mCodecConfig->mCodec = mCodec;
        }
    } else if (config.mCodecConfig->mCodec != mCodec) {
        LOG_WARNING << "Overriding codec from " << config.mCodecConfig->mCodec << " to " << mCodec;
        config.mCodecConfig->mCodec = mCodec;
    }
    setupAppSrc();
    return STATUS_OK;
}

// Needs a successful setup: compressed caps come from the config it filled, raw caps from the
// fields it stored.
StatusT NdiVideoSrcElement::setCaps(PipelineConfig& config, Element& capsFilter)
{
    GstCaps* caps = nullptr;
    if (mCompressed)
        caps = makeVideoCaps(config);
    else
        caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(mWidth), "height", G_TYPE_INT, int(mHeight),
                                   "format", G_TYPE_STRING, gst_video_format_to_string(mVideoFormat), "interlace-mode",
                                   G_TYPE_STRING, "progressive", "framerate", GST_TYPE_FRACTION, int(mRateN),
                                   int(mRateD), nullptr);
    if (!caps) {
        LOG_ERROR << "Failed to create video caps";
        return STATUS_FAILED;
    }
    g_object_set(capsFilter.element(), "caps", caps, nullptr);
    // The property keeps its own reference, so the one from creation is released here.
    gst_caps_unref(caps);
    return STATUS_OK;
}

// Compares with what setup stored. The caps were built from those values and pushFrame computes
// the copy size from mHeight, so a frame that differs must not be pushed.
bool NdiVideoSrcElement::matches(const NDIlib_video_frame_v2_t& frame) const
{
    return uint32_t(frame.xres) == mWidth && uint32_t(frame.yres) == mHeight && uint32_t(frame.frame_rate_N) == mRateN
        && uint32_t(frame.frame_rate_D) == mRateD && uint32_t(frame.FourCC) == mFourCC;
}

void NdiVideoSrcElement::dropUntilKeyframe()
{
    // Raw frames stand alone and need no restart point. While already waiting, no second request
    // is sent, so a long run of dropped frames asks the source just once.
    if (!mCompressed || mAwaitKeyframe)
        return;
    mAwaitKeyframe = true;
    mConnection.requestKeyframe();
}

// Handles at most one frame. Nothing to do covers an empty wait as well as a dropped frame, while
// a changed format on a wanted stream is returned as an error for the caller to act on.
StatusT NdiVideoSrcElement::captureFrame()
{
    NDIlib_video_frame_v2_t frame = NdiSrcConnection::initialVideo();
    const NDIlib_frame_type_e type = mConnection.captureVideo(frame);
    StatusT result = STATUS_NOTHING_TO_DO;
    if (type == NDIlib_frame_type_none || type == NDIlib_frame_type_status_change) {
        // Nothing within the wait is nothing yet, not a failure.
        result = STATUS_NOTHING_TO_DO;
    } else if (type != NDIlib_frame_type_video) {
        LOG_ERROR_LIMITED << "Unexpected NDI frame type " << int(type);
        result = STATUS_INVALID_OPERATION;
    } else if (!matches(frame) && mWanted.load()) {
        LOG_ERROR_LIMITED << "Video properties changed, now " << printVideoFormat(frame);
        result = STATUS_INVALID_PARAMETER;
    } else if (!mWanted.load()) {
        // The frame is taken and discarded rather than left in the receiver, so that delivery
        // resumes with current frames. Later compressed frames may refer to it, hence the wait for
        // a keyframe.
        mStats.rx++;
        mStats.dropped++;
        dropUntilKeyframe();
    } else {
        result = pushFrame(frame);
    }
    // The one release point for all outcomes. It may follow pushFrame directly because that
    // function copies the bytes it sends.
    mConnection.freeVideo(frame);
    return result;
}

// Copies the frame into a new buffer and pushes it. A compressed frame loses its NDI header, and
// while a keyframe is awaited it is dropped unless it is one.
StatusT NdiVideoSrcElement::pushFrame(const NDIlib_video_frame_v2_t& frame)
{
    Payload payload;
    if (mCompressed) {
        payload = compressedPayload(frame);
        mLineStride = 0;
        if (mAwaitKeyframe) {
            if (checkKeyFrame(payload.data, payload.size, mCodec, mParseLogLimits) != STATUS_OK) {
                // This early return does its own counting, as it bypasses the counters at the end.
                mStats.rx++;
                mStats.dropped++;
                return STATUS_NOTHING_TO_DO;
            }
            mAwaitKeyframe = false;
        }
    } else {
        mLineStride = uint32_t(std::max(frame.line_stride_in_bytes, 0));
        // Rows are copied with their padding. Packed UYVY at 1920x1080 with a stride of 3840 gives
        // 4147200 bytes.
        size_t size = size_t(mLineStride) * mHeight;
        if (mVideoFormat == GST_VIDEO_FORMAT_NV12 || mVideoFormat == GST_VIDEO_FORMAT_I420
            || mVideoFormat == GST_VIDEO_FORMAT_YV12) {
            // Planar 4:2:0 frames are copied whole, chroma planes included,
            // as far as the frame's own data reaches.
            GstVideoInfo info;
            gst_video_info_set_format(&info, mVideoFormat, mWidth, mHeight);
            // For NV12 at 1920x1080 with a stride of 1920 both sides are 3110400. The smaller one
            // is taken so that a short stride does not lead to reading past the frame.
            size = std::min(size_t(GST_VIDEO_INFO_SIZE(&info)), size * 3 / 2);
        }
        payload = {frame.p_data, frame.p_data ? size : 0};
    }
    mPayloadLength = uint32_t(payload.size);

    GstPtr<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, payload.size, nullptr));
    if (payload.size)
        gst_buffer_fill(buffer.get(), 0, payload.data, payload.size);
    // NDI timestamps count units of 100 ns, so 10000000 becomes one second, and addFrameMeta turns
    // that into frame ID 1000.
    const GstClockTime pts = GstClockTime(frame.timestamp) * 100;
    GST_BUFFER_DURATION(buffer.get()) = mFrameDuration;
    GST_BUFFER_OFFSET(buffer.get()) = mBufferCounter;
    GST_BUFFER_PTS(buffer.get()) = pts;
    GST_BUFFER_DTS(buffer.get()) = pts;
    addFrameMeta(buffer.get(), pts);

    StatusT result = STATUS_OK;
    const GstFlowReturn ret = pushBuffer(std::move(buffer));
    // The buffer is gone by now, and frames that depend on it could not be decoded, so a
    // compressed stream restarts at a keyframe. The caller sees nothing to do, not an error.
    if (ret != GST_FLOW_OK) {
        LOG_ERROR_LIMITED << "Failed to emit video buffer: ret=" << int(ret);
        mStats.dropped++;
        dropUntilKeyframe();
        result = STATUS_NOTHING_TO_DO;
    } else {
        mStats.emitted++;
    }
    mStats.rx++;
    // Advances after a failed push too, so the loss shows as a gap in the buffer offsets. Frames
    // skipped while waiting for a keyframe leave no gap.
    mBufferCounter++;
    return result;
}

NdiAudioSrcElement::NdiAudioSrcElement(NdiSrcConnection& connection, MessageRouter& router, void*, const char* name)
    : NdiSrcElementBase(connection, router, name)
{ }

// Unlike the video setup, this returns before reporting when there is no receiver.
StatusT NdiAudioSrcElement::setup(PipelineConfig&)
{
    if (!mConnection.hasReceiver())
        return STATUS_NOT_FOUND;
    const NDIlib_audio_frame_v3_t& source = mConnection.mAudio;
    mSampleRate = uint32_t(std::max(source.sample_rate, 0));
    mChannels = uint32_t(std::max(source.no_channels, 0));
    mFourCC = source.FourCC;
    // Rounded down: 48000 Hz gives 20833 ns.
    mNsPerSample = mSampleRate ? 1000000000ull / mSampleRate : 0;
    if (mFourCC == ndiFourCC("FLTp"))
        mAudioFormat = GST_AUDIO_FORMAT_F32LE;
    else if (mFourCC == kNdiAacFourCC)
        mAudioFormat = GST_AUDIO_FORMAT_ENCODED;
    else
        mAudioFormat = GST_AUDIO_FORMAT_UNKNOWN;
    mCompressed = mFourCC == kNdiAacFourCC;
    mBufferCounter = 0;

    // The channel count is rounded up to an even number, so 1 is reported as 2 and 3 as 4. The
    // codec starts at bit 16.
    const uint32_t words[3] = {
        mConnection.mSourceId,
        mSampleRate,
        ((mChannels + 1) & 0xFE) | audioCodecWord(mFourCC) << 16,
    };
    mRouter.sendReply(kAudioFormatMessage, words, 3);

    if (mChannels == 0 || mSampleRate == 0)
        return STATUS_FAILED;
    // AAC is recognised and reported, but refused with a status of its own that sets it apart from
    // an unknown format.
    if (mAudioFormat == GST_AUDIO_FORMAT_ENCODED)
        return STATUS_NOT_IMPLEMENTED;
    if (mAudioFormat == GST_AUDIO_FORMAT_UNKNOWN)
        return STATUS_FAILED;
    setupAppSrc();
    return STATUS_OK;
}

StatusT NdiAudioSrcElement::setCaps(PipelineConfig&, Element& capsFilter)
{
    // Describes the output of pushFrame, not the source: planar float samples are converted to
    // interleaved 16-bit ones there. Channels and rate are those found by setup.
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, int(mChannels), "rate", G_TYPE_INT,
                                        int(mSampleRate), "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "channel-mask", GST_TYPE_BITMASK,
                                        gst_audio_channel_get_fallback_mask(int(mChannels)), nullptr);
    if (!caps) {
        LOG_ERROR << "Failed to create audio caps";
        return STATUS_FAILED;
    }
    g_object_set(capsFilter.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    return STATUS_OK;
}

// The buffer in pushFrame is sized from mChannels, so a frame with more channels would not fit it.
bool NdiAudioSrcElement::matches(const NDIlib_audio_frame_v3_t& frame) const
{
    return uint32_t(frame.sample_rate) == mSampleRate && uint32_t(frame.no_channels) == mChannels
        && uint32_t(frame.FourCC) == mFourCC;
}

StatusT NdiAudioSrcElement::captureFrame()
{
    NDIlib_audio_frame_v3_t frame = NdiSrcConnection::initialAudio();
    // Placeholder values; a captured frame overwrites them, and without one they are not looked
    // at.
    frame.sample_rate = 48000;
    frame.no_channels = 2;
    const NDIlib_frame_type_e type = mConnection.captureAudio(frame);
    StatusT result = STATUS_NOTHING_TO_DO;
    if (type == NDIlib_frame_type_none || type == NDIlib_frame_type_status_change) {
        result = STATUS_NOTHING_TO_DO;
    } else if (type != NDIlib_frame_type_audio) {
        LOG_ERROR_LIMITED << "Unexpected NDI frame type " << int(type);
        result = STATUS_INVALID_OPERATION;
    } else if (!matches(frame) && mWanted.load()) {
        LOG_ERROR_LIMITED << "Audio properties changed, now " << printAudioFormat(frame);
        result = STATUS_INVALID_PARAMETER;
    } else if (!mWanted.load()) {
        // No restart point is needed as for video: uncompressed audio frames do not depend on each
        // other.
        mStats.rx++;
        mStats.dropped++;
    } else {
        result = pushFrame(frame);
    }
    mConnection.freeAudio(frame);
    return result;
}

StatusT NdiAudioSrcElement::pushFrame(const NDIlib_audio_frame_v3_t& frame)
{
    const size_t samples = size_t(std::max(frame.no_samples, 0));
    // Two bytes per sample and channel: 1600 stereo samples need 6400 bytes. A negative sample
    // count gives an empty buffer.
    const size_t bytes = size_t(mChannels) * samples * 2;
    GstPtr<GstBuffer> buffer(gst_buffer_new_allocate(nullptr, bytes, nullptr));
    GstMapInfo info;
    if (!gst_buffer_map(buffer.get(), &info, GST_MAP_WRITE))
        return STATUS_FAILED;
    NDIlib_audio_frame_interleaved_16s_t out{};
    out.sample_rate = 48000;
    out.no_channels = 2;
    out.no_samples = 0;
    out.timecode = kSynthesizeTimecode;
    out.reference_level = 0;
    // The converter writes straight into the mapped buffer, which saves a second copy. It relies
    // on the size computed above.
    out.p_data = reinterpret_cast<int16_t*>(info.data);
    NDIlib_util_audio_to_interleaved_16s_v2(&frame, &out);

    const GstClockTime pts = GstClockTime(frame.timestamp) * 100;
    GST_BUFFER_PTS(buffer.get()) = pts;
    GST_BUFFER_DTS(buffer.get()) = pts;
    addFrameMeta(buffer.get(), pts);
    // Built from the rounded sample time: 1600 samples at 48000 Hz give 33332800 ns, slightly
    // under a thirtieth of a second.
    GST_BUFFER_DURATION(buffer.get()) = samples * mNsPerSample;
    GST_BUFFER_OFFSET(buffer.get()) = mBufferCounter;

    // Must come before the push, which gives the buffer away.
    gst_buffer_unmap(buffer.get(), &info);

    StatusT result = STATUS_OK;
    const GstFlowReturn ret = pushBuffer(std::move(buffer));
    if (ret != GST_FLOW_OK) {
        LOG_ERROR_LIMITED << "Failed to emit audio buffer: ret=" << int(ret);
        mStats.dropped++;
        result = STATUS_NOTHING_TO_DO;
    } else {
        mStats.emitted++;
    }
    mStats.rx++;
    mBufferCounter++;
    return result;
}

// ---------------------------------------------------------------- printers

std::ostream& operator<<(std::ostream& os, const NdiSrcElementBase::Stats& stats)
{
    // Each counter is loaded separately, so a line printed while frames flow may mix values from
    // slightly different moments.
    return os << "buffer stats:"
              << " rx=" << stats.rx.load() << " queued=" << stats.queued.load() << " dropped=" << stats.dropped.load()
              << " emitted=" << stats.emitted.load();
}

// After the FourCC the text reads like "1920x1080 @ 30000/1001 P"; any type other than progressive
// shows as I.
std::string printVideoFormat(const NDIlib_video_frame_v2_t& frame)
{
    std::ostringstream os;
    os << ndiFourCCText(frame.FourCC) << ' ' << frame.xres << 'x' << frame.yres << " @ " << frame.frame_rate_N << '/'
       << frame.frame_rate_D << ' ' << (frame.frame_format_type == NDIlib_frame_format_type_progressive ? 'P' : 'I');
    return os.str();
}

std::string printAudioFormat(const NDIlib_audio_frame_v3_t& frame)
{
    // Channels come before the rate, as in "2x 48000".
    std::ostringstream os;
    os << ndiFourCCText(frame.FourCC) << ' ' << frame.no_channels << "x " << frame.sample_rate;
    return os.str();
}

// Compressed formats map to the encoded marker, which setup uses to decide whether frames carry a
// header. A new compressed row also needs an entry in codecOfFourCC, or setup refuses it for lack
// of a codec.
GstVideoFormat videoFormatFromFourCC(uint32_t fourcc)
{
    struct Row {
        uint32_t fourcc;
        GstVideoFormat format;
    };
    // clang-format off
    static const Row kRows[] = {
        {ndiFourCC("UYVY"), GST_VIDEO_FORMAT_UYVY}, {ndiFourCC("I420"), GST_VIDEO_FORMAT_I420},
        {ndiFourCC("YV12"), GST_VIDEO_FORMAT_YV12}, {ndiFourCC("NV12"), GST_VIDEO_FORMAT_NV12},
        {ndiFourCC("BGRA"), GST_VIDEO_FORMAT_BGRA}, {ndiFourCC("BGRX"), GST_VIDEO_FORMAT_BGRx},
        {ndiFourCC("RGBA"), GST_VIDEO_FORMAT_RGBA}, {ndiFourCC("RGBX"), GST_VIDEO_FORMAT_RGBx},
        {ndiFourCC("H264"), GST_VIDEO_FORMAT_ENCODED}, {ndiFourCC("h264"), GST_VIDEO_FORMAT_ENCODED},
        {ndiFourCC("HEVC"), GST_VIDEO_FORMAT_ENCODED}, {ndiFourCC("hevc"), GST_VIDEO_FORMAT_ENCODED},
    };
    // clang-format on
    for (const Row& row : kRows)
        if (row.fourcc == fourcc)
            return row.format;
    // Makes the video setup fail with its unsupported format message.
    return GST_VIDEO_FORMAT_UNKNOWN;
}
