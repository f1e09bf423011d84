#include "muxed_send_pipeline.h"

#include "audio_from_first_frame.h"
#include "options.h"
#include "pipeline_parts.h"
#include "streaming_status_report.h"
#include "util/log.h"

namespace {

constexpr int64_t kStatsPeriodUs = 10 * 1000 * 1000;
// How long a switch-off waits for its end of stream to reach the peer. The
// init scripts kill a program 10 s after asking it to end, and the teardown
// after the run needs some of that; the SRT sink alone holds the end of
// stream up to 3 s for the receiver's latency, which leaves 2 s for the
// frames the encoder, the sorter and the muxer still hold.
constexpr guint kEndOfStreamBoundMs = 5000;

// Pipeline states of the status report.
enum : unsigned { kStatusReconfigure = 3, kStatusInvalidUri = 7 };

} // namespace

uint64_t statsCounter(const GstStructure* stats, const char* field)
{
    guint64 value = 0;
    if (gst_structure_get_uint64(stats, field, &value))
        return value;
    gint64 signedValue = 0;
    if (gst_structure_get_int64(stats, field, &signedValue))
        return signedValue > 0 ? uint64_t(signedValue) : 0;
    // srtsink counts its packets acknowledged in a plain int.
    gint smallValue = 0;
    return gst_structure_get_int(stats, field, &smallValue) && smallValue > 0 ? uint64_t(smallValue) : 0;
}

MuxedSendPipeline::MuxedSendPipeline(Made, MessageRouter& router, const PipelineOptions& options, const Kind& kind,
                                     std::function<void()> onWatchClock)
    : MuxedSendPipeline(router, options, kind, std::move(onWatchClock),
                        kind.audio(options, optionFlag(options, kOptNoInput), optionFlag(options, kOptFakesrc)))
{ }

MuxedSendPipeline::MuxedSendPipeline(MessageRouter& router, const PipelineOptions& options, const Kind& kind,
                                     std::function<void()> onWatchClock, const AudioChoice& audio)
    : AppSrcPipelineBase(router),
      mClocks([this] { onStatsClock(); }, std::move(onWatchClock)),
      mInput(router, *this),
      mEncoder(""),
      mNoInput(optionFlag(options, kOptNoInput)),
      mAudio(audio.present ? std::make_unique<AudioObj>(audio.testAudio, audio.probe) : nullptr),
      mAvSync(mAudio && audio.syncMode
                  ? makeAudioVideoSync(router, mPipeline.get(), mInput.source(), *audio.syncMode, *mAudio)
                  : nullptr),
      mProtocol(kind.protocol)
{
    mMuxer.make(kind.muxer, "muxer");
    mSink.make(kind.sink, kind.sink);
    // The sink's location or URI carries the stream key or the passphrase:
    // graph dumps leave properties out.
    mGraphDetails = kGraphWithoutProperties;

    mPattern = optionNumber(options, kOptPattern, 0);
    if (optionFlag(options, kOptFakesrc))
        mInput.makeTestSource("fakeSource");
    // The muxer's stream is no raw video, which a fakevideosink would refuse:
    // a plain fakesink under the test sink's name.
    if (optionFlag(options, kOptFakesink))
        mFakeSink = makeElement("fakesink", "fakevideosink");
    if (mNoInput)
        mInput.makeNoInputPicture(options, true);
    mInput.source().setDropInput(true);
    mEncoder.mUseParser = true;
    mEncoder.mShowFps = optionFlag(options, kOptFps);
}

void MuxedSendPipeline::shutDown()
{
    cancelEndOfStreamBound();
    // Nothing of GStreamer calls back into the members once the pipeline is
    // down; then the clocks go before their thread.
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    mClocks.stop();
    releaseSinkSignals();
}

StatusT MuxedSendPipeline::addVideoAndMuxer()
{
    GstElement* bin = mPipeline.get();
    (void)mEncoder.addToBin(bin);
    if (mAudio) {
        (void)mAudio->addToPipeline();
        (void)mAudio->addTo(bin);
    }
    if (mInput.addTo(bin) != STATUS_OK)
        return STATUS_FAILED;
    gst_bin_add_many(GST_BIN(bin), mMuxer.element(), output(), nullptr);
    return gst_element_link(mInput.caps(), mEncoder.inQueue().element()) ? STATUS_OK : STATUS_FAILED;
}

bool linkMuxerToPeer(GstElement* muxer, GstElement* sink)
{
    if (!gst_element_link_pads(muxer, "src", sink, "sink"))
        return false;
    // A sink that synced to the clock would hold every buffer until its time
    // plus the pipeline's latency, and that latency holds the muxer's whole
    // wait for a stalled stream: every frame would reach the peer that much
    // late, though the muxer waits only while a stream is missing. The live
    // sources and the muxer's timeout already pace the stream; the peer
    // (SRT's receiver latency, a player's buffer) smooths what a stall leaves.
    g_object_set(sink, "sync", FALSE, nullptr);
    return true;
}

StatusT MuxedSendPipeline::linkMuxerToOutput()
{
    if (!linkMuxerToPeer(mMuxer.element(), output())) {
        LOG_ERROR << "Failed to link Mux Output -> Streaming Sink";
        return STATUS_INVALID_OPERATION;
    }
    return STATUS_OK;
}

StatusT MuxedSendPipeline::addSorter(bool passThrough, const char* audioPad, LateBufferGuard::Stalls stalls)
{
    mLateGuard.attach(muxer(), kMuxLatencyNs, stalls);
    mSorter.mPassThrough = passThrough;
    mSorter.mOrderQueue.mHasAudio = audioBin() != nullptr;
    // Ordering waits for a stalled stream too, but well inside the muxer's
    // latency: what it then hands on still reaches the muxer in time.
    mSorter.mOrderQueue.mMaxWait = kMuxLatencyNs / 2;
    (void)mSorter.addToBin(mPipeline.get());
    GstElement* audio = audioBin();
    if (!audio)
        return STATUS_OK;
    if (!gst_element_link(audio, mSorter.mAudioInQueue.element()))
        return STATUS_FAILED;
    GstElement* audioOut = passThrough ? mSorter.mAudioOutQueue.element() : mSorter.mAudioSrc.element();
    if (!gst_element_link_pads(audioOut, "src", muxer(), audioPad)) {
        LOG_ERROR << "Failed to link Audio Output -> Mux Audio Input";
        return STATUS_INVALID_OPERATION;
    }
    // The test audio passes the sorter untouched (the ordering sorter drops
    // the audio before the first frame itself).
    if (passThrough && !mInput.synthetic())
        startAudioWithFirstFrame(audioOut, mInput.source());
    return STATUS_OK;
}

StatusT MuxedSendPipeline::linkVideoThroughSorter(GstElement* encoded, const char* videoPad)
{
    if (!srcPadLinked(encoded) && !gst_element_link(encoded, mSorter.mVideoInQueue.element()))
        return STATUS_FAILED;
    GstElement* videoOut = mSorter.mPassThrough ? mSorter.mVideoOutQueue.element() : mSorter.mVideoSrc.element();
    if (!srcPadLinked(videoOut) && !gst_element_link_pads(videoOut, "src", muxer(), videoPad)) {
        LOG_ERROR << "Failed to link Video Output -> Mux Video Input";
        return STATUS_INVALID_OPERATION;
    }
    return STATUS_OK;
}

void MuxedSendPipeline::configureInput(PipelineConfig& config)
{
    (void)mInput.configure(config, mEncoder, mPattern);
}

GstElement* MuxedSendPipeline::configureEncoder(PipelineConfig& config)
{
    (void)mEncoder.configure(config);
    return mEncoder.outQueue().element();
}

void MuxedSendPipeline::configureAudio(PipelineConfig& config)
{
    if (mAudio)
        (void)mAudio->configure(config);
}

void MuxedSendPipeline::startClocks(int64_t watchPeriodUs)
{
    if (mAvSync)
        mAvSync->reset();
    mStats.reset();
    mClocks.startStats(kStatsPeriodUs);
    mClocks.startWatch(watchPeriodUs);
}

StatusT MuxedSendPipeline::refuseDestination(const std::string& reason)
{
    LOG_ERROR << reason;
    mAllowReconfiguration = true;
    sendStreamingStatusUpdate(kStatusInvalidUri);
    return STATUS_INVALID_PARAMETER;
}

GstStructure* MuxedSendPipeline::sinkStats() const
{
    GstStructure* stats = nullptr;
    g_object_get(mSink.element(), "stats", &stats, nullptr);
    return stats;
}

void MuxedSendPipeline::sendStreamingStatusUpdate(unsigned status)
{
    (void)sendTxStreamingStatus(mRouter, status, mStats);
}

// status thread
void MuxedSendPipeline::onStatsClock()
{
    if (mFakeSink)
        return;
    GstStructure* stats = sinkStats();
    if (!stats)
        return;
    const ByteTotals totals = byteTotals(stats);
    gst_structure_free(stats);
    if (std::optional<unsigned> status = mStats.update(totals.sent, totals.acked)) {
        LOG_INFO << "Frames RX " << mInput.source().stats().rx.load() << ", " << mStats;
        sendStreamingStatusUpdate(*status);
    } else {
        LOG_INFO << mProtocol << " streaming skipping invalid bitrate update\n";
    }
}

StatusT MuxedSendPipeline::stop()
{
    if (mEndOfStreamBound)
        return STATUS_OK;
    LOG_INFO << "Switch-off: ending the " << mProtocol << " stream (waiting at most " << kEndOfStreamBoundMs / 1000
             << " s for it to reach the peer)";
    mEndOfStreamBound = g_timeout_source_new(kEndOfStreamBoundMs);
    g_source_set_callback(mEndOfStreamBound, &MuxedSendPipeline::onEndOfStreamLate, this, nullptr);
    g_source_attach(mEndOfStreamBound, mMainLoop ? g_main_loop_get_context(mMainLoop.get()) : nullptr);
    // The stream ends where its last frame is: the audio the live muxer has
    // not yet written past it is left out.
    mLateGuard.endWith("video");
    endOfStreamWhenPlaying();
    return STATUS_OK;
}

bool MuxedSendPipeline::endSources()
{
    const bool video = mInput.end();
    // The audio source never ends by itself: the muxer ends its stream only
    // once every input has.
    return (!mAudio || endLiveSourceAtNextBuffer(mAudio->sourceElement().element())) && video;
}

// main-loop thread
gboolean MuxedSendPipeline::onEndOfStreamLate(gpointer self)
{
    auto* pipeline = static_cast<MuxedSendPipeline*>(self);
    LOG_WARNING << "Switch-off: the end of the " << pipeline->mProtocol << " stream did not reach the peer within "
                << kEndOfStreamBoundMs / 1000 << " s; the stream ends as it stands";
    pipeline->quitMainLoop();
    // Kept (destroyed) until the run ends, so that a later stop still finds
    // the stream ending.
    return G_SOURCE_REMOVE;
}

void MuxedSendPipeline::cancelEndOfStreamBound()
{
    if (!mEndOfStreamBound)
        return;
    g_source_destroy(mEndOfStreamBound);
    g_source_unref(mEndOfStreamBound);
    mEndOfStreamBound = nullptr;
}

void MuxedSendPipeline::onRunEnd()
{
    cancelEndOfStreamBound();
    // The sink's signals and the audio probe must not reach a pipeline that
    // is being torn down.
    if (mPipeline)
        gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    releaseSinkSignals();
    if (mAllowReconfiguration.load())
        sendStreamingStatusUpdate(kStatusReconfigure);
    if (mAvSync)
        mInput.source().setFrameCounterObserver(nullptr);
    mClocks.stop();
}

void MuxedSendPipeline::printStats()
{
    if (Syslog::verbosity < 6)
        return;
    LOG_INFO << "Pipeline Stats:\n  " << mStats << "\n  " << displayStats(mEncoder.fpsDisplay()) << "\n  "
             << mInput.source().stats() << "\n  " << mLateGuard.summary();
}
