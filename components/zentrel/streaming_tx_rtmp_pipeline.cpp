#include "streaming_tx_rtmp_pipeline.h"

#include <algorithm>

#include <gio/gio.h>

#include "gst_pipeline/config_printers.h"
#include "gst_pipeline/streaming_codec_config_builder.h"
#include "options.h"
#include "pipeline_parts.h"
#include "gst_pipeline/stream_url_redaction.h"
#include "streaming_source.h"
#include "streaming_status_report.h"
#include "tls_validation_setting.h"
#include "util/log.h"

namespace {

constexpr int64_t kStatsPeriodUs = 10 * 1000 * 1000;
constexpr int64_t kHandshakePeriodUs = 100 * 1000;
constexpr guint kChunkSize = 8192;
constexpr guint kSinkTimeoutSeconds = 30;
constexpr guint64 kMuxLatencyNs = 1000000000;

// Pipeline states of the status report.
enum : unsigned {
    kStatusIdle = 0,
    kStatusTerminated = 2,
    kStatusReconfigure = 3,
    kStatusHandshakeTimeout = 5,
    kStatusNotReady = 6,
    kStatusInvalidUri = 7,
    kStatusOpenWrite = 8,
};

uint64_t structureU64(const GstStructure* structure, const char* field)
{
    guint64 value = 0;
    return gst_structure_get_uint64(structure, field, &value) ? value : 0;
}

GstStructure* sinkStats(GstElement* sink)
{
    GstStructure* stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    return stats;
}

} // namespace

StreamTxRtmpPipeline::StreamTxRtmpPipeline(MessageRouter& router, bool secure, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mClocks([this] { onStatsClock(); }, [this] { onHandshakeClock(); }),
      mSecure(secure),
      mSource(router, *this, "source"),
      mEncoder("")
{
    mSourceCaps.make("capsfilter", "sourceCaps");
    mMuxer.make("flvmux", "muxer");
    mSink.make("rtmp2sink", "rtmp2sink");
    // Streaming pipelines dump their graph without element properties: the
    // sink's location carries the stream key.
    mGraphDetails = kGraphWithoutProperties;

    mPattern = optionNumber(options, kOptPattern, 0);
    mNoInput = optionFlag(options, kOptNoInput);
    mAudioCount = static_cast<uint8_t>(optionNumber(options, kOptAudioCount, 2));
    mTestAudio = optionFlag(options, kOptAudioFakesrc);
    const bool noAudio = optionFlag(options, kOptNoAudio);
    const bool sync = !optionFlag(options, kOptNoAvsync);
    if (mAudioCount == 0)
        mTestAudio = true;
    if (optionFlag(options, kOptFakesrc)) {
        mFakeSource = std::make_unique<Element>();
        mFakeSource->make("videotestsrc", "fakeSource");
    }
    if (optionFlag(options, kOptFakesink)) {
        mFakeSink = std::make_unique<Element>();
        // The muxer's stream is no raw video, which a fakevideosink would
        // refuse: a plain fakesink under the test sink's name.
        mFakeSink->make("fakesink", "fakevideosink");
    }
    if (mNoInput) {
        mNoInputBin = makeNoInputBin(options, true);
        mAudio = std::make_unique<AudioObj>(true, false);
    } else if (!noAudio) {
        mAudio = std::make_unique<AudioObj>(mTestAudio, sync);
        if (sync && !mFakeSource) {
            const int mode = mTestAudio ? AVSync::kTestSource : AVSync::kCapture;
            mAvSync = makeAudioVideoSync(router, mPipeline.get(), mSource, mode, *mAudio);
        }
    }
    mSource.setDropInput(true);
    mEncoder.mUseParser = true;
    mEncoder.mShowFps = optionFlag(options, kOptFps);
}

StreamTxRtmpPipeline::~StreamTxRtmpPipeline()
{
    // Nothing of GStreamer calls back into the members once the pipeline is
    // down; then the clocks go before their thread.
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    mClocks.stop();
}

StatusT StreamTxRtmpPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = mSecure ? PipelineConfig::Type::StreamTxRTMPS : PipelineConfig::Type::StreamTxRTMP;
    return STATUS_OK;
}

StatusT StreamTxRtmpPipeline::buildPipeline()
{
    GstElement* bin = mPipeline.get();
    (void)mEncoder.addToBin(bin);
    if (mAudio) {
        (void)mAudio->addToPipeline();
        (void)mAudio->addTo(bin);
    }
    mSorter.mPassThrough = mNoInput || mTestAudio;
    mSorter.mOrderQueue.mHasAudio = mAudio != nullptr;
    (void)mSorter.addToBin(bin);

    GstElement* input = mNoInput ? (mNoInputBin ? mNoInputBin->element() : nullptr)
        : mFakeSource            ? mFakeSource->element()
                                 : mSource.element();
    GstElement* output = mFakeSink ? mFakeSink->element() : mSink.element();
    if (!input)
        return STATUS_FAILED;
    gst_bin_add_many(GST_BIN(bin), input, mSourceCaps.element(), mMuxer.element(), output, nullptr);
    if (!gst_element_link_many(input, mSourceCaps.element(), mEncoder.inQueue().element(), nullptr))
        return STATUS_FAILED;
    if (mAudio) {
        if (!gst_element_link(mAudio->bin(), mSorter.mAudioInQueue.element()))
            return STATUS_FAILED;
        GstElement* audioOut = mSorter.mPassThrough ? mSorter.mAudioOutQueue.element() : mSorter.mAudioSrc.element();
        if (!gst_element_link_pads(audioOut, "src", mMuxer.element(), "audio")) {
            LOG_ERROR << "Failed to link Audio Output -> Mux Video Input";
            return STATUS_INVALID_OPERATION;
        }
    }
    if (!gst_element_link_pads(mMuxer.element(), "src", output, "sink")) {
        LOG_ERROR << "Failed to link Mux Output -> Streaming Sink";
        return STATUS_INVALID_OPERATION;
    }
    return STATUS_OK;
}

StatusT StreamTxRtmpPipeline::failDestination(const char* reason)
{
    LOG_ERROR << reason;
    mAllowReconfiguration = true;
    sendStreamingStatusUpdate(kStatusInvalidUri);
    return STATUS_INVALID_PARAMETER;
}

StatusT StreamTxRtmpPipeline::configureElements(PipelineConfig& config)
{
    (void)configureStreamingInput(config, mSource, mFakeSource.get(),
                                  mNoInput && mNoInputBin ? mNoInputBin->element() : nullptr, mSourceCaps, mEncoder,
                                  mPattern);
    // FLV here carries H.264 only.
    if (config.mCodecConfig && config.mCodecConfig->mCodec != CodecConfig::Codec::H264) {
        LOG_INFO << "RTMP streams H.264 here: " << config.mCodecConfig->mCodec << " asked for, h.264 used";
        const uint16_t bitrate = static_cast<uint16_t>(std::min<uint32_t>(config.mCodecConfig->mBitrate, UINT16_MAX));
        if (auto h264 = buildStreamingCodecConfig(config, CodecConfig::Codec::H264, bitrate))
            config.mCodecConfig = std::move(h264);
    }
    (void)mEncoder.configure(config);
    if (!gst_element_link(mEncoder.outQueue().element(), mSorter.mVideoInQueue.element()))
        return STATUS_FAILED;
    GstElement* videoOut = mSorter.mPassThrough ? mSorter.mVideoOutQueue.element() : mSorter.mVideoSrc.element();
    if (!gst_element_link_pads(videoOut, "src", mMuxer.element(), "video")) {
        LOG_ERROR << "Failed to link Video Output -> Mux Video Input";
        return STATUS_INVALID_OPERATION;
    }
    if (mAudio)
        (void)mAudio->configure(config);

    GstElement* muxer = mMuxer.element();
    g_object_set(muxer, "encoder", "VELTRA DEVICE", "metadatacreator", "VELTRA DEVICE", "streamable", TRUE, "latency",
                 guint64(mNoInput || mTestAudio ? 0 : kMuxLatencyNs), nullptr);
    gst_util_set_object_arg(G_OBJECT(muxer), "start-time-selection", "first");
    setBoolIfPresent(muxer, "allow-negative-cts", false);
    setBoolIfPresent(muxer, "allow-backwards-streams", false);

    if (!mFakeSink) {
        GstElement* sink = mSink.element();
        const StreamUrlParser* destination = config.mStreamUrl.get();
        if (!destination || !destination->mValid)
            return failDestination("No valid streaming config!");
        mStreamUrl = destination->mUrl;
        g_object_set(sink, "location", mStreamUrl.c_str(), nullptr);
        // The sink keeps its own default ("rtmp://localhost/...") for a
        // location it cannot parse; streaming there is never wanted. The
        // sink's own reading decides, before the URL is logged.
        gchar* host = nullptr;
        g_object_get(sink, "host", &host, nullptr);
        const std::string sinkHost = host ? host : "";
        g_free(host);
        if (sinkHost.empty())
            return failDestination("Invalid URI for the RTMP sink - wait for reconfiguration");
        LOG_INFO << "Streaming to URL " << redactStreamUrl(mStreamUrl);
        const std::string& application = destination->mApplicationOverride.empty() ? destination->mApplication
                                                                                   : destination->mApplicationOverride;
        if (!application.empty())
            g_object_set(sink, "application", application.c_str(), nullptr);
        if (tlsValidationRelaxedFor(sinkHost))
            g_object_set(sink, "tls-validation-flags", G_TLS_CERTIFICATE_GENERIC_ERROR, nullptr);
        g_object_set(sink, "chunk-size", kChunkSize, nullptr);
        // The handshake watch reports a slow server at 10 s and keeps the
        // connection waiting; the sink must not give up before it.
        GValue timeout = G_VALUE_INIT;
        g_value_init(&timeout, G_TYPE_UINT);
        g_value_set_uint(&timeout, kSinkTimeoutSeconds);
        setPropertyIfPresent(sink, "timeout", &timeout);
        g_value_unset(&timeout);
        // Not every build of the sink has the signal; without it a server's
        // close arrives as a bus error.
        if (mTerminatedHandler == 0 && g_signal_lookup("stream-terminated", G_OBJECT_TYPE(sink)) != 0)
            mTerminatedHandler = g_signal_connect(sink, "stream-terminated", G_CALLBACK(onStreamTerminated), this);
    }
    if (mAvSync)
        mAvSync->reset();
    mStats.reset();
    mClocks.startStats(kStatsPeriodUs);
    mHandshakeStart = std::chrono::steady_clock::now();
    mClocks.startWatch(kHandshakePeriodUs);
    return mSorter.configure(config);
}

void StreamTxRtmpPipeline::sendStreamingStatusUpdate(unsigned status)
{
    (void)sendTxStreamingStatus(mRouter, status, mStats);
}

bool StreamTxRtmpPipeline::handshakeReady()
{
    GstStructure* stats = sinkStats(mSink.element());
    if (!stats)
        return false;
    gboolean ready = FALSE;
    bool done;
    if (gst_structure_has_field_typed(stats, "handshake-ready", G_TYPE_BOOLEAN)) {
        done = gst_structure_get_boolean(stats, "handshake-ready", &ready) && ready;
    } else {
        // This build's sink has no handshake flag: its chunk size is 0 until
        // the connection stands.
        guint chunk = 0;
        done = gst_structure_get_uint(stats, "out-chunk-size", &chunk) && chunk != 0;
    }
    gst_structure_free(stats);
    return done;
}

// status thread
void StreamTxRtmpPipeline::onHandshakeClock()
{
    if (mFakeSink)
        return;
    if (handshakeReady()) {
        LOG_INFO << "Handshake with the server done: the video goes out";
        mSource.setDropInput(false);
        mClocks.stopWatch();
        return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - mHandshakeStart;
    if (!mHandshakeTimeoutReported && elapsed >= std::chrono::milliseconds(mHandshakeTimeoutMs)) {
        // Reported once; the watch goes on, so a server that is merely slow
        // still gets the video.
        mHandshakeTimeoutReported = true;
        sendStreamingStatusUpdate(kStatusHandshakeTimeout);
    }
}

// status thread
void StreamTxRtmpPipeline::onStatsClock()
{
    if (mFakeSink)
        return;
    GstStructure* stats = sinkStats(mSink.element());
    if (!stats)
        return;
    const uint64_t sent = structureU64(stats, "out-bytes-total");
    const uint64_t acked = structureU64(stats, "out-bytes-acked");
    gst_structure_free(stats);
    if (std::optional<unsigned> status = mStats.update(sent, acked)) {
        LOG_INFO << "Frames RX " << mSource.stats().rx.load() << ", " << mStats;
        sendStreamingStatusUpdate(*status);
    } else {
        LOG_INFO << "rtmp streaming skipping invalid bitrate update\n";
    }
}

// sink's thread
void StreamTxRtmpPipeline::onStreamTerminated(GstElement*, gpointer self)
{
    if (!self)
        return;
    LOG_INFO << "Stream terminated by server.\n";
    static_cast<StreamTxRtmpPipeline*>(self)->sendStreamingStatusUpdate(kStatusTerminated);
}

void StreamTxRtmpPipeline::onError(GError* error, const char*)
{
    mAllowReconfiguration = true;
    if (error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_OPEN_WRITE) {
        LOG_ERROR << "\n\nFailed to open resource for write\n\n";
        sendStreamingStatusUpdate(kStatusOpenWrite);
    } else if (error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_FAILED) {
        LOG_ERROR << "\n\nInvalid URI - wait for reconfiguration\n\n";
        sendStreamingStatusUpdate(kStatusInvalidUri);
    } else {
        LOG_ERROR << "Server not ready for live stream.\n";
        sendStreamingStatusUpdate(kStatusNotReady);
    }
}

void StreamTxRtmpPipeline::onRunEnd()
{
    // The sink's signal and the audio probe must not reach a pipeline that
    // is being torn down.
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    if (mAllowReconfiguration.load())
        sendStreamingStatusUpdate(kStatusReconfigure);
    if (mAvSync)
        mSource.setFrameCounterObserver(nullptr);
    mClocks.stop();
}

void StreamTxRtmpPipeline::printStats()
{
    if (Syslog::verbosity < 6)
        return;
    LOG_INFO << "Pipeline Stats:\n  " << mStats << "\n  " << displayStats(mEncoder.fpsDisplay()) << "\n  "
             << mSource.stats();
}
