#include "streaming_tx_rtmp_pipeline.h"

#include <algorithm>

#include <gio/gio.h>

#include "gst_pipeline/config_printers.h"
#include "gst_pipeline/gst_log_redaction.h"
#include "stream_url/stream_url.h"
#include "gst_pipeline/streaming_codec_config_builder.h"
#include "options.h"
#include "pipeline_parts.h"
#include "stream_url/stream_url_redaction.h"
#include "streaming_input.h"
#include "tls_validation_setting.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace {

constexpr int64_t kHandshakePeriodUs = 100 * 1000;
constexpr guint kChunkSize = 8192;
constexpr guint kSinkTimeoutSeconds = 30;
// After the end of stream the sink's thread writes what it still holds (at
// most four messages and the unpublish commands): done once its byte count
// stands still for one period, and never waited for longer than the cap (a
// server that stopped reading).
constexpr gulong kSinkSettlePeriodUs = 100 * 1000;
constexpr int kSinkSettleMaxPeriods = 20;

// Pipeline states of the status report.
enum : unsigned {
    kStatusTerminated = 2,
    kStatusHandshakeTimeout = 5,
    kStatusNotReady = 6,
    kStatusInvalidUri = 7,
    kStatusOpenWrite = 8,
};

} // namespace

StreamTxRtmpPipeline::StreamTxRtmpPipeline(Made made, MessageRouter& router, bool secure,
                                           const PipelineOptions& options)
    : MuxedSendPipeline(made, router, options, {"flvmux", "rtmp2sink", "rtmp", &StreamTxRtmpPipeline::audioChoice},
                        [this] { onHandshakeClock(); }),
      mSecure(secure)
{
    mAudioCount = static_cast<uint8_t>(optionNumber(options, kOptAudioCount, 2));
    mTestAudio = testAudioOf(options);
}

bool StreamTxRtmpPipeline::testAudioOf(const PipelineOptions& options)
{
    return optionFlag(options, kOptAudioFakesrc) || static_cast<uint8_t>(optionNumber(options, kOptAudioCount, 2)) == 0;
}

MuxedSendPipeline::AudioChoice StreamTxRtmpPipeline::audioChoice(const PipelineOptions& options, bool noInput,
                                                                 bool testSource)
{
    // The no-input picture streams with the test audio, --no-audio or not.
    if (noInput)
        return {true, true, false, std::nullopt};
    if (optionFlag(options, kOptNoAudio))
        return {};
    const bool testAudio = testAudioOf(options);
    const bool sync = !optionFlag(options, kOptNoAvsync);
    AudioChoice audio{true, testAudio, sync, std::nullopt};
    if (sync && !testSource)
        audio.syncMode = testAudio ? AVSync::kTestSource : AVSync::kCapture;
    return audio;
}

StatusT StreamTxRtmpPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = mSecure ? PipelineConfig::Type::StreamTxRTMPS : PipelineConfig::Type::StreamTxRTMP;
    return STATUS_OK;
}

StatusT StreamTxRtmpPipeline::buildPipeline()
{
    // A picture that did not parse leaves --no-input without its video.
    if (noInput() && !input().hasNoInputPicture())
        return STATUS_FAILED;
    const StatusT status = addVideoAndMuxer();
    if (status != STATUS_OK)
        return status;
    const StatusT linked = addSorter(noInput() || mTestAudio, "audio");
    if (linked != STATUS_OK)
        return linked;
    return linkMuxerToOutput();
}

StatusT StreamTxRtmpPipeline::configureElements(PipelineConfig& config)
{
    configureInput(config);
    // FLV here carries H.264 only.
    if (config.mCodecConfig && config.mCodecConfig->mCodec != CodecConfig::Codec::H264) {
        LOG_INFO << "RTMP streams H.264 here: " << config.mCodecConfig->mCodec << " asked for, h.264 used";
        const uint16_t bitrate = static_cast<uint16_t>(std::min<uint32_t>(config.mCodecConfig->mBitrate, UINT16_MAX));
        if (auto h264 = buildStreamingCodecConfig(config, CodecConfig::Codec::H264, bitrate))
            config.mCodecConfig = std::move(h264);
    }
    const StatusT linked = linkVideoThroughSorter(configureEncoder(config), "video");
    if (linked != STATUS_OK)
        return linked;
    configureAudio(config);

    GstElement* flv = muxer();
    // The same latency with every input: it is how long a live muxer waits
    // for a stream that stalls, and how late an encoder may deliver.
    g_object_set(flv, "encoder", "VELTRA DEVICE", "metadatacreator", "VELTRA DEVICE", "streamable", TRUE, "latency",
                 kMuxLatencyNs, nullptr);
    gst_util_set_object_arg(G_OBJECT(flv), "start-time-selection", "first");
    setBoolIfPresent(flv, "allow-negative-cts", false);
    setBoolIfPresent(flv, "allow-backwards-streams", false);

    if (!testSink()) {
        GstElement* sink = this->sink();
        const StreamUrlParser* destination = config.mStreamUrl.get();
        if (!destination)
            return refuseDestination("No valid streaming config!");
        // Checked before the sink sees it: the sink prints a location it
        // cannot read whole, key and all, in its own log.
        const std::string problem = rtmpUrlProblem(destination->mUrl);
        if (!problem.empty())
            return refuseDestination("Invalid URI for the RTMP sink (" + problem + ") - wait for reconfiguration");
        mStreamUrl = destination->mUrl;
        // The sink sends the key as written; a server may print it decoded.
        setGstLogSecrets({destination->mKey, decodePercent(destination->mKey)});
        g_object_set(sink, "location", mStreamUrl.c_str(), nullptr);
        // The sink keeps its own default ("rtmp://localhost/...") for a
        // location it cannot parse; streaming there is never wanted. The
        // sink's own reading decides, before the URL is logged.
        gchar* host = nullptr;
        g_object_get(sink, "host", &host, nullptr);
        const std::string sinkHost = host ? host : "";
        g_free(host);
        if (sinkHost.empty())
            return refuseDestination("Invalid URI for the RTMP sink - wait for reconfiguration");
        // The key the sink will publish is the one that was checked, or
        // nothing goes out.
        gchar* stream = nullptr;
        g_object_get(sink, "stream", &stream, nullptr);
        const bool sameKey = stream && destination->mKey == stream;
        g_free(stream);
        if (!sameKey)
            return refuseDestination(
                "Invalid URI for the RTMP sink (it holds another stream key than the one checked) - wait for "
                "reconfiguration");
        LOG_INFO << "Streaming to URL " << printableText(redactStreamUrl(mStreamUrl));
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
    mHandshakeStart = std::chrono::steady_clock::now();
    startClocks(kHandshakePeriodUs);
    return configureSorter(config);
}

bool StreamTxRtmpPipeline::handshakeReady()
{
    GstStructure* stats = sinkStats();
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
    if (testSink())
        return;
    if (handshakeReady()) {
        holdFrames(false);
        LOG_INFO << "Handshake with the server done: the video goes out";
        stopWatch();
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

StreamTxRtmpPipeline::ByteTotals StreamTxRtmpPipeline::byteTotals(const GstStructure* stats) const
{
    return {statsCounter(stats, "out-bytes-total"), statsCounter(stats, "out-bytes-acked")};
}

// sink's thread
void StreamTxRtmpPipeline::onStreamTerminated(GstElement*, gpointer self)
{
    if (!self)
        return;
    LOG_INFO << "Stream terminated by server.\n";
    static_cast<StreamTxRtmpPipeline*>(self)->sendStreamingStatusUpdate(kStatusTerminated);
}

// main-loop thread
void StreamTxRtmpPipeline::onEos(GstMessage*)
{
    if (testSink())
        return;
    auto sent = [this] {
        GstStructure* stats = sinkStats();
        const uint64_t total = stats ? statsCounter(stats, "out-bytes-total") : 0;
        if (stats)
            gst_structure_free(stats);
        return total;
    };
    uint64_t before = sent();
    for (int period = 0; period < kSinkSettleMaxPeriods; ++period) {
        g_usleep(kSinkSettlePeriodUs);
        const uint64_t now = sent();
        if (now == before)
            return;
        before = now;
    }
    LOG_WARNING << "RTMP: the sink was still sending " << kSinkSettleMaxPeriods * kSinkSettlePeriodUs / 1000
                << " ms after the end of stream; the stream ends as it stands";
}

void StreamTxRtmpPipeline::onError(GError* error, const char*)
{
    allowReconfigurationAfterRun();
    // After the handshake an error is the server gone. rtmp2sink does not
    // reconnect: the run ends, and the program exits after its wait for a
    // new configuration so that its supervisor starts it again, on a fresh
    // connection.
    if (!testSink() && !framesHeld())
        LOG_WARNING << "RTMP: the link to the server is lost ("
                    << printableText(error && error->message ? error->message : "") << "); this run ends";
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
