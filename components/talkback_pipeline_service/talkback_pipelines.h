#pragma once

#include <chrono>
#include <string>

#include "gst_pipeline/aac_decoder.h"
#include "gst_pipeline/audio_sink.h"
#include "gst_pipeline/pipeline.h"
#include "gst_pipeline/pipeline_option.h"
#include "zarp_source_element.h"

namespace Talkback {

// The release wait at the end of a run: the co-processor releases all but
// at most one of the blocks sent, or the wait gives up after this long (the
// sink then drops what is still held).
constexpr std::chrono::seconds kReleaseWait{5};

// Waits, 500 ms at a time, until returned + 1 >= sent or the bound is over.
void waitForReleases(const AudioSinkElement& sink, std::chrono::milliseconds bound = kReleaseWait);

// tolvex's talkback pipeline: nubrix's ADTS frames (ZarpSourceElement) ->
// the AAC decoder group "AACdec" -> "talkback-sink", which hands the PCM
// blocks to the co-processor on message 8. Ctrl-C quits the main loop at
// once; the run's end stops the feed, then waits for the releases.
class ZarpTalkbackRxPipeline : public AppSrcPipelineBase {
public:
    ZarpTalkbackRxPipeline(MessageRouter& router, const PipelineOptions& options);
    ~ZarpTalkbackRxPipeline() override;

    StatusT stop() override { return quit(); }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return false; }
    void onRunEnd() override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;
    GstElement* getAppSrc() override { return mSource.element(); }

    const AudioSinkElement& sink() const { return mSink; }

private:
    ZarpSourceElement mSource;
    AacDecoder mDecoder;
    AudioSinkElement mSink;
};

// The same chain fed from an ADTS file through filesrc, for exercising the
// decoding and the hand-over without a cloud connection; it ends at the
// file's end. A missing file is reported, and the program then waits before
// it exits (allowReconfiguration).
class ZarpTalkbackRxPipelineSim : public PipelineBase {
public:
    ZarpTalkbackRxPipelineSim(MessageRouter& router, const PipelineOptions& options, std::string path);
    ~ZarpTalkbackRxPipelineSim() override;

    StatusT stop() override { return quit(); }
    void printStats() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return mAllowReconfiguration; }
    void onRunEnd() override;
    StatusT buildPipeline() override;
    StatusT configureElements(PipelineConfig& config) override;

    const AudioSinkElement& sink() const { return mSink; }

private:
    bool mAllowReconfiguration = false;
    Element mFileSource;
    AacDecoder mDecoder;
    AudioSinkElement mSink;
    std::string mPath;
};

} // namespace Talkback
