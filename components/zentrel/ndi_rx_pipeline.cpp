/*
 * Pulls frames from an NDI receiver on a main-loop timeout and hands them to a video branch and,
 * when the source has sound, an audio branch. buildPipeline puts the video branch in the bin;
 * configureElements connects, configures and links, adds the audio branch if needed and starts the
 * timeout. The timeout holds back until the first need-data signal, whose flag and activity time
 * are the state shared with a streaming thread. A failed configuration sets mAllowReconfiguration,
 * and stop removes the timeout before it ends the streams.
 */
#include "ndi_rx_pipeline.h"

#include <gst/audio/audio.h>

#include <thread>

#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

namespace {

// The steady clock keeps a change of the wall time from faking or hiding an idle span. Only
// differences between two readings mean anything.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Members are initialised in the order of their declaration, so mConnection has to stay declared
// before the two sources that are built with it.
NdiRxPipeline::NdiRxPipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSourceName(optionText(options, kOptNdiSrcName, "")),
      mVideoDma(router, "ndiVideoDma", optionFlag(options, kOptDropsink), 0, 7),
      mAudioDma(router, "ndiAudioDma", optionFlag(options, kOptDropsink), 0, 8),
      mAudioSrc(mConnection, router, this, "ndiAudioSrc"),
      mVideoSrc(mConnection, router, this, "ndiVideoSrc")
{
    // Both the fakesink and the DMA sink of each branch exist whatever the options say. Only one
    // of each pair goes into the bin later, and the destructor releases the other.
    mAudioSrcCaps.make("capsfilter", "ndiAudioSrcCaps");
    mAudioResample.make("audioresample", "ndiAudioResample");
    mAudioSrcOutCaps.make("capsfilter", "ndiAudioSrcOutCaps");
    mAudioConverter.make("audioconvert", "ndiAudioConverter");
    mAudioQueue.make("queue", "ndiAudioQueue");
    mAudioFakeSink.make("fakesink", "ndiAudioSink");
    mVideoSrcCaps.make("capsfilter", "ndiVideoSrcCaps");
    mVideoFakeSink.make("fakesink", "ndiVideoSink");
    mAudioOff = optionFlag(options, kOptNoAudio);
    mTestSink = optionFlag(options, kOptFakesink);
    mDecoder.mUseParser = true;
    mDecoder.mShowFps = optionFlag(options, kOptFps);
    // The last '@' counts, so a name may hold others: "CAM@2@low" becomes "CAM@2" with low
    // bandwidth. Any other suffix stays part of the name and the bandwidth stays high.
    const size_t at = mSourceName.rfind('@');
    if (at != std::string::npos) {
        const std::string suffix = mSourceName.substr(at + 1);
        if (suffix == "low" || suffix == "high") {
            mHighBandwidth = suffix == "high";
            mSourceName.resize(at);
        }
    }
}

NdiRxPipeline::~NdiRxPipeline()
{
    // The timeout holds a bare pointer to this object, so it has to go before the members do.
    if (mCaptureSource)
        g_source_remove(mCaptureSource);
    // Going to NULL stops the streaming threads, one of which calls onNeedData with this object.
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    // Elements the bin never took.
    for (Element* element : {static_cast<Element*>(&mAudioSrc), &mAudioSrcCaps, &mAudioResample, &mAudioSrcOutCaps,
                             &mAudioConverter, &mAudioQueue, &mAudioFakeSink, static_cast<Element*>(&mAudioDma),
                             &mVideoFakeSink, static_cast<Element*>(&mVideoDma)})
        releaseUnparented(element->element());
}

StatusT NdiRxPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Decode;
    config.mType = PipelineConfig::Type::StreamRxNDI;
    return STATUS_OK;
}

StatusT NdiRxPipeline::buildPipeline()
{
    // Only the video branch is added here, still without its links. Whether there is sound is
    // known after connecting, so configureAudio adds the audio branch.
    GstElement* output = mTestSink ? mVideoFakeSink.element() : mVideoDma.element();
    gst_bin_add_many(GST_BIN(mPipeline.get()), mVideoSrc.element(), mVideoSrcCaps.element(), output, nullptr);
    (void)mDecoder.addToBin(mPipeline.get());
    return STATUS_OK;
}

StatusT NdiRxPipeline::configureAudio(PipelineConfig& config)
{
    GstElement* output = mTestSink ? mAudioFakeSink.element() : mAudioDma.element();
    gst_bin_add_many(GST_BIN(mPipeline.get()), mAudioSrc.element(), mAudioSrcCaps.element(), mAudioQueue.element(),
                     mAudioConverter.element(), mAudioResample.element(), mAudioSrcOutCaps.element(), output, nullptr);
    if (!gst_element_link_many(mAudioSrc.element(), mAudioSrcCaps.element(), mAudioQueue.element(),
                               mAudioConverter.element(), mAudioResample.element(), mAudioSrcOutCaps.element(), output,
                               nullptr))
        return STATUS_FAILED;
    StatusT status = mAudioSrc.setup(config);
    if (status != STATUS_OK)
        return status;
    status = mAudioSrc.setCaps(config, mAudioSrcCaps);
    if (status != STATUS_OK)
        return status;
    // Rounds up to an even count: 1 gives 2 & ~1 = 2, 2 gives 3 & ~1 = 2, and 5 gives 6. Zero does
    // not get here, as configureElements turns audio off for it.
    const int channels = int((mConnection.mAudio.no_channels + 1) & ~1);
    // The converter and the resampler in front of this filter bring the source's sound to these
    // caps. Raw audio of more than two channels needs a channel mask, which the fallback mask
    // supplies.
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, channels, "rate", G_TYPE_INT, 48000,
                                        "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
                                        "channel-mask", GST_TYPE_BITMASK, gst_audio_channel_get_fallback_mask(channels),
                                        nullptr);
    g_object_set(mAudioSrcOutCaps.element(), "caps", caps, nullptr);
    // The property keeps its own reference, so the one made here is dropped.
    gst_caps_unref(caps);
    if (!mTestSink)
        (void)mAudioDma.configure(config);
    return STATUS_OK;
}

StatusT NdiRxPipeline::configureElements(PipelineConfig& config)
{
    // Connecting comes first because the audio check below reads mConnection.mAudio. Both failures
    // give STATUS_NOT_FOUND; without a receiver the video format is reported as well.
    const StatusT connected = mConnection.connect(mSourceName, mHighBandwidth);
    if (!mConnection.hasReceiver()) {
        mVideoSrc.reportVideoFormat();
        LOG_ERROR << "No NDI connection, waiting for reconfig";
        mAllowReconfiguration = true;
        return STATUS_NOT_FOUND;
    }
    if (connected != STATUS_OK) {
        LOG_ERROR << "Failed to connect/query source";
        mAllowReconfiguration = true;
        return STATUS_NOT_FOUND;
    }
    // From here mAudioOff keeps the audio out of the bin, out of capture's counts and out of
    // stop's end-of-stream. Nothing turns it back on later.
    if ((mConnection.mAudio.no_channels == 0 || mConnection.mAudio.sample_rate == 0) && !mAudioOff) {
        LOG_INFO << "Stream has no audio, disabling";
        mAudioOff = true;
    }

    StatusT video = mVideoSrc.setup(config);
    if (video == STATUS_OK)
        video = mVideoSrc.setCaps(config, mVideoSrcCaps);
    if (video == STATUS_OK) {
        if (!mTestSink)
            (void)mVideoDma.configure(config);
        (void)mDecoder.configure(config);
        // The decoder is linked at its two ends only: the caps filter into inQueue, and outQueue
        // into the sink chosen in buildPipeline.
        GstElement* output = mTestSink ? mVideoFakeSink.element() : mVideoDma.element();
        if (!gst_element_link_many(mVideoSrc.element(), mVideoSrcCaps.element(), mDecoder.inQueue().element(), nullptr)
            || !gst_element_link(mDecoder.outQueue().element(), output))
            video = STATUS_FAILED;
    }
    // Runs even when the video failed, so that the error line can show both results. The video's
    // status is then the one returned.
    const StatusT audio = mAudioOff ? STATUS_OK : configureAudio(config);
    if (video == STATUS_OK && audio == STATUS_OK) {
        gst_debug_bin_to_dot_file(GST_BIN(mPipeline.get()), GST_DEBUG_GRAPH_SHOW_ALL, "ndi_pipe");
        g_signal_connect(mVideoSrc.element(), "need-data", G_CALLBACK(onNeedData), this);
        // Starts the idle count now. Left at 0, the stamp would look like a long silence and the
        // first poll could ask for a key frame at once.
        markVideoActivity();
        // A short timeout rather than an idle handler: an idle source runs
        // without pause and would keep a core busy polling an empty queue.
        if (!mCaptureSource)
            mCaptureSource = g_timeout_add(kPollMs, &NdiRxPipeline::onCapture, this);
        return STATUS_OK;
    }
    LOG_ERROR << "Failed to configure NDI video=" << video << " audio=" << audio;
    mAllowReconfiguration = true;
    return video != STATUS_OK ? video : audio;
}

void NdiRxPipeline::markVideoActivity()
{
    mLastVideoActivity = steadyMs();
}

// video appsrc's streaming thread
void NdiRxPipeline::onNeedData(GstElement*, guint, gpointer self)
{
    auto* pipeline = static_cast<NdiRxPipeline*>(self);
    // Stamped before the flag is raised, so a capture that sees the flag also sees a fresh time.
    pipeline->markVideoActivity();
    // Never cleared: the gate in capture opens once, and later requests only refresh the activity
    // time.
    pipeline->mVideoWanted = true;
}

gboolean NdiRxPipeline::onCapture(gpointer self)
{
    static_cast<NdiRxPipeline*>(self)->capture();
    // When capture has called stop, this source is already removed, and asking to continue does
    // not bring it back.
    return G_SOURCE_CONTINUE;
}

// main loop
void NdiRxPipeline::capture()
{
    // Frames captured before the video source asks for data would be
    // dropped, and the decoder would then wait for the next key frame.
    if (!mConnection.mReceiver || !mVideoWanted.load())
        return;
    // Frames can wait in the receiver and in the connection's own queues, so both are counted: 2
    // there and 1 here make three captures. The counts are a snapshot; a frame that comes during
    // the loop waits for the next poll.
    NDIlib_recv_queue_t queue{};
    NDIlib_recv_get_queue(mConnection.mReceiver, &queue);
    int videoWaiting = queue.video_frames + int(mConnection.mVideoQueue.size());
    int audioWaiting = mAudioOff ? 0 : queue.audio_frames + int(mConnection.mAudioQueue.size());
    if (videoWaiting == 0 && audioWaiting == 0) {
        const int64_t idle = steadyMs() - mLastVideoActivity.load();
        if (idle >= kKeyframeRequestMs) {
            LOG_INFO_LIMITED << "Requesting new keyframe, dt=" << idle;
            mConnection.requestKeyframe();
            // Restarts the count, so that requests go out at most once in 501 ms and not at each 2
            // ms poll.
            markVideoActivity();
        }
        return;
    }
    // Takes one frame of each stream in turn, so that a backlog of one does not hold up the other:
    // 3 video and 1 audio go video, audio, video, video.
    while (videoWaiting > 0 || audioWaiting > 0) {
        if (videoWaiting > 0) {
            const StatusT status = mVideoSrc.captureFrame();
            // STATUS_NOTHING_TO_DO is no failure. The count still goes down, so the loop ends even
            // when a capture yields nothing.
            if (status != STATUS_OK && status != STATUS_NOTHING_TO_DO) {
                LOG_ERROR << "Failed to process video, stopping\n";
                (void)stop();
                return;
            }
            markVideoActivity();
            --videoWaiting;
        }
        if (audioWaiting > 0) {
            const StatusT status = mAudioSrc.captureFrame();
            if (status != STATUS_OK && status != STATUS_NOTHING_TO_DO) {
                LOG_ERROR << "Failed to process audio, stopping\n";
                (void)stop();
                return;
            }
            --audioWaiting;
        }
    }
}

StatusT NdiRxPipeline::stop()
{
    // Capture ends first, so that no frame follows the end-of-stream. The id is cleared because
    // the destructor would otherwise remove a source that is gone.
    if (mCaptureSource) {
        g_source_remove(mCaptureSource);
        mCaptureSource = 0;
    }
    g_signal_emit_by_name(mVideoSrc.element(), "end-of-stream", nullptr);
    if (!mAudioOff)
        g_signal_emit_by_name(mAudioSrc.element(), "end-of-stream", nullptr);
    // A fixed wait for the branches to drain, which blocks the calling thread; when capture calls
    // stop, that is the main loop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return quit();
}

void NdiRxPipeline::onError(GError*, const char* debug)
{
    // Failed caps negotiation is taken as a change of the stream's format, which a new
    // configuration can meet. Other errors leave the flag as it was.
    if (debug && strstr(debug, "not-negotiated")) {
        LOG_INFO << "RX data stream error, may need new config.";
        mAllowReconfiguration = true;
    }
}

void NdiRxPipeline::printStats()
{
    if (Syslog::verbosity < 6)
        return;
    LOG_INFO << "Pipeline Stats:\n  Audio: " << mAudioSrc.mStats << "\n  Video: " << mVideoSrc.mStats;
}
