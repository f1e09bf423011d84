/*
 * Builds and runs the two talkback chains, source to AAC decoder to sink, one fed by cloud frames
 * and one by a file. Both share the helpers that read the options, link the chain and set the
 * default configuration. At the end of a run the input and the sending stop first, then the wait
 * for the co-processor's releases begins, and the final counters are logged. The destructors
 * repeat the stops, so they also cover a pipeline whose run never ended normally.
 */
#include "talkback_pipelines.h"

#include <thread>

#include "options.h"
#include "util/log.h"
#include "util/os/file.h"

namespace Talkback {

namespace {

// A missing entry counts as false, so blocks are handed over unless --drop-all was given.
bool dropAllOf(const PipelineOptions& options)
{
    const bool* value = getOptionValue<bool>(options, kTalkbackOptionDropAll);
    return value && *value;
}

// A missing entry gives 0, which by the option's help text means no limit: sending goes on until
// the end of the stream.
uint32_t blockLimitOf(const PipelineOptions& options)
{
    const unsigned int* value = getOptionValue<unsigned int>(options, kTalkbackOptionCount);
    return value ? *value : 0;
}

// Adds the decoder group, the source and the sink and links source ->
// decoder -> sink.
StatusT buildChain(GstElement* pipeline, GstElement* source, AacDecoder& decoder, GstElement* sink)
{
    (void)decoder.addTo(pipeline);
    // The elements must be in the bin before they are linked, as GStreamer links elements that
    // share a parent. The bin also takes over their floating references.
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    if (!gst_element_link(source, decoder.input()) || !gst_element_link(decoder.output(), sink))
        return STATUS_FAILED;
    return STATUS_OK;
}

StatusT talkbackDefaults(PipelineConfig& config)
{
    config.mMode = PipelineConfig::Mode::Encode;
    config.mType = PipelineConfig::Type::Capture;
    return STATUS_OK;
}

// Puts the text in double quotes with a backslash before each quote or backslash, so the path's
// end is plain in the log. For example, a"b becomes "a\"b". One pass over the input keeps the
// added backslashes from being escaped again.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

void waitForReleases(const AudioSinkElement& sink, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    // With 10 blocks sent, 8 returned keeps waiting (9 < 10) and 9 returned ends it. With nothing
    // sent the condition is false at once, without a subtraction that could go below zero.
    while (sink.stats().returned.load() + 1 < sink.stats().sent.load()) {
        // The bound is checked before each sleep, so the wait can overrun it by about one sleep of
        // 500 ms. The steady clock keeps changes of the system time out of it.
        if (std::chrono::steady_clock::now() >= end) {
            LOG_WARNING << "Gave up waiting for the co-processor's releases: " << sink.stats();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

ZarpTalkbackRxPipeline::ZarpTalkbackRxPipeline(MessageRouter& router, const PipelineOptions& options)
    : AppSrcPipelineBase(router),
      mSource("zarp-talkback-src"),
      mDecoder("AACdec"),
      mSink(router, "talkback-sink", dropAllOf(options), blockLimitOf(options))
{ }

ZarpTalkbackRxPipeline::~ZarpTalkbackRxPipeline()
{
    // Streaming and the feed end before the elements they call into go; a
    // block waiting for a re-send gives up at once.
    mSource.stopFeeding();
    mSink.stopSending();
    gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    // Matters when buildPipeline() never ran: no bin has taken these elements over then, so
    // freeing the pipeline would not free them.
    releaseUnparented(mSource.element());
    releaseUnparented(mSink.element());
}

void ZarpTalkbackRxPipeline::printStats()
{
    LOG_DEBUG << mSink.stats();
}

StatusT ZarpTalkbackRxPipeline::getDefaultConfig(PipelineConfig& config)
{
    return talkbackDefaults(config);
}

// Both stops come before the wait; with frames still coming in, the sent count could keep rising
// and the releases would chase a moving target.
void ZarpTalkbackRxPipeline::onRunEnd()
{
    mSource.stopFeeding();
    mSink.stopSending();
    waitForReleases(mSink);
    LOG_DEBUG << mSink.stats();
}

StatusT ZarpTalkbackRxPipeline::buildPipeline()
{
    return buildChain(mPipeline.get(), mSource.element(), mDecoder, mSink.element());
}

// Stops at the first failure and returns its status. Configuring the source already attaches the
// frame callback and requests talkback, so frames may arrive on the client's thread while the
// decoder and the sink are still being configured.
StatusT ZarpTalkbackRxPipeline::configureElements(PipelineConfig& config)
{
    StatusT status = mSource.configure(config);
    if (status == STATUS_OK)
        status = mDecoder.configure(config);
    if (status == STATUS_OK)
        status = mSink.configure();
    return status;
}

ZarpTalkbackRxPipelineSim::ZarpTalkbackRxPipelineSim(MessageRouter& router, const PipelineOptions& options,
                                                     std::string path)
    : mDecoder("AACdec"),
      mSink(router, "talkback-sink", dropAllOf(options), blockLimitOf(options)),
      mPath(std::move(path))
{
    mFileSource.make("filesrc", "talkback-source");
}

ZarpTalkbackRxPipelineSim::~ZarpTalkbackRxPipelineSim()
{
    // There is no feed to stop here, as filesrc runs on the pipeline's own streaming thread, which
    // the change to NULL ends. Sending stops first so that a block waiting in the sink does not
    // hold up that change.
    mSink.stopSending();
    gst_element_set_state(mPipeline.get(), GST_STATE_NULL);
    releaseUnparented(mFileSource.element());
    releaseUnparented(mSink.element());
}

void ZarpTalkbackRxPipelineSim::printStats()
{
    LOG_DEBUG << mSink.stats();
}

StatusT ZarpTalkbackRxPipelineSim::getDefaultConfig(PipelineConfig& config)
{
    return talkbackDefaults(config);
}

void ZarpTalkbackRxPipelineSim::onRunEnd()
{
    mSink.stopSending();
    waitForReleases(mSink);
    LOG_DEBUG << mSink.stats();
}

StatusT ZarpTalkbackRxPipelineSim::buildPipeline()
{
    return buildChain(mPipeline.get(), mFileSource.element(), mDecoder, mSink.element());
}

StatusT ZarpTalkbackRxPipelineSim::configureElements(PipelineConfig& config)
{
    // Checked before anything is configured, because filesrc itself would report a missing file
    // only when the pipeline starts.
    if (!pathExists(mPath.c_str())) {
        LOG_WARNING << "Cannot find " << quoted(mPath)
                    << ". Shutting down.\n                 - Please locate the proper AAC file in the path.";
        mAllowReconfiguration = true;
        return STATUS_NOT_FOUND;
    }
    g_object_set(mFileSource.element(), "location", mPath.c_str(), nullptr);
    StatusT status = mDecoder.configure(config);
    if (status == STATUS_OK)
        status = mSink.configure();
    return status;
}

} // namespace Talkback
