#include "streaming_tx_ndi_pipeline.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

#include "gst_pipeline/audio_obj.h"
#include "gst_pipeline/capture_time_probe.h"
#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/frame_metadata.h"
#include "options.h"
#include "pipeline_parts.h"
#include "streaming_input.h"
#include "streaming_status_report.h"
#include "util/log.h"

namespace {

constexpr int kPreviewWidth = 640;
constexpr int kPreviewHeight = 360;
constexpr int kMaxAacChannels = 6;
constexpr int kAacBitrate = 128000;
constexpr uint64_t kVcuWaitSeconds = 3600;

void setCaps(Element& filter, GstCaps* caps)
{
    g_object_set(filter.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
}

// Frame-rate codes above 50 frames per second.
bool aboveFifty(FrameRate rate)
{
    switch (static_cast<uint32_t>(rate)) {
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 13:
    case 14:
    case 15:
        return true;
    default:
        return false;
    }
}

} // namespace

CapsFrameRate StreamTxNdiPipeline::previewRate(CapsFrameRate rate)
{
    if (rate.denominator > 0 && rate.numerator > 30 * rate.denominator + rate.denominator / 10)
        return {rate.numerator / 2, rate.denominator};
    return rate;
}

StreamTxNdiPipeline::StreamTxNdiPipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mInput(router, *this),
      mEncoder(""),
      mVideoSink("NdiVideoSink", false, 0, true, false),
      mAudioSink("NdiAudioSink", false, 0, true, false)
{
    mSourceTee.make("tee", "sourceTee");
    mAudioConvert.make("audioconvert", "audio_convert");
    mAacEncoder.make("faac", "faac");
    mAudioQueue.make("queue", "audioQueue");

    mAudioOn = !optionFlag(options, kOptNoAudio);
    mAudioCodec = optionNumber(options, kOptAudioCodec, 0);
    mTestAudio = optionFlag(options, kOptAudioFakesrc);
    mPreviewOn = !optionFlag(options, kOptNoNdiPreview);
    mSyncOn = !optionFlag(options, kOptNoAvsync);
    mPreviewFile = optionText(options, kOptOutfile, "");
    mDiscoveryServers = optionText(options, kOptIpServer, "");
    const bool testSink = optionFlag(options, kOptFakesink);

    if (optionFlag(options, kOptFakesrc)) {
        mInput.makeTestSource("videofakeSource");
    } else if (optionFlag(options, kOptNoInput)) {
        mNoInput = true;
        mInput.makeNoInputPicture(options, false);
    }
    if (testSink) {
        // Encoded video, which a fakevideosink would refuse: plain fakesinks
        // under the test sinks' names.
        mFakeVideoSink = makeElement("fakesink", "fakevideosink");
        if (mAudioOn)
            mFakeAudioSink = makeElement("fakesink", "fakeaudiosink");
    }
    if (mAudioOn)
        mAudioSource = mTestAudio ? makeElement("audiotestsrc", "audiofakeSource")
                                  : makeElement("alsasrc", "audioSource");
    if (mPreviewOn) {
        mPreviewInQ = makeElement("queue", "previewInQ");
        mPreviewRateConvert = makeElement("videorate", "previewRateConvert");
        mPreviewRateConvertCaps = makeElement("capsfilter", "previewRateConvertCaps");
        mPreviewDownscale = makeElement("videoscale", "previewDownscale");
        mPreviewDownscaleCaps = makeElement("capsfilter", "previewDownscaleCaps");
        mPreviewEncoder = std::make_unique<H26xEncoder>("previewEnc");
        if (!mPreviewFile.empty()) {
            mPreviewFileParse = makeElement("h264parse", "previewFileParse");
            mPreviewFileMux = makeElement("qtmux", "previewFileMux");
            mPreviewFileSink = makeElement("filesink", "previewFileSink");
        } else if (testSink) {
            mPreviewFakeSink = makeElement("fakesink", "previewFakeSink");
        } else {
            mPreviewSink = std::make_unique<NdiSinkElement>("NdiPreviewSink", false, 0, false, true);
        }
        mPreviewEncoder->mUseParser = true;
    }
    mEncoder.mUseParser = true;
    mEncoder.mShowFps = optionFlag(options, kOptFps);

    std::vector<NdiSinkElement*> sinks = {&mAudioSink, &mVideoSink};
    if (mPreviewSink)
        sinks.push_back(mPreviewSink.get());
    for (NdiSinkElement* sink : sinks) {
        sink->setModelName(getOptionValue<std::string>(options, kOptModel));
        sink->setUserName(getOptionValue<std::string>(options, kOptUserName));
        sink->setSystemVersion(getOptionValue<std::string>(options, kOptSystemVersion));
        sink->setDeviceId(getOptionValue<std::string>(options, kOptDeviceId));
        sink->setDeviceZid(getOptionValue<std::string>(options, kOptDeviceZid));
    }
    if (optionNumber(options, kOptInputFrameRateNumerator, 0) != 0
        && optionNumber(options, kOptInputFrameRateDenominator, 0) != 0) {
        mInputRateQueue = makeElement("queue", "InputVidRateQueue");
        mInputRateConverter = makeElement("videorate", "InputFrameConverter");
        mInputRateCaps = makeElement("capsfilter", "inputVideorateCaps");
        mInputRateQueue2 = makeElement("queue", "InputVidRateQueue2");
    }
}

StreamTxNdiPipeline::~StreamTxNdiPipeline()
{
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    onRunEnd();
    for (Element* element : {static_cast<Element*>(&mAudioConvert), &mAacEncoder, &mAudioQueue,
                             static_cast<Element*>(&mAudioSink), mAudioSource.get(), mFakeAudioSink.get()})
        if (element)
            releaseUnparented(element->element());
}

StatusT StreamTxNdiPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::StreamTxNDI;
    return STATUS_OK;
}

StatusT StreamTxNdiPipeline::buildPipeline()
{
    GstBin* bin = GST_BIN(mPipeline.get());
    (void)mEncoder.addToBin(mPipeline.get());
    GstElement* output = mFakeVideoSink ? mFakeVideoSink->element() : mVideoSink.element();
    if (mInput.addTo(mPipeline.get()) != STATUS_OK)
        return STATUS_FAILED;
    if (mInputRateQueue) {
        gst_bin_add_many(bin, mInputRateQueue->element(), mInputRateConverter->element(), mInputRateCaps->element(),
                         mInputRateQueue2->element(), mSourceTee.element(), output, nullptr);
        if (!gst_element_link_many(mInput.caps(), mInputRateQueue->element(), mInputRateConverter->element(),
                                   mInputRateCaps->element(), mInputRateQueue2->element(), mSourceTee.element(),
                                   nullptr))
            return STATUS_FAILED;
    } else {
        gst_bin_add_many(bin, mSourceTee.element(), output, nullptr);
        if (!gst_element_link(mInput.caps(), mSourceTee.element()))
            return STATUS_FAILED;
    }
    if (linkTeeBranch(mSourceTee, mEncoder.inQueue(), "Failed to link tee->queue1") != STATUS_OK)
        return STATUS_FAILED;
    if (!gst_element_link_pads(mEncoder.outQueue().element(), "src", output, "sink")) {
        LOG_ERROR << "Failed to link encoder -> Sink";
        return STATUS_INVALID_OPERATION;
    }
    if (!mPreviewOn)
        return STATUS_OK;

    GstElement* previewOut = mPreviewFileParse ? mPreviewFileParse->element()
        : mPreviewFakeSink                     ? mPreviewFakeSink->element()
        : mPreviewSink                         ? mPreviewSink->element()
                                               : nullptr;
    if (!mPreviewInQ || !mPreviewEncoder || !previewOut) {
        LOG_ERROR << "Failed to create preview stream elements";
        return STATUS_NOT_ENOUGH_SPACE;
    }
    // A synthetic source has a steady rate of its own: no rate conversion.
    const bool rateConversion = !mInput.synthetic();
    gst_bin_add_many(bin, mPreviewInQ->element(), mPreviewDownscale->element(), mPreviewDownscaleCaps->element(),
                     previewOut, nullptr);
    if (rateConversion)
        gst_bin_add_many(bin, mPreviewRateConvert->element(), mPreviewRateConvertCaps->element(), nullptr);
    if (mPreviewFileParse)
        gst_bin_add_many(bin, mPreviewFileMux->element(), mPreviewFileSink->element(), nullptr);
    (void)mPreviewEncoder->addToBin(mPipeline.get());
    if (linkTeeBranch(mSourceTee, *mPreviewInQ, "Failed to link tee->queue2") != STATUS_OK)
        return STATUS_FAILED;
    bool linked = rateConversion
        ? gst_element_link_many(mPreviewInQ->element(), mPreviewRateConvert->element(),
                                mPreviewRateConvertCaps->element(), mPreviewDownscale->element(), nullptr)
        : gst_element_link(mPreviewInQ->element(), mPreviewDownscale->element());
    linked = linked
        && gst_element_link_many(mPreviewDownscale->element(), mPreviewDownscaleCaps->element(),
                                 mPreviewEncoder->inQueue().element(), nullptr);
    linked = linked && gst_element_link(mPreviewEncoder->outQueue().element(), previewOut);
    if (mPreviewFileParse)
        linked = linked
            && gst_element_link_many(mPreviewFileParse->element(), mPreviewFileMux->element(),
                                     mPreviewFileSink->element(), nullptr);
    return linked ? STATUS_OK : STATUS_FAILED;
}

StatusT StreamTxNdiPipeline::configureAudio(PipelineConfig& config)
{
    GstElement* output = mFakeAudioSink ? mFakeAudioSink->element() : mAudioSink.element();
    GstBin* bin = GST_BIN(mPipeline.get());
    gst_bin_add_many(bin, mAudioSource->element(), mAudioConvert.element(), mAudioQueue.element(), output, nullptr);
    int channels = config.mAudioCount ? int(*config.mAudioCount) : 0;
    if (mAudioCodec == uint32_t(AudioCodec::AAC) && channels > kMaxAacChannels) {
        LOG_INFO << "faac only supports up to 6 channels, reduce to 6 channels from " << channels;
        channels = kMaxAacChannels;
    }
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S24LE", "rate", G_TYPE_INT, 48000,
                                        "channels", G_TYPE_INT, channels, nullptr);
    const bool sourceLinked = gst_element_link_filtered(mAudioSource->element(), mAudioConvert.element(), caps);
    gst_caps_unref(caps);
    if (!sourceLinked)
        return STATUS_FAILED;
    if (mAudioCodec == uint32_t(AudioCodec::AAC)) {
        gst_bin_add(bin, mAacEncoder.element());
        if (!gst_element_link_many(mAudioConvert.element(), mAacEncoder.element(), mAudioQueue.element(), output,
                                   nullptr))
            return STATUS_FAILED;
    } else if (mAudioCodec <= uint32_t(AudioCodec::PCM)) {
        if (!gst_element_link_many(mAudioConvert.element(), mAudioQueue.element(), output, nullptr))
            return STATUS_FAILED;
    } else {
        LOG_INFO << "ndi tx pipline haven't implemented audio encoder: " << mAudioCodec;
        return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_OK;
}

void StreamTxNdiPipeline::configurePreview(PipelineConfig& config)
{
    const PackedVideoFormat format = config.mVideoFormat;
    if (!isFixedSizeFormat(format) && format.height() >= 1080 && aboveFifty(config.mFrameRate))
        LOG_ERROR << "ERROR! Preview Stream encoding not supported with 1080p60 on 5EV based products!";
    g_object_set(mInput.element(), "format", GST_FORMAT_TIME, nullptr);
    g_object_set(mPreviewRateConvert->element(), "drop-only", TRUE, nullptr);
    const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
    const CapsFrameRate preview = previewRate(rate);
    if (preview.numerator != rate.numerator)
        LOG_INFO << "Rate conversion from " << double(rate.numerator) / rate.denominator << " --> "
                 << double(preview.numerator) / preview.denominator;
    setCaps(*mPreviewRateConvertCaps,
            gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, preview.numerator, preview.denominator,
                                nullptr));
    g_object_set(mPreviewDownscale->element(), "n-threads", 3u, nullptr);
    gst_util_set_object_arg(G_OBJECT(mPreviewDownscale->element()), "method", "nearest-neighbour");
    setCaps(*mPreviewDownscaleCaps,
            gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, kPreviewWidth, "height", G_TYPE_INT, kPreviewHeight,
                                nullptr));
    if (mPreviewFileSink)
        g_object_set(mPreviewFileSink->element(), "location", mPreviewFile.c_str(), "sync", TRUE, nullptr);
}

StatusT StreamTxNdiPipeline::configureElements(PipelineConfig& config)
{
    if (mInputRateCaps) {
        g_object_set(mInput.element(), "format", GST_FORMAT_TIME, nullptr);
        g_object_set(mInputRateConverter->element(), "drop-only", TRUE, nullptr);
        const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
        setCaps(*mInputRateCaps,
                gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, rate.numerator, rate.denominator,
                                    nullptr));
    }
    const bool audioBranch = mAudioOn && config.mAudioCount && *config.mAudioCount > 0;
    if (audioBranch) {
        const StatusT status = configureAudio(config);
        if (status != STATUS_OK)
            return status;
    }
    (void)mInput.configure(config, mEncoder, 0);
    if (mPreviewEncoder && mInput.synthetic())
        mPreviewEncoder->mPtsInterpolation = true;
    (void)mEncoder.configure(config);
    if (mPreviewEncoder) {
        PipelineConfig preview = makeNdiCodecConfig(config, kPreviewWidth, kPreviewHeight);
        (void)mPreviewEncoder->configure(preview);
    }
    if (mPreviewOn)
        configurePreview(config);

    if (mAudioSource) {
        GstElement* source = mAudioSource->element();
        if (mTestAudio) {
            gst_util_set_object_arg(G_OBJECT(source), "wave", "sine");
            g_object_set(source, "volume", 0.8, "is-live", TRUE, nullptr);
        }
        if (mAudioCodec == uint32_t(AudioCodec::AAC)) {
            g_object_set(mAacEncoder.element(), "bitrate", kAacBitrate, nullptr);
            if (config.mMaxFrames != 0) {
                const CapsFrameRate rate = capsFrameRate(config.mFrameRate);
                GValue samples = G_VALUE_INIT;
                g_value_init(&samples, G_TYPE_INT);
                g_value_set_int(&samples, 1024);
                setPropertyIfPresent(source, "samplesperbuffer", &samples);
                g_value_unset(&samples);
                g_object_set(source, "num-buffers",
                             gint(AudioObj::bufferCountForFrames(config.mMaxFrames, uint32_t(rate.numerator),
                                                                 uint32_t(rate.denominator))),
                             nullptr);
            }
        }
        GstPad* pad = gst_element_get_static_pad(source, "src");
        if (pad) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &StreamTxNdiPipeline::onAudioBuffer, this, nullptr);
            gst_object_unref(pad);
        }
    }

    if (!mFakeVideoSink) {
        std::shared_ptr<NDILib> ndi = mVideoSink.initNdiSender(mDiscoveryServers);
        StatusT status = mVideoSink.configure(config, ndi, NdiSinkElement::kMainVideo);
        if (status != STATUS_OK)
            return status;
        const bool h265 = config.mCodecConfig && config.mCodecConfig->mCodec == CodecConfig::Codec::H265;
        mVideoSink.mEncoder = (h265 ? mEncoder.encoderH265() : mEncoder.encoderH264()).element();
        mVideoSink.setConnectionsChangedCallback(
            [this] { (void)sendNdiReceiverStatus(mRouter, static_cast<unsigned>(mVideoSink.mConnections)); });
        mVideoSink.pollNdiStatus();
        mPolling = true;
        if (mAudioOn) {
            status = mAudioSink.configure(config, ndi, NdiSinkElement::kAudio);
            if (status != STATUS_OK)
                return status;
        }
        if (mPreviewSink) {
            status = mPreviewSink->configure(config, ndi, NdiSinkElement::kPreviewVideo);
            if (status != STATUS_OK)
                return status;
            mPreviewSink->mEncoder = (h265 ? mPreviewEncoder->encoderH265() : mPreviewEncoder->encoderH264()).element();
            mPreviewSink->pollNdiStatus();
        }
    }

    if (mSyncOn && mAudioOn && config.mAudioCount && *config.mAudioCount > 0 && !mInput.synthetic()) {
        mAvSync = std::make_unique<AVSync>(mRouter, mPipeline.get(), &mInput.source());
        mAvSync->mMode = (mFakeAudioSink || mTestAudio) ? AVSync::kTestSource : AVSync::kCapture;
        mAvSync->addProbe(mAudioSource ? mAudioSource->element() : nullptr);
        mAvSync->reset();
    }
    mInput.source().setFrameCounterObserver([this](const uint32_t& counter) { onFrame(counter); });
    return STATUS_OK;
}

// mailbox thread: a receiver's key-frame request restarts the GOP.
void StreamTxNdiPipeline::onFrame(uint32_t frameCounter)
{
    if (mVideoSink.takeKeyframeRequest()) {
        const uint32_t length = mEncoder.getGopLength();
        if (length > 1) {
            (void)mEncoder.setGopLength(length - 1);
            (void)mEncoder.setGopLength(length);
        }
    }
    if (mAvSync)
        (void)mAvSync->countVideoFrame(frameCounter);
}

// audio source's streaming thread: each buffer carries its capture time.
GstPadProbeReturn StreamTxNdiPipeline::onAudioBuffer(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    (void)gst_buffer_add_veltra_frame_meta(buffer, 0, monotonicRawNs());
    return GST_PAD_PROBE_OK;
}

StatusT StreamTxNdiPipeline::stop()
{
    GstElement* input = mInput.element();
    gst_element_send_event(input, gst_event_new_eos());
    GstElement* picture = mInput.noInputPicture();
    if (picture && GST_IS_BIN(picture)) {
        if (GstElement* target = gst_bin_get_by_name(GST_BIN(picture), "eostarget")) {
            gst_element_send_event(target, gst_event_new_eos());
            gst_object_unref(target);
        }
    }
    if (mAudioOn && mAudioSource)
        gst_element_send_event(mAudioSource->element(), gst_event_new_eos());
    return STATUS_OK;
}

void StreamTxNdiPipeline::onError(GError*, const char* debug)
{
    if (!debug)
        return;
    if (strstr(debug, "alsa") && strstr(debug, "set_hwparams")) {
        LOG_INFO << "pipeline open audio device error, need new config.\n";
        mAllowReconfiguration = true;
    }
    if (strstr(debug, "OMX encoder: Component doesn't have enough hardware resources")) {
        LOG_ERROR << "VCU capability error, need new config.\n";
        mAllowReconfiguration = true;
        mReconfigurationWait = kVcuWaitSeconds;
    }
}

void StreamTxNdiPipeline::onRunEnd()
{
    if (mPolling) {
        mVideoSink.stopNdiStatusPolling();
        if (mPreviewSink)
            mPreviewSink->stopNdiStatusPolling();
        mPolling = false;
    }
    mInput.source().setFrameCounterObserver(nullptr);
}

void StreamTxNdiPipeline::printStats()
{
    if (Syslog::verbosity < 6)
        return;
    LOG_INFO << "Pipeline Stats:\n  " << displayStats(mEncoder.fpsDisplay()) << "\n  " << mInput.source().stats();
}
