/*
 * Takes video from an appsink and mono audio from a separate capture source and hands both to
 * OrvikZarpDelegation. configure announces the formats, starts the delegation and then sets mState
 * to 1; until then incoming frames are not passed on. Video runs from onNewSample through
 * newVideoBuffer, audio from onMonoAudio through handlenewAudioBuffer, and both end in sendBuffer,
 * which passes a dmabuf descriptor or mapped bytes. The delegation can ask for the formats again,
 * so they are kept in members. mAnswerMutex guards the last video answer, while mMutex is held
 * during calls to the status and failure functions.
 */
#include "zentrel/zarp_sink.h"

#include <gst/allocators/gstdmabuf.h>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_debug_category.h"
#include "gst_pipeline/gst_dma.h"
#include "message_router/message_catalogue.h"
#include "orvik/stream_video_format_report.h"
#include "util/log.h"
#include "zentrel/orvik_zarp_delegation.h"

namespace {

GstDebugCategory* zarpsink_debug = nullptr;
constexpr uint16_t kVideoFormatNotCompatible = CoproData::ZARP_SINK_STATUS;
// A channel's next timestamp when it would not move forward: the previous
// one plus the frame's duration less this.
constexpr uint64_t kCorrectionMarginNs = 500000;

void logRouterFailure(StatusT status)
{
    LOG_ERROR_LIMITED << "[" << __FILE__ << ":" << __LINE__ << "] err_code = " << status << " (" << statusName(status)
                      << ")";
}

} // namespace

// The two numbers after "dropped=" are separate counters: "dropped=2/5" means 2 frames lost to
// errors or refusals and 5 discarded while audio and video were not yet synchronised.
std::ostream& operator<<(std::ostream& os, const ZarpSinkElement::Stats& s)
{
    return os << "{video rx=" << s.videoReceived << " dropped=" << s.videoDropped << "/" << s.videoUnsynchronised
              << " sent=" << s.videoSent << " copied=" << s.videoCopied << " / audio rx=" << s.audioReceived
              << " dropped=" << s.audioDropped << "/" << s.audioUnsynchronised << " sent=" << s.audioSent
              << " copied=" << s.audioCopied << " corrected=" << s.audioCorrected << "}";
}

GstObjectPtr<GstAllocator> ZarpSinkElement::obtainDmaHeapAllocator()
{
    return obtainCodecOutputAllocator();
}

ZarpSinkElement::ZarpSinkElement(MessageRouter& router, Dispatcher*, bool talkbackTx, const char* name, unsigned int)
    : mRouter(router),
      mTalkbackTx(talkbackTx),
      mTalkbackMuteHandler(CoproData::TALKBACK_MUTE,
                           [this](MessageRouter&, Fd&, msg_streaming_talk_back_mute_control& message) {
                               return onTalkbackMute(message);
                           })
{
    make("appsink", name ? name : "appsink");
    mZarp = std::make_unique<OrvikZarpDelegation>();
    // Static, so the debug category is set up once and shared by later elements.
    static gsize once = 0;
    initDebugCategoryOnce(zarpsink_debug, once, "zarpsink", "ZARP Sink");
    mAllocator = obtainDmaHeapAllocator();

    // A disconnect forgets the last fail type, so the same failure counts as new, and is reported
    // again, after a reconnect.
    mZarp->registerConnectionListener([this](bool connected) {
        LOG_INFO << "ZarpSink: connection status " << (connected ? 1 : 0);
        if (!connected) {
            std::lock_guard<std::mutex> lock(mAnswerMutex);
            mLastFailType = 0;
        }
    });
    // Repeats the whole announcement from the values configure stored; the result has nobody to go
    // to here.
    mZarp->registerRequestInputFormat([this](unsigned int request) {
        LOG_INFO << "ZarpSink: request input format " << request;
        (void)configureVideoAudioFormat();
    });
    mZarp->registerStreamingStatusListenFn([this](ZarpRunningStatus status, int quality, unsigned int receivers) {
        // The function runs with mMutex held, so it must not reach code that locks mMutex again.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStreamingStatusFn)
            mStreamingStatusFn(status, quality, receivers);
    });
    // A failed registration is logged and construction goes on; the element then streams without
    // reacting to mute messages.
    const StatusT status = mRouter.registerCallback(mTalkbackMuteHandler);
    if (status != STATUS_OK)
        logRouterFailure(status);
}

ZarpSinkElement::~ZarpSinkElement()
{
    // The listeners, the audio observer, the signal and the router handler lead back to this
    // object, so they are detached first. mZarp goes after them because the frame paths call into
    // it.
    if (mZarp) {
        mZarp->registerConnectionListener({});
        mZarp->deregisterRequestInputFormat();
        mZarp->deregisterStreamingStatusListenFn();
    }
    if (mAudioSource)
        mAudioSource->setObserver(nullptr);
    if (mNewSampleId)
        g_signal_handler_disconnect(mElem, mNewSampleId);
    const StatusT status = mRouter.unregisterCallback(mTalkbackMuteHandler);
    if (status != STATUS_OK)
        logRouterFailure(status);
    mZarp.reset();
    mAudioSource.reset();
}

StatusT ZarpSinkElement::configure(const PipelineConfig& config)
{
    // A second call after success changes nothing, even with a different config. After a failure
    // mState is not 1, so configure can be tried again.
    if (mState == 1)
        return STATUS_OK;
    LOG_INFO << "configure zarp sink\n";
    // appsink emits new-sample only with emit-signals on. With sync off it hands samples over as
    // they arrive instead of waiting for their presentation time.
    g_object_set(mElem, "emit-signals", TRUE, "sync", FALSE, nullptr);
    // The id is kept so that a retried configure does not connect the handler twice and process a
    // sample twice, and so that the destructor can disconnect it.
    if (!mNewSampleId)
        mNewSampleId = g_signal_connect(mElem, "new-sample", G_CALLBACK(onNewSample), this);
    if (GstPad* pad = gst_element_get_static_pad(mElem, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, onSinkQuery, nullptr, nullptr);
        gst_object_unref(pad);
    }
    // These members must be set before configureVideoAudioFormat, which reads them now and again
    // when the delegation requests the input format. A missing codec config gives codec 0.
    mVideoFormat = config.mVideoFormat.word;
    mCodec = config.mCodecConfig ? static_cast<uint32_t>(config.mCodecConfig->mCodec) : 0;
    mFrameRate = static_cast<uint32_t>(config.mFrameRate);
    mSampleRate = a_hz48000;
    mEncoding = a_aac;
    mAudioChannels = 2;
    if (!mZarp)
        return STATUS_INVALID_OPERATION;
    StatusT status = configureVideoAudioFormat();
    if (status != STATUS_OK)
        return status;
    status = mZarp->start();
    if (status != STATUS_OK)
        return status;
    // Set only after start succeeded, as this opens both frame paths.
    mState = 1;
    for (auto* counter : {&mStats.videoReceived, &mStats.videoDropped, &mStats.videoUnsynchronised, &mStats.videoSent,
                          &mStats.videoCopied, &mStats.audioReceived, &mStats.audioDropped, &mStats.audioUnsynchronised,
                          &mStats.audioSent, &mStats.audioCopied, &mStats.audioCorrected})
        *counter = 0;
    return STATUS_OK;
}

// Announces video first and audio only if video was accepted. STATUS_INVALID_OPERATION from the
// video step is passed through, other video errors become STATUS_FAILED, and the audio status is
// returned as it is.
StatusT ZarpSinkElement::configureVideoAudioFormat()
{
    const StatusT status = mZarp->configureVideo(
        mVideoFormat, mCodec, mFrameRate,
        [this](unsigned int failType, StreamVideoFormat& format) { onVideoAnswer(failType, format); });
    if (status == STATUS_INVALID_OPERATION)
        return status;
    if (status != STATUS_OK)
        return STATUS_FAILED;
    const StatusT audio = mZarp->configureAudio(static_cast<Au_SampleRate>(mSampleRate),
                                                static_cast<Au_EncodingFormat>(mEncoding), mAudioChannels);
    // nubrix learns the layout with every announcement, so a restarted one
    // knows it too; before the audio source is made it is not known yet.
    if (audio == STATUS_OK && mAudioLayoutKnown)
        (void)mZarp->setAudioOutputExpectedChannels(mAudioLayout);
    return audio;
}

void ZarpSinkElement::announceAudioLayout(AudioOutputExpectedChannels layout)
{
    // Stored before sending, so that a later configureVideoAudioFormat can repeat the layout even
    // if this call is refused.
    mAudioLayout = layout;
    mAudioLayoutKnown = true;
    (void)mZarp->setAudioOutputExpectedChannels(layout);
}

// Acts on changes of the fail type, not on repeated answers. After an answer of 0, the answers 3,
// 3, 0, 3 report twice when mReportVideoFormat is set: on the first 3 and on the last.
void ZarpSinkElement::onVideoAnswer(unsigned int failType, StreamVideoFormat& format)
{
    {
        // The lock ends with this block, so sending the report and calling the failure function
        // happen without mAnswerMutex.
        std::lock_guard<std::mutex> lock(mAnswerMutex);
        if (failType == mLastFailType)
            return;
        mLastFailType = failType;
        mLastFormat = format;
    }
    if (failType != 0 && mReportVideoFormat)
        onVideoFormatConfigured(failType, format);
}

// Gives the fail type and, if format is not null, the format stored with it, both read under one
// lock so that they belong together. The format dates from the last change of fail type.
unsigned int ZarpSinkElement::lastFailType(StreamVideoFormat* format)
{
    std::lock_guard<std::mutex> lock(mAnswerMutex);
    if (format)
        *format = mLastFormat;
    return mLastFailType;
}

void ZarpSinkElement::onVideoFormatConfigured(unsigned int failType, StreamVideoFormat& format)
{
    LOG_INFO << "ZarpSink: video format not compatible, fail type: " << failType;
    const auto words = makeStreamVideoFormat(format, failType);
    if (mRouter.send(kVideoFormatNotCompatible, words.data(), words.size()) != STATUS_OK)
        LOG_ERROR << "ZarpSink: Failed to send streaming status update";
    // Taken after the send, so the router is not called under mMutex. The failure function does
    // run under it and must not lock it again.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mVideoFormatFailureFn)
        mVideoFormatFailureFn();
}

// Answers the allocation query for the appsink, telling upstream that buffers may carry
// GstVideoMeta, so their plane layout can be described without a repacking copy. HANDLED ends the
// query here with success; other queries pass on untouched.
GstPadProbeReturn ZarpSinkElement::onSinkQuery(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (!query || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_PAD_PROBE_HANDLED;
}

GstFlowReturn ZarpSinkElement::onNewSample(GstElement* sink, gpointer data)
{
    auto* self = static_cast<ZarpSinkElement*>(data);
    // Counted before any check, so videoReceived includes frames that are dropped below.
    const uint32_t received = ++self->mStats.videoReceived;
    if (self->mState != 1) {
        LOG_ERROR_LIMITED << "Sink not ready to receive samples, drop the video frame";
        ++self->mStats.videoDropped;
        // EOS tells upstream to stop sending, unlike the GST_FLOW_OK that newVideoBuffer returns
        // for frames it merely skips.
        return GST_FLOW_EOS;
    }
    if (received % 1000 == 0)
        LOG_INFO << "ZarpSink: " << self->mStats;
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) {
        ++self->mStats.videoDropped;
        LOG_ERROR_LIMITED << "Sink pulled NULL buffer";
        return GST_FLOW_EOS;
    }
    const CodecFamily family = getCodecFamily(sample);
    // The buffer is borrowed from the sample, so the sample may be released only after
    // newVideoBuffer has returned.
    const GstFlowReturn result = self->newVideoBuffer(gst_sample_get_buffer(sample), family);
    gst_sample_unref(sample);
    return result;
}

// Reports two results: the return value says whether the buffer's memory could be reached,
// handOverResult what the receiver answered. On failure handOverResult is left untouched, so
// callers initialise it.
StatusT ZarpSinkElement::sendBuffer(GstBuffer* buffer, const HandOver& handOver, StatusT& handOverResult, bool& copied)
{
    copied = false;
    GstMemory* memory = gst_buffer_n_memory(buffer) ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    if (!memory) {
        LOG_ERROR_LIMITED << "sink pulled empty buffer";
        return STATUS_FAILED;
    }
    // Declared outside the block below so that the copy, whose memory owns the descriptor,
    // outlives the hand-over.
    GstPtr<GstBuffer> copy;
    // Ordinary memory is copied into a buffer from mAllocator so that it can go out as a
    // descriptor. Without an allocator, or if allocating or mapping fails, memory still points to
    // the original and the bytes are handed over mapped instead.
    if (mAllocator && !gst_is_dmabuf_memory(memory)) {
        const gsize size = gst_buffer_get_size(buffer);
        copy.reset(gst_buffer_new_allocate(mAllocator.get(), size, nullptr));
        GstMapInfo map;
        if (copy && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            gst_buffer_fill(copy.get(), 0, map.data, map.size);
            gst_buffer_unmap(buffer, &map);
            memory = gst_buffer_peek_memory(copy.get(), 0);
            copied = true;
        } else {
            copy.reset();
        }
    }
    if (gst_is_dmabuf_memory(memory)) {
        Fd fd(gst_dmabuf_memory_get_fd(memory));
        handOverResult = handOver(fd, nullptr, 0,
                                  static_cast<unsigned>(gst_memory_get_sizes(memory, nullptr, nullptr)));
        (void)fd.release(); // the memory keeps its descriptor
        return STATUS_OK;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return STATUS_FAILED;
    // An empty Fd accompanies the mapped bytes. The pointer is valid only until the unmap below,
    // so handOver must be done with it when it returns.
    Fd none;
    handOverResult = handOver(none, map.data, 0, static_cast<unsigned>(map.size));
    gst_buffer_unmap(buffer, &map);
    return STATUS_OK;
}

GstFlowReturn ZarpSinkElement::newVideoBuffer(GstBuffer* buffer, CodecFamily)
{
    if (!buffer) {
        ++mStats.videoDropped;
        LOG_ERROR_LIMITED << "Sink pulled NULL buffer";
        return GST_FLOW_EOS;
    }
    // Checked before the metadata, so a frame discarded here counts as unsynchronised and does not
    // end the stream.
    if (mAvSyncEnabled && !mAvSynchronised) {
        ++mStats.videoUnsynchronised;
        LOG_INFO_LIMITED << "drop video frame as audio/video is are not synchronised yet.";
        return GST_FLOW_OK;
    }
    GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer);
    if (!meta) {
        ++mStats.videoDropped;
        LOG_ERROR_LIMITED << "No veltra video frame meta, can't stream video to cloud";
        return GST_FLOW_EOS;
    }
    // The time sent on comes from the frame metadata, not from the buffer's own timestamp.
    const uint64_t timestamp = meta->timestamp;
    StatusT handOver = STATUS_OK;
    bool copied = false;
    const StatusT status = sendBuffer(
        buffer,
        [&](Fd& fd, const unsigned char* data, unsigned offset, unsigned length) {
            return mZarp->handleVideoData(fd, data, offset, length, timestamp);
        },
        handOver, copied);
    if (status != STATUS_OK)
        return GST_FLOW_EOS;
    // A frame nubrix did not take (absent, restarting, too large to go
    // inline) is lost; the stream goes on for when nubrix is back.
    if (handOver != STATUS_OK) {
        ++mStats.videoDropped;
        return GST_FLOW_OK;
    }
    ++mStats.videoSent;
    if (copied)
        ++mStats.videoCopied;
    return GST_FLOW_OK;
}

void ZarpSinkElement::onMonoAudio(GstElement* sink, uint8_t channel)
{
    if (channel > 3) {
        LOG_ERROR_LIMITED << "Orvik only supports 3 mono aac audio data, this channel " << unsigned(channel);
        return;
    }
    uint8_t mapped = channel;
    // With TalkbackMixerWithLine channel 0 moves behind the line channels: 0 becomes 2, 1 becomes
    // 0 and 2 becomes 1. With TalkbackMixerOnly just channel 0 goes on, and the others return
    // before they are counted. Other layouts keep the number.
    switch (mAudioLayout.load()) {
    case TalkbackMixerWithLine:
        mapped = channel == 0 ? 2 : static_cast<uint8_t>(channel - 1);
        break;
    case TalkbackMixerOnly:
        if (channel != 0)
            return;
        break;
    default:
        break;
    }
    ++mStats.audioReceived;
    if (mState != 1) {
        LOG_ERROR_LIMITED << "Sink not ready to receive samples, drop the audio frame";
        ++mStats.audioDropped;
        return;
    }
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample)
        return;
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* structure = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    // AAC travels under the caps name audio/mpeg; a sample with other caps, or none, is counted as
    // dropped but still released below.
    if (!structure || !gst_structure_has_name(structure, "audio/mpeg"))
        ++mStats.audioDropped;
    else
        (void)handlenewAudioBuffer(gst_sample_get_buffer(sample), mapped);
    gst_sample_unref(sample);
}

// Takes the mapped channel number and keeps timestamps per channel, so a correction on one channel
// does not shift the others.
GstFlowReturn ZarpSinkElement::handlenewAudioBuffer(GstBuffer* buffer, unsigned char channel)
{
    if (mAvSyncEnabled && !mAvSynchronised) {
        ++mStats.audioUnsynchronised;
        return GST_FLOW_OK;
    }
    GstVeltraFrameMeta* meta = buffer ? gst_buffer_get_veltra_frame_meta(buffer) : nullptr;
    // channel indexes the per-channel arrays below, so its bound is checked before they are
    // touched.
    if (!meta || channel >= kMaxAudioChannels) {
        ++mStats.audioDropped;
        LOG_ERROR_LIMITED << "drop audio frame without valid timestamp.";
        return GST_FLOW_OK;
    }
    uint64_t timestamp = meta->timestamp;
    // mAudioSeen lets a channel's first frame through with whatever timestamp it has. After a last
    // value of 100000000, a frame stamped 99000000 that lasts 21333333 ns is sent as 120833333. A
    // duration of 500000 or less is added whole, and an unknown one counts as 0, which repeats the
    // last timestamp.
    if (mAudioSeen[channel] && timestamp <= mLastAudioTimestamp[channel]) {
        const uint64_t duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        timestamp = mLastAudioTimestamp[channel]
            + (duration > kCorrectionMarginNs ? duration - kCorrectionMarginNs : duration);
        ++mStats.audioCorrected;
    }
    mAudioSeen[channel] = true;
    // Stores the corrected value, so the next frame is compared with what was sent on, not with
    // its raw predecessor. This happens before the hand-over, so a refused frame moves it too.
    mLastAudioTimestamp[channel] = timestamp;
    StatusT handOver = STATUS_OK;
    bool copied = false;
    const StatusT status = sendBuffer(
        buffer,
        [&](Fd& fd, const unsigned char* data, unsigned offset, unsigned length) {
            return mZarp->handleAudioData(channel, fd, data, offset, length, timestamp);
        },
        handOver, copied);
    if (status != STATUS_OK)
        return GST_FLOW_EOS;
    if (handOver != STATUS_OK) {
        ++mStats.audioDropped;
        return GST_FLOW_OK;
    }
    ++mStats.audioSent;
    if (copied)
        ++mStats.audioCopied;
    return GST_FLOW_OK;
}

// Picks source and layout from three flags. Without talkback, neither a test source nor a set
// audio count means no audio source at all, which is a success; otherwise it is multi-mono. With
// talkback, a test source gives multi-mono, a set audio count the hard mixer with line and 4
// capture channels, and neither the hard mixer alone with 2.
StatusT ZarpSinkElement::createAudioSource(GstElement* bin, bool testSource, bool audioCountSet)
{
    uint8_t captureChannels = 2;
    if (!mTalkbackTx) {
        if (!testSource && !audioCountSet) {
            // The observer is cleared before the source is destroyed, so that it no longer refers
            // to this element.
            if (mAudioSource)
                mAudioSource->setObserver(nullptr);
            mAudioSource.reset();
            announceAudioLayout(NoAudio);
            return STATUS_OK;
        }
        mAudioSource = std::make_unique<MultiMonoAudioSrc>("faac");
        mAudioLayout = MultiMonoChannels;
    } else if (testSource) {
        mAudioSource = std::make_unique<MultiMonoAudioSrc>("faac");
        mAudioLayout = MultiMonoChannels;
    } else if (audioCountSet) {
        mAudioSource = std::make_unique<OrvikStreamTalkbackHardMixerSrc>("faac");
        mAudioLayout = TalkbackMixerWithLine;
        captureChannels = 4;
    } else {
        mAudioSource = std::make_unique<OrvikStreamTalkbackHardMixerSrc>("faac");
        mAudioLayout = TalkbackMixerOnly;
    }
    const StatusT status = mAudioSource->build(bin, testSource, captureChannels);
    mAudioSource->setObserver(this);
    // Applies the last mute state received, since a mute message may have arrived before this
    // source existed.
    if (mTalkbackTx)
        (void)mAudioSource->mute(0, mTalkbackMute);
    // The layout is announced even when build failed; the caller learns of the failure from the
    // returned status.
    announceAudioLayout(mAudioLayout);
    return status;
}

StatusT ZarpSinkElement::onTalkbackMute(msg_streaming_talk_back_mute_control& message)
{
    // Any non-zero value mutes. The state is kept even without a source or talkback, and
    // createAudioSource applies it later.
    mTalkbackMute = message.mute != 0;
    if (mTalkbackTx && mAudioSource)
        (void)mAudioSource->mute(0, mTalkbackMute);
    return STATUS_OK;
}
