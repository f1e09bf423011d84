/*
 * Takes compressed video and AAC audio from the app sources of a ZarpSrc, decodes them and hands
 * the result to two co-processor sinks or to fake ones; with an output file the video is muxed
 * undecoded instead. buildPipeline() links just the video path. The audio branches follow in
 * configureElements(), since the channel count is read from the source after it has been
 * configured. mState keeps that order: 0 is new, 1 built, 2 configured, 4 stopping. Streaming
 * status comes back through a callback that the constructor installs and the destructor removes.
 */
#include "zarp_rx_pipeline.h"

#include <gst/audio/audio-channels.h>

#include <cstring>

#include "options.h"
#include "pipeline_parts.h"
#include "util/log.h"

namespace {

constexpr uint16_t kVideoOutput = 7;
constexpr uint16_t kAudioOutput = 8;
constexpr int kAudioRate = 48000;

// Uses up the caller's reference: the filter holds its own after the set, so each call needs caps
// of its own.
void setCaps(Element& filter, GstCaps* caps)
{
    g_object_set(filter.element(), "caps", caps, nullptr);
    gst_caps_unref(caps);
}

} // namespace

// The channel number goes into every element name, because a bin refuses two elements of the same
// name. Channel 1, for example, gets "aacIn1queue" and "aacIn1aacparse".
ZarpRxPipeline::AudioChannel::AudioChannel(uint64_t channel, bool withFakeSink)
    : index(channel),
      prefix("aacIn" + std::to_string(channel))
{
    queue.make("queue", (prefix + "queue").c_str());
    parse.make("aacparse", (prefix + "aacparse").c_str());
    decoder.make("avdec_aac", (prefix + "avdec_aac").c_str());
    convert.make("audioconvert", (prefix + "convert").c_str());
    outCaps.make("capsfilter", (prefix + "outCaps").c_str());
    if (withFakeSink) {
        fakeSink = std::make_unique<Element>();
        fakeSink->make("fakesink", ("audInFakeSink" + std::to_string(channel)).c_str());
    }
}

ZarpRxPipeline::ZarpRxPipeline(MessageRouter& router, const PipelineOptions& options, Dispatcher*)
    : ZarpPipelineBase(router),
      mSource(*this, router, nullptr, "zarpSource"),
      mVideoSink(router, "zarpVideoDmaSink", optionFlag(options, kOptDropsink), 0, kVideoOutput),
      mAudioSink(router, "zarpAudioDmaSink", optionFlag(options, kOptDropsink), 0, kAudioOutput)
{
    mVideoInCaps.make("capsfilter", "zarpVideoInCaps");
    mVideoOutCaps.make("capsfilter", "zarpVideoOutCaps");
    mAudioInterleave.make("audiointerleave", "audioInterleave");
    mAudioInterleavedCaps.make("capsfilter", "audioInterleavedCaps");
    mAudioConv.make("audioconvert", "audioConv");
    mAudioConvCaps.make("capsfilter", "audioConvCaps");
    // An empty mOutFile means that nothing is recorded; the choices below and in
    // setUpAudioChannels() rest on it.
    if (optionFlag(options, kOptOutfile))
        mOutFile = optionText(options, kOptOutfile, "");
    mNoAudio = optionFlag(options, kOptNoAudio);
    mTestSink = optionFlag(options, kOptFakesink);
    mDecoder.mUseParser = true;
    mDecoder.mShowFps = optionFlag(options, kOptFps);
    mDecoder.mExtraIpBuffers = optionNumber(options, kOptDecoderExtraInputBuffers, 6);
    mDecoder.mEntropyBuffers = optionNumber(options, kOptDecoderInternalBuffers, 10);
    // The output file wins over the fake sinks: with both options given, only the saving elements
    // are made, and mVideoDisplay and mAudioDisplay stay null.
    if (!mOutFile.empty()) {
        mSaveParse = std::make_unique<Element>();
        mSaveParse->make("h264parse", "saveFileParse");
        mSaveMux = std::make_unique<Element>();
        mSaveMux->make("qtmux", "saveFileMux");
        mSaveSink = std::make_unique<Element>();
        mSaveSink->make("filesink", "saveFileSink");
    } else if (mTestSink) {
        mVideoDisplay = std::make_unique<Element>();
        mVideoDisplay->make("fakevideosink", "zarpVideoDisplay");
        mAudioDisplay = std::make_unique<Element>();
        mAudioDisplay->make("fakesink", "zarpAudioSink");
    }
    mAudioSink.handler().setFrameIdStep(10);
    {
        std::lock_guard<std::mutex> lock(mSource.mutex());
        // The callback keeps a pointer to this object, which is why the destructor has to take it
        // out again. It is set under the source's mutex in both places.
        mSource.setStreamingStatusFn([this](ZarpRunningStatus status, int quality, unsigned int receivers) {
            sendStreamingStatusUpdate(toStreamingStatus(status), quality, receivers);
        });
    }
    // Reports zeros first, before the source has any status to pass on.
    sendStreamingStatusUpdate(0, 0, 0);
}

ZarpRxPipeline::~ZarpRxPipeline()
{
    // No streaming thread may reach the elements' members once they go.
    gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    // mSource is a member and outlives this body, so its callback must be cleared while the object
    // it points to is still whole.
    std::lock_guard<std::mutex> lock(mSource.mutex());
    mSource.setStreamingStatusFn(nullptr);
}

StatusT ZarpRxPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Decode;
    config.mType = PipelineConfig::Type::StreamRxZARP;
    return STATUS_OK;
}

StatusT ZarpRxPipeline::buildPipeline()
{
    GstElement* bin = mPipeline.get();
    GstElement* source = mSource.videoAppSrc();
    // A null mVideoDisplay selects the DMA sink; configureElements() uses the same test to decide
    // whether that sink needs configuring.
    GstElement* output = mVideoDisplay ? mVideoDisplay->element() : mVideoSink.element();
    gst_bin_add_many(GST_BIN(bin), source, mVideoInCaps.element(), mVideoOutCaps.element(), output, nullptr);
    if (mSaveSink) {
        gst_bin_add_many(GST_BIN(bin), mSaveParse->element(), mSaveMux->element(), mSaveSink->element(), nullptr);
        // The source feeds the H.264 parser directly, so the file gets the stream as received,
        // without a decode and a new encode.
        if (!gst_element_link_many(source, mSaveParse->element(), mSaveMux->element(), mSaveSink->element(), nullptr))
            return STATUS_FAILED;
    } else {
        (void)mDecoder.addToBin(bin);
        // Linking needs both ends in the same bin, so the decoder's elements were added first. The
        // decoder is entered and left through its two queues.
        if (!gst_element_link_many(source, mVideoInCaps.element(), mDecoder.inQueue().element(), nullptr)
            || !gst_element_link_many(mDecoder.outQueue().element(), mVideoOutCaps.element(), output, nullptr))
            return STATUS_FAILED;
    }
    // From here on configureElements() accepts a configuration; before, it returns
    // STATUS_INVALID_OPERATION.
    mState = 1;
    return STATUS_OK;
}

StatusT ZarpRxPipeline::configureElements(PipelineConfig& config)
{
    if (mState == 0)
        return STATUS_INVALID_OPERATION;
    // A later configuration only restarts the source. The steps below run once after success, so
    // audio channels are not appended and signals not connected a second time.
    if (mState >= 2) {
        LOG_INFO << "Reconfiguring ZARP RX";
        return mSource.start(config);
    }
    // This has to come first: the video caps and the audio channel count below are taken from the
    // configured source.
    const StatusT configured = mSource.configure(config);
    if (configured != STATUS_OK) {
        LOG_ERROR << "Failed to configure ZARP RX source " << configured;
        // Lets allowReconfiguration() answer true after a failure. Nothing in this class sets the
        // flag back.
        mAllowReconfiguration = true;
        return configured;
    }
    // Each video step runs only if the one before it succeeded. Audio is set up regardless, so
    // that the log can show both results; the video error is the one returned when both fail.
    StatusT video = mSource.setVideoCaps(config, mVideoInCaps);
    if (video == STATUS_OK)
        video = mDecoder.configure(config);
    if (video == STATUS_OK && !mVideoDisplay)
        video = mVideoSink.configure(config);
    const StatusT audio = mNoAudio ? STATUS_OK : setUpAudioChannels(config);
    if (video != STATUS_OK || audio != STATUS_OK) {
        LOG_ERROR << "Failed to configure ZARP RX video=" << video << " audio=" << audio;
        mAllowReconfiguration = true;
        return video != STATUS_OK ? video : audio;
    }
    if (mSaveSink)
        g_object_set(mSaveSink->element(), "location", mOutFile.c_str(), "sync", TRUE, nullptr);
    // Connected only after everything else succeeded. The handlers get this object as a bare
    // pointer, so the pipeline must be stopped before the object goes, as the destructor does.
    g_signal_connect(mSource.videoAppSrc(), "need-data", G_CALLBACK(onNeedData), this);
    g_signal_connect(mSource.videoAppSrc(), "enough-data", G_CALLBACK(onEnoughData), this);
    mState = 2;
    return STATUS_OK;
}

StatusT ZarpRxPipeline::setUpAudioChannels(PipelineConfig& config)
{
    const unsigned int channels = mSource.audioChannelCount();
    // Without audio channels none of the audio elements enters the bin.
    if (channels == 0)
        return STATUS_OK;
    // Creates the sources that audioAppSrc() hands out in the loops below.
    mSource.createAudioAppSrc(channels);
    // The condition is the one under which the constructor made mAudioDisplay, so the channels and
    // the common output agree on being fake.
    for (unsigned int i = 0; i < channels; ++i)
        mAudioChannels.push_back(std::make_unique<AudioChannel>(i, mTestSink && mOutFile.empty()));
    GstElement* bin = mPipeline.get();
    GstElement* output = mAudioDisplay ? mAudioDisplay->element() : mAudioSink.element();
    gst_bin_add_many(GST_BIN(bin), mAudioInterleave.element(), mAudioInterleavedCaps.element(), mAudioConv.element(),
                     mAudioConvCaps.element(), output, nullptr);
    for (auto& channel : mAudioChannels) {
        // One bit per channel, so that each mono stream names a position of its own: channel 0
        // gets 0x1, channel 1 gets 0x2, channel 5 gets 0x20.
        const guint64 mask = guint64(1) << channel->index;
        // The queue is bounded by 64 buffers alone, as 0 switches the byte and time limits off.
        // The time needs the 64-bit cast because the property is read as 64 bits from the variable
        // arguments.
        g_object_set(channel->queue.element(), "max-size-buffers", 64, "max-size-bytes", 0, "max-size-time", guint64(0),
                     nullptr);
        if (GstElement* source = mSource.audioAppSrc(channel->index))
            g_object_set(source, "caps",
                         gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                             "adts", "channels", G_TYPE_INT, 1, "channel-mask", GST_TYPE_BITMASK, mask,
                                             "rate", G_TYPE_INT, kAudioRate, nullptr),
                         nullptr);
        // Fixes the converter's output to 16-bit mono at 48 kHz, so the channels reach the
        // interleaver in one common format.
        setCaps(channel->outCaps,
                gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, 1, "channel-mask", GST_TYPE_BITMASK, mask,
                                    "rate", G_TYPE_INT, kAudioRate, "format", G_TYPE_STRING, "S16LE", "layout",
                                    G_TYPE_STRING, "interleaved", nullptr));
    }
    // Two positions, front left and front right, whatever the count.
    GValue positions = G_VALUE_INIT;
    g_value_init(&positions, GST_TYPE_ARRAY);
    for (GstAudioChannelPosition position :
         {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT}) {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, GST_TYPE_AUDIO_CHANNEL_POSITION);
        g_value_set_enum(&value, position);
        gst_value_array_append_value(&positions, &value);
        // The append made a copy, so the local value is released in each round.
        g_value_unset(&value);
    }
    // Makes the interleaver use the positions set next instead of those its inputs carry.
    g_object_set(mAudioInterleave.element(), "channel-positions-from-input", FALSE, nullptr);
    g_object_set_property(G_OBJECT(mAudioInterleave.element()), "channel-positions", &positions);
    g_value_unset(&positions);
    // The caps are built anew in each round, since setCaps() gives its reference away.
    for (Element* filter : {&mAudioInterleavedCaps, &mAudioConvCaps})
        setCaps(*filter,
                gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, int(channels), "rate", G_TYPE_INT,
                                    kAudioRate, "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                    "interleaved", nullptr));
    if (!mAudioDisplay)
        (void)mAudioSink.configure(config);
    for (auto& channel : mAudioChannels) {
        GstElement* source = mSource.audioAppSrc(channel->index);
        // A channel without a source is left out; its elements do not enter the bin.
        if (!source)
            continue;
        gst_bin_add_many(GST_BIN(bin), source, channel->queue.element(), channel->parse.element(),
                         channel->decoder.element(), channel->convert.element(), channel->outCaps.element(), nullptr);
        if (channel->fakeSink)
            gst_bin_add(GST_BIN(bin), channel->fakeSink->element());
        if (!gst_element_link_many(source, channel->queue.element(), channel->parse.element(),
                                   channel->decoder.element(), channel->convert.element(), channel->outCaps.element(),
                                   nullptr))
            return STATUS_FAILED;
        // With fake sinks each channel ends in its own sink and is not interleaved.
        if (channel->fakeSink) {
            if (!gst_element_link(channel->outCaps.element(), channel->fakeSink->element()))
                return STATUS_FAILED;
        } else if (!gst_element_link_pads(channel->outCaps.element(), "src", mAudioInterleave.element(), "sink_%u")) {
            // Logged only, so the remaining channels are still linked, whereas a break earlier in
            // a channel's chain ends the setup with an error.
            LOG_ERROR << "Failed to link audio channel " << channel->index;
        }
    }
    if (!gst_element_link_many(mAudioInterleave.element(), mAudioInterleavedCaps.element(), mAudioConv.element(),
                               mAudioConvCaps.element(), output, nullptr))
        return STATUS_FAILED;
    return STATUS_OK;
}

void ZarpRxPipeline::onNeedData(GstElement* source, guint, gpointer data)
{
    auto* self = static_cast<ZarpRxPipeline*>(data);
    // exchange() returns the old value, so only the change from idle to feeding goes on. Repeated
    // signals in the same state return here and do not flood the log with statistics.
    if (!self || self->mFeeding.exchange(true))
        return;
    LOG_DEBUG_LIMITED << "Start feed from " << static_cast<const void*>(source);
    self->printStats();
}

void ZarpRxPipeline::onEnoughData(GstElement* source, gpointer data)
{
    auto* self = static_cast<ZarpRxPipeline*>(data);
    // The counterpart of onNeedData(): acts only if feeding was on, and switches it off in the
    // same atomic step.
    if (!self || !self->mFeeding.exchange(false))
        return;
    LOG_DEBUG_LIMITED << "Stop feed from " << static_cast<const void*>(source);
    self->printStats();
}

StatusT ZarpRxPipeline::stop()
{
    // State 4 is set just below, so a second call ends here and sends no second end of stream.
    if (mState > 3) {
        LOG_DEBUG << "Pipeline already stopping...";
        return STATUS_OK;
    }
    mState = 4;
    // Raises the source's own state to at least 2 and leaves a higher one as it is.
    if (mSource.state() < 2)
        mSource.state() = 2;
    LOG_DEBUG << "Stopping pipeline: Send EOS on all sources";
    GstFlowReturn result = GST_FLOW_OK;
    // Each app source needs its own end of stream, because a bin reports the end only once every
    // sink has seen it. The flow result is not looked at.
    g_signal_emit_by_name(mSource.videoAppSrc(), "end-of-stream", &result);
    for (auto& channel : mAudioChannels)
        if (GstElement* source = mSource.audioAppSrc(channel->index))
            g_signal_emit_by_name(source, "end-of-stream", &result);
    (void)quit();
    return STATUS_OK;
}

void ZarpRxPipeline::onEos(GstMessage* message)
{
    LOG_ERROR << "Received EOS from element " << (GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "")
              << ", now we can stop";
    // The graph is written out before quit(), while the pipeline is still as it ran.
    dumpDot("pipeline_abouttostop");
    (void)quit();
}

void ZarpRxPipeline::onError(GError*, const char* debug)
{
    // "not-negotiated" means that the data did not fit the agreed caps, as after a change of the
    // stream's format. A new configuration can cure that, so it is allowed. The debug text may be
    // null and is tested first.
    if (debug && std::strstr(debug, "not-negotiated")) {
        LOG_WARNING << "RX data stream error, may need new config.";
        mAllowReconfiguration = true;
    }
}

void ZarpRxPipeline::printStats()
{
    LOG_INFO << "Pipeline Stats:\n    V " << mSource.videoStats() << "\n    A " << mSource.audioStats() << "\n    "
             << mVideoSink.stats();
}
