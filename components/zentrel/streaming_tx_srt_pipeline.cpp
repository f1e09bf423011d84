#include "streaming_tx_srt_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>

#include "options.h"
#include "pipeline_parts.h"
#include "srt_secret_checks.h"
#include "gst_pipeline/gst_log_redaction.h"
#include "stream_url/stream_url.h"
#include "stream_url/stream_url_redaction.h"
#include "streaming_input.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace {

constexpr int64_t kConnectionPeriodUs = 100 * 1000;
// The end of the stream waits for the receiver's latency, a round trip and
// this much more, but never longer than the cap. A receiver delivers each
// packet at its send time plus the latency by its own clock, and what it
// still holds when the connection closes is thrown away: a busy receiver
// (its time base set late at the handshake, its reader kept waiting)
// delivers the last frames later than that, so the margin leaves it time.
constexpr double kPlayoutMarginMs = 500;
constexpr int64_t kMaxPlayoutHoldMs = 3000;

// Pipeline states of the status report.
enum : unsigned { kStatusNotReady = 6 };

// The names are percent-decoded, as the sink decodes them.
const std::string* srtOption(const StreamUrlParser& destination, const char* key)
{
    for (const auto& [name, value] : destination.mSrtOptions)
        if (name == key)
            return &value;
    return nullptr;
}

// A number field of any numeric type; -1 when absent.
double structureNumber(const GstStructure* structure, const char* field)
{
    const GValue* value = gst_structure_get_value(structure, field);
    double out = -1;
    if (!value)
        return out;
    GValue number = G_VALUE_INIT;
    g_value_init(&number, G_TYPE_DOUBLE);
    if (g_value_transform(value, &number))
        out = g_value_get_double(&number);
    g_value_unset(&number);
    return out;
}

// The sink's own connection (a caller) and, as a listener, each caller's.
void forEachConnection(const GstStructure* stats, const std::function<void(const GstStructure*)>& visit)
{
    visit(stats);
    const GValue* callers = gst_structure_get_value(stats, "callers");
    // srtsink's statistics still come as a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (callers && G_VALUE_HOLDS(callers, g_value_array_get_type())) {
        GValueArray* array = static_cast<GValueArray*>(g_value_get_boxed(callers));
        for (guint i = 0; array && i < array->n_values; ++i) {
            const GValue* entry = g_value_array_get_nth(array, i);
            if (GST_VALUE_HOLDS_STRUCTURE(entry))
                visit(gst_value_get_structure(entry));
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The text the sink reads from its URI's query under name; null without it.
std::optional<std::string> sinkUriParameter(GstElement* sink, const char* name)
{
    gchar* text = nullptr;
    g_object_get(sink, "uri", &text, nullptr);
    // The sink writes a blank of a query value as '+' (and a '+' as "%2B"),
    // which its URI reading would keep as a '+'.
    std::string written = text ? text : "";
    g_free(text);
    for (size_t at = written.find('+'); at != std::string::npos; at = written.find('+', at))
        written.replace(at, 1, "%20");
    GstUri* uri = written.empty() ? nullptr : gst_uri_from_string(written.c_str());
    std::optional<std::string> value;
    if (uri && gst_uri_query_has_key(uri, name)) {
        const gchar* held = gst_uri_get_query_value(uri, name);
        value = held ? held : "";
    }
    if (uri)
        gst_uri_unref(uri);
    return value;
}

// The passphrase the sink will use: its property cannot be read, so it is
// read from its URI and held as the sink holds it, in a GstStructure, which
// takes no text that is not valid UTF-8 (the sink is then left without one).
std::optional<std::string> sinkHeldPassphrase(GstElement* sink)
{
    std::optional<std::string> value = sinkUriParameter(sink, "passphrase");
    if (value && !g_utf8_validate(value->data(), static_cast<gssize>(value->size()), nullptr))
        return std::nullopt;
    return value;
}

// What the sink holds against what was checked, as the words of a refusal
// ("another passphrase"); empty when they agree. Values are compared whole:
// a checked value with a byte the sink cannot hold differs from what it
// holds.
std::string srtSinkSecretsMismatch(GstElement* sink, const std::string* passphrase, const std::string* keyLength,
                                   const std::string* streamId)
{
    const auto differs = [](const std::optional<std::string>& held, const std::string* checked) {
        return held.has_value() != (checked != nullptr) || (checked && *held != *checked);
    };
    if (differs(sinkHeldPassphrase(sink), passphrase))
        return "another passphrase";
    gint heldLength = 0;
    g_object_get(sink, "pbkeylen", &heldLength, nullptr);
    if (heldLength != (keyLength ? std::atoi(keyLength->c_str()) : 0) || !isSrtKeyLength(std::to_string(heldLength)))
        return "another key length";
    gchar* heldId = nullptr;
    g_object_get(sink, "streamid", &heldId, nullptr);
    const bool idDiffers = (heldId != nullptr) != (streamId != nullptr) || (heldId && *streamId != heldId);
    g_free(heldId);
    if (idDiffers)
        return "another stream id";
    return {};
}

std::string addressText(GSocketAddress* address)
{
    if (!address)
        return "";
    gchar* text = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(address));
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

} // namespace

StreamTxSrtPipeline::StreamTxSrtPipeline(Made made, MessageRouter& router, const PipelineOptions& options)
    : MuxedSendPipeline(made, router, options, {"mpegtsmux", "srtsink", "srt", &StreamTxSrtPipeline::audioChoice},
                        [this] { onConnectionClock(); }),
      mTestAudio(optionFlag(options, kOptFakesrc) || optionFlag(options, kOptAudioFakesrc))
{
    // The muxer takes H.264 and H.265 as a byte stream only.
    setSortedVideoFormat("byte-stream");
}

MuxedSendPipeline::AudioChoice StreamTxSrtPipeline::audioChoice(const PipelineOptions& options, bool noInput,
                                                                bool testSource)
{
    if (optionFlag(options, kOptNoAudio))
        return {};
    if (noInput)
        return {true, true, false, std::nullopt};
    // The co-processor's frames are timed by the sync with either audio: the
    // test audio's clock too, so that a frame after a stall is timed when it
    // came.
    const bool testAudio = testSource || optionFlag(options, kOptAudioFakesrc);
    const bool sync = !optionFlag(options, kOptNoAvsync);
    AudioChoice audio{true, testAudio, sync, std::nullopt};
    if (sync && !testSource)
        audio.syncMode = testAudio ? AVSync::kTestSource : AVSync::kCapture;
    return audio;
}

StatusT StreamTxSrtPipeline::getDefaultConfig(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::StreamTxSRT;
    return STATUS_OK;
}

StatusT StreamTxSrtPipeline::buildPipeline()
{
    StatusT status = addVideoAndMuxer();
    if (status != STATUS_OK)
        return status;
    // The transport stream muxer waits for every input for good: a stalled
    // one is passed over with gaps.
    status = addSorter(noInput() || mTestAudio, "sink_%d", LateBufferGuard::Stalls::kFilledWithGaps);
    if (status != STATUS_OK)
        return status;
    status = linkMuxerToOutput();
    if (status != STATUS_OK)
        return status;
    if (!testSink()) {
        GstPad* pad = gst_element_get_static_pad(sink(), "sink");
        if (pad) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &StreamTxSrtPipeline::onSinkEvent, this,
                              nullptr);
            gst_object_unref(pad);
        }
    }
    return STATUS_OK;
}

StatusT StreamTxSrtPipeline::configureElements(PipelineConfig& config)
{
    configureInput(config);
    StatusT status = linkVideoThroughSorter(configureEncoder(config), "sink_%d");
    if (status != STATUS_OK)
        return status;
    configureAudio(config);
    gst_util_set_object_arg(G_OBJECT(muxer()), "alignment", "7");
    // The same latency as every send pipeline's: how long the live muxer
    // waits for a stream that stalls, and how late an encoder may deliver.
    g_object_set(muxer(), "latency", kMuxLatencyNs, nullptr);
    gst_util_set_object_arg(G_OBJECT(muxer()), "start-time-selection", "first");
    if (!testSink()) {
        status = configureSrtSink(config);
        if (status != STATUS_OK)
            return status;
    }
    startClocks(kConnectionPeriodUs);
    return configureSorter(config);
}

StatusT StreamTxSrtPipeline::configureSrtSink(PipelineConfig& config)
{
    const StreamUrlParser* destination = config.mStreamUrl.get();
    if (!destination)
        return refuseDestination("No valid streaming config!");
    // The sink reads the URL's query itself: one it would read otherwise
    // than the checks below (a passphrase under a name it ignores, say) would
    // stream other than they allowed.
    const std::string mismatch = srtUrlMismatch(destination->mUrl);
    if (!mismatch.empty())
        return refuseDestination("SRT destination with " + mismatch);
    // Every refusal comes before the sink is given anything: it would print
    // a URI it cannot use whole in its own log.
    mSrtMode = kNotSet;
    const std::string* mode = srtOption(*destination, "mode");
    if (!mode)
        return refuseDestination("SRT destination without a mode");
    const bool listener = *mode == "listener";
    // The refused text is not echoed: an odd mode value may carry the rest
    // of the query ("caller;passphrase=...") with it.
    if (!listener && *mode != "caller")
        return refuseDestination("SRT destination with an invalid mode (caller or listener wanted)");
    const std::string* passphrase = srtOption(*destination, "passphrase");
    const std::string* keyLength = srtOption(*destination, "pbkeylen");
    const std::string* streamId = srtOption(*destination, "streamid");
    const std::string secretsProblem = srtSecretsProblem(passphrase, keyLength, streamId);
    if (!secretsProblem.empty())
        return refuseDestination(secretsProblem);
    if (!listener && !passphrase)
        return refuseDestination("SRT caller without a passphrase");

    setGstLogSecrets({passphrase ? *passphrase : std::string(), streamId ? *streamId : std::string()});
    mUri = srtSinkUri(destination->mUrl);
    if (Syslog::verbosity >= 6)
        LOG_INFO << "SRT Streaming to URI='" << printableText(redactStreamUrl(mUri))
                 << "' address=" << printableText(destination->mHost) << " port=" << destination->mPort;
    GstElement* sink = this->sink();
    g_object_set(sink, "uri", mUri.c_str(), nullptr);
    if (listener) {
        mSrtMode = kListener;
        g_object_set(sink, "localaddress", destination->mHost.c_str(), "localport", guint(destination->mPort), nullptr);
        gst_util_set_object_arg(G_OBJECT(sink), "mode", "listener");
        // Without a caller the stream is not sent, but it goes on: a sink that
        // blocked would hold the muxer, and the audio queued meanwhile would
        // be dropped in bursts after the caller came, leaving holes.
        setBoolIfPresent(sink, "wait-for-connection", false);
        if (mCallerAddedHandler == 0) {
            mCallerAddedHandler = g_signal_connect(sink, "caller-added", G_CALLBACK(onCallerAdded), this);
            mCallerRemovedHandler = g_signal_connect(sink, "caller-removed", G_CALLBACK(onCallerRemoved), this);
        }
    } else {
        mSrtMode = kCaller;
        gst_util_set_object_arg(G_OBJECT(sink), "mode", "caller");
        GstBus* bus = gst_element_get_bus(pipeline());
        if (bus && mBusWarningHandler == 0)
            mBusWarningHandler = g_signal_connect(bus, "message::warning", G_CALLBACK(onBusWarning), this);
        if (bus)
            gst_object_unref(bus);
    }
    // The passphrase, the key length and the stream id reach the sink in the
    // URI's query alone, so that what it holds can be read back: its
    // passphrase property cannot be read. With a passphrase only callers
    // that know it are served.
    const std::string held = srtSinkSecretsMismatch(sink, passphrase, keyLength, streamId);
    if (!held.empty()) {
        mSrtMode = kNotSet;
        return refuseDestination("SRT destination held otherwise by the sink than checked (" + held
                                 + "); not streaming");
    }
    return STATUS_OK;
}

// status thread
void StreamTxSrtPipeline::onConnectionClock()
{
    if (testSink())
        return;
    const int mode = mSrtMode.load();
    if (mode == kNotSet || (mode == kListener && mCallers.load() == 0))
        return;
    if (framesHeld()) {
        if (Syslog::verbosity >= 6)
            LOG_INFO << "Connection established, enable video input!";
        holdFrames(false);
    }
    // A caller's link is looked at until the server has acknowledged on it,
    // and again while it is lost; the frames go out meanwhile, or nothing
    // would ever be acknowledged.
    if (mode == kCaller && mLink.watching() && !lookAtLink())
        return;
    stopWatch();
    // A loss told while this tick ran: the watch goes on for its return.
    if (mode == kCaller && mLink.watching())
        startWatch(kConnectionPeriodUs);
}

// status thread
bool StreamTxSrtPipeline::lookAtLink()
{
    GstStructure* stats = sinkStats();
    const uint64_t acked = stats ? statsCounter(stats, "packet-ack-received") : 0;
    if (stats)
        gst_structure_free(stats);
    return mLink.onLook(acked);
}

// main-loop thread
void StreamTxSrtPipeline::onBusWarning(GstBus*, GstMessage* message, gpointer self)
{
    auto* pipeline = static_cast<StreamTxSrtPipeline*>(self);
    if (GST_MESSAGE_SRC(message) != GST_OBJECT(pipeline->sink()))
        return;
    GError* warning = nullptr;
    gst_message_parse_warning(message, &warning, nullptr);
    // The sink tells a broken connection and each failed try to make it
    // again as a resource's fault; its other warnings (the base sink's on
    // latency, say) say nothing of the link.
    if (warning && warning->domain == GST_RESOURCE_ERROR) {
        pipeline->mLink.onLost(warning->message ? warning->message : "");
        // The watch looks for the link's return.
        if (pipeline->mLink.lost())
            pipeline->startWatch(kConnectionPeriodUs);
    }
    if (warning)
        g_error_free(warning);
}

// sink's thread
void StreamTxSrtPipeline::onCallerAdded(GstElement*, gint, GSocketAddress* address, gpointer self)
{
    if (!self)
        return;
    auto* pipeline = static_cast<StreamTxSrtPipeline*>(self);
    if (Syslog::verbosity >= 6)
        LOG_INFO << "SRT: Caller added at " << addressText(address);
    ++pipeline->mCallers;
    pipeline->startWatch(kConnectionPeriodUs);
}

// sink's thread
void StreamTxSrtPipeline::onCallerRemoved(GstElement*, gint, GSocketAddress* address, gpointer self)
{
    if (!self)
        return;
    auto* pipeline = static_cast<StreamTxSrtPipeline*>(self);
    if (Syslog::verbosity >= 6)
        LOG_INFO << "SRT: Caller removed at " << addressText(address);
    // Video stops only when the last caller has gone.
    if (--pipeline->mCallers <= 0) {
        pipeline->mCallers = 0;
        pipeline->holdFrames(true);
    }
}

StreamTxSrtPipeline::ByteTotals StreamTxSrtPipeline::byteTotals(const GstStructure* stats) const
{
    // Bytes sent and not dropped count as acknowledged.
    ByteTotals totals;
    uint64_t dropped = 0;
    forEachConnection(stats, [&](const GstStructure* connection) {
        totals.sent += statsCounter(connection, "bytes-sent-total");
        dropped += statsCounter(connection, "bytes-sent-dropped");
    });
    totals.acked = totals.sent >= dropped ? totals.sent - dropped : 0;
    return totals;
}

int64_t srtPlayoutHoldMs(const GstStructure* stats)
{
    double hold = 0;
    forEachConnection(stats, [&hold](const GstStructure* connection) {
        const double latency = structureNumber(connection, "negotiated-latency-ms");
        if (latency < 0)
            return;
        const double rtt = std::max(0.0, structureNumber(connection, "rtt-ms"));
        hold = std::max(hold, latency + rtt + kPlayoutMarginMs);
    });
    return std::min(static_cast<int64_t>(std::ceil(hold)), kMaxPlayoutHoldMs);
}

// streaming thread
GstPadProbeReturn StreamTxSrtPipeline::onSinkEvent(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_EOS)
        static_cast<StreamTxSrtPipeline*>(self)->holdForPlayout();
    return GST_PAD_PROBE_OK;
}

// streaming thread
void StreamTxSrtPipeline::holdForPlayout()
{
    GstStructure* stats = sinkStats();
    if (!stats)
        return;
    const int64_t holdMs = srtPlayoutHoldMs(stats);
    gst_structure_free(stats);
    if (holdMs <= 0)
        return;
    if (Syslog::verbosity >= 6)
        LOG_INFO << "SRT: end of stream held " << holdMs << " ms for the receiver's latency";
    g_usleep(gulong(holdMs) * 1000);
}

void StreamTxSrtPipeline::onError(GError*, const char*)
{
    allowReconfigurationAfterRun();
    LOG_ERROR << "Server not ready for live stream.\n";
    sendStreamingStatusUpdate(kStatusNotReady);
}

void StreamTxSrtPipeline::releaseSinkSignals()
{
    for (gulong* handler : {&mCallerAddedHandler, &mCallerRemovedHandler}) {
        if (*handler != 0) {
            g_signal_handler_disconnect(sink(), *handler);
            *handler = 0;
        }
    }
    if (mBusWarningHandler != 0) {
        GstBus* bus = gst_element_get_bus(pipeline());
        if (bus) {
            g_signal_handler_disconnect(bus, mBusWarningHandler);
            gst_object_unref(bus);
        }
        mBusWarningHandler = 0;
    }
}
