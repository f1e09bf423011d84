/*
 * Builds and configures a send pipeline in two passes. buildPipeline() puts the chosen input, the
 * caps filter and the output into the bin, but links only as far as the encoder's input queue.
 * configureElements() then sets up source, encoder and sink in that order, and joins the encoder
 * to the sink once none of them has failed. Audio comes last, along with a pad probe that carries
 * the end of the video over to it. Two kinds of sink failure and one audio device error set
 * mAllowReconfiguration, which callers read through allowReconfiguration().
 */
#include "stream_orvik_pipeline.h"

#include <cstring>

#include "gst_pipeline/capture_time_probe.h"
#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

StreamOrvikPipeline::StreamOrvikPipeline(MessageRouter& router, const PipelineOptions& options, bool local,
                                         Dispatcher* dispatcher)
    : ZarpPipelineBase(router),
      mSource(router, *this, "source"),
      mEncoder(""),
      mTalkback(optionFlag(options, kOptTalkbackTx)),
      mSink(router, dispatcher, mTalkback, "zarpSink", 0),
      mLocal(local)
{
    mSourceCaps.make("capsfilter", "sourceCaps");
    mPattern = optionNumber(options, kOptPattern, 0);
    mTestAudio = optionFlag(options, kOptAudioFakesrc);
    mAudio = !optionFlag(options, kOptNoAudio);
    mEncoder.mUseParser = true;
    mEncoder.mShowFps = optionFlag(options, kOptFps);
    // mSource exists in either case; when the test source is made, buildPipeline() adds that to
    // the bin and leaves mSource out.
    if (optionFlag(options, kOptFakesrc)) {
        mFakeSource = std::make_unique<Element>();
        mFakeSource->make("videotestsrc", "fakeSource");
    }
    if (optionFlag(options, kOptFakesink)) {
        mFakeSink = std::make_unique<Element>();
        mFakeSink->make("fakevideosink", "fakevideosink");
    }
    {
        std::lock_guard<std::mutex> lock(mSink.mutex());
        mSink.setVideoFormatFailureFn([] {});
    }
    {
        std::lock_guard<std::mutex> lock(mSink.mutex());
        mSink.setStreamingStatusFn([this](ZarpRunningStatus status, int quality, unsigned int receivers) {
            sendStreamingStatusUpdate(toStreamingStatus(status), quality, receivers);
        });
    }
    // A starting report of zeros, sent directly rather than waiting for the sink's first status
    // callback.
    sendStreamingStatusUpdate(0, 0, 0);
}

StreamOrvikPipeline::~StreamOrvikPipeline()
{
    // No streaming thread may reach the elements' members once they go.
    gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    // The status callback captures this object, so it is dropped before the members go, under the
    // same mutex it was set with.
    std::lock_guard<std::mutex> lock(mSink.mutex());
    mSink.setVideoFormatFailureFn(nullptr);
    mSink.setStreamingStatusFn(nullptr);
}

StatusT StreamOrvikPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = mLocal ? PipelineConfig::Type::StreamTxZARPLocal : PipelineConfig::Type::StreamTxZARP;
    return STATUS_OK;
}

StatusT StreamOrvikPipeline::buildPipeline()
{
    (void)mEncoder.addToBin(mPipeline.get());
    GstElement* input = mFakeSource ? mFakeSource->element() : mSource.element();
    GstElement* output = mFakeSink ? mFakeSink->element() : mSink.element();
    gst_bin_add_many(GST_BIN(mPipeline.get()), input, mSourceCaps.element(), output, nullptr);
    // The chain stops at the encoder's input queue here: the link from its output queue to the
    // sink waits for configureElements(), after both are configured.
    if (!gst_element_link_many(input, mSourceCaps.element(), mEncoder.inQueue().element(), nullptr))
        return STATUS_FAILED;
    return STATUS_OK;
}

StatusT StreamOrvikPipeline::configureElements(PipelineConfig& config)
{
    if (mFakeSource) {
        addCaptureTimeProbe(mFakeSource->element(), "src");
        g_object_set(mFakeSource->element(), "pattern", mPattern, "is-live", TRUE, nullptr);
        // A limit of 0 leaves num-buffers at its default of -1, which is endless. With 300 the
        // source sends its end of stream after 300 frames, and the probe set below passes that on
        // to the audio.
        if (config.mMaxFrames)
            g_object_set(mFakeSource->element(), "num-buffers", static_cast<int>(config.mMaxFrames), nullptr);
        GstCaps* caps = makeRawSourceCaps(config);
        if (caps) {
            // The filter takes its own reference to the caps, so ours is released right after.
            // Null caps leave the filter as it was.
            g_object_set(mSourceCaps.element(), "caps", caps, nullptr);
            gst_caps_unref(caps);
        }
    } else {
        StatusT status = mSource.configure(config);
        if (status != STATUS_OK)
            return status;
        status = mSource.setCaps(config, mSourceCaps);
        if (status != STATUS_OK)
            return status;
    }
    StatusT status = mEncoder.configure(config);
    if (status != STATUS_OK)
        return status;
    if (!mFakeSink) {
        status = mSink.configure(config);
        // The status still goes back to the caller, so this pass ends before the encoder is linked
        // to the sink and before any audio is set up. The flag is what sets this failure and the
        // next apart from the other errors, which return without touching it.
        if (status == STATUS_INVALID_PARAMETER) {
            LOG_WARNING << "Ignoring failure to configure ZARP - we need the pipeline to chill and wait for reconfig "
                           "messages";
            mAllowReconfiguration = true;
            return status;
        }
        if (status == STATUS_INVALID_OPERATION) {
            LOG_WARNING << "Unable to configure ZARP - probably not connected - allow reconfiguration if we are not "
                           "doing cloud stuff";
            mAllowReconfiguration = true;
            return status;
        }
        if (status != STATUS_OK)
            return status;
    }
    (void)gst_element_link(mEncoder.outQueue().element(), mFakeSink ? mFakeSink->element() : mSink.element());
    // The video test source brings test audio with it, whatever the audio option says; with real
    // video the option decides.
    const bool testAudio = mFakeSource ? true : mTestAudio;
    // A configuration without an audio count is treated like a count of 0: no capture channels.
    const bool captureChannels = config.mAudioCount.value_or(0) != 0;
    setUpAudioPipeline(mAudio, testAudio, captureChannels);
    // The audio capture never ends by itself: once the video has ended (its
    // frame limit, or the co-processor's end of stream) the audio is ended
    // too, so that the whole pipeline reaches its end of stream.
    if (GstPad* pad = gst_element_get_static_pad(mFakeSink ? mFakeSink->element() : mSink.element(), "sink")) {
        // The probe holds a bare pointer to this object. That holds up because the destructor
        // brings the pipeline to NULL, which stops the streaming threads, before the members are
        // destroyed.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, endAudioWithVideo, this, nullptr);
        gst_object_unref(pad);
    }
    return STATUS_OK;
}

GstPadProbeReturn StreamOrvikPipeline::endAudioWithVideo(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    auto* self = static_cast<StreamOrvikPipeline*>(data);
    // Other downstream events, such as caps or segment, pass by untouched, and so does an end of
    // stream while the sink has no audio source.
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_EOS && self->mSink.audioSource()) {
        if (GstElement* capture = self->mSink.audioSource()->captureSource())
            gst_element_send_event(capture, gst_event_new_eos());
    }
    // The event goes on to the video sink too: the pipeline reports its end of stream only when
    // all its sinks have had theirs.
    return GST_PAD_PROBE_OK;
}

void StreamOrvikPipeline::setUpAudioPipeline(bool audio, bool testAudio, bool captureChannels)
{
    // Without audio the sink is told so explicitly, and no audio source is created in the
    // pipeline.
    if (!audio) {
        mSink.announceAudioLayout(NoAudio);
        return;
    }
    // Audio/video synchronisation against the capture clock is not part of
    // this build: the sink sends both as they come.
    mSink.setAvSyncEnabled(false);
    (void)mSink.createAudioSource(mPipeline.get(), testAudio, captureChannels);
}

void StreamOrvikPipeline::onConfigurationConfirmed()
{
    LOG_INFO << "Notify streaming pipeline configured\n";
    StreamVideoFormat format;
    // Fetches the sink's last failure together with its format. A nonzero type while reporting is
    // still off is handed over now, on confirmation; with reporting already on, it is not repeated
    // here.
    const unsigned int failType = mSink.lastFailType(&format);
    if (failType != 0 && !mSink.reportVideoFormat())
        mSink.onVideoFormatConfigured(failType, format);
    // Switched on last, because the test above needs the setting from before this confirmation.
    mSink.setReportVideoFormat(true);
}

void StreamOrvikPipeline::onError(GError*, const char* debug)
{
    // Both words must appear in the debug text, so other ALSA errors do not open the way to
    // reconfiguration. GStreamer may give no debug text at all, hence the null check.
    if (debug && std::strstr(debug, "alsa") && std::strstr(debug, "set_hwparams")) {
        LOG_INFO << "pipeline open audio device error, need new config.\n";
        mAllowReconfiguration = true;
    }
}

void StreamOrvikPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mEncoder.fpsDisplay()) << "\n  " << mSource.stats();
}
