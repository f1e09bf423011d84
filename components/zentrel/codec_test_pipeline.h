#pragma once

#include <gst/app/gstappsink.h>

#include <atomic>

#include "gst_pipeline/element.h"
#include "gst_pipeline/pipeline.h"

class MessageRouter;

// The common part of the two codec self-tests: a local source through one
// codec bin into an application sink. The first output sample passes the
// test: message 96 goes to the co-processor and the source is stopped. The
// final report sends 96 again after a pass; after a failure it sends 97
// every millisecond, for ever, until the program is ended from outside (the
// co-processor waits for that report).
//
//   "source" -> "sourceCaps" -> codec bin -> "sink" (appsink)
class CodecTestPipeline : public PipelineBase {
public:
    static constexpr uint16_t kTestPassed = 96;
    static constexpr uint16_t kTestFailed = 97;

    // End of stream into the source.
    StatusT stop() override;
    void printStats() override;
    bool acceptsConfiguration() override { return mTestPassed.load(); }
    StatusT getDefaultConfig(PipelineConfig& config) override;
    bool allowReconfiguration() override { return true; }
    StatusT buildPipeline() override;

    bool passed() const { return mTestPassed.load(); }

protected:
    CodecTestPipeline(MessageRouter& router, const char* sourceFactory, const char* passLine);

    // The codec bin: added to the bin, its input and output elements.
    virtual StatusT addCodecToBin() = 0;
    virtual GstElement* codecInput() = 0;
    virtual GstElement* codecOutput() = 0;
    // True when the sample counts as a pass (streaming thread).
    virtual bool samplePasses(GstSample* sample) = 0;

    // The sink's signal and settings; called first by configureElements().
    void configureSink();

    MessageRouter& mRouter;
    Element mSource;
    Element mSourceCaps;
    Element mSink;

private:
    // streaming thread
    static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data);
    void sendResult(uint16_t id, const char* failure);

    std::atomic<bool> mTestPassed{false};
    const char* mPassLine;
    gulong mSampleHandler = 0;
};
