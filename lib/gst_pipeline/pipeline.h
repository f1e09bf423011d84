#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "gst_pipeline/gst_ptr.h"
#include "gst_pipeline/pipeline_config.h"
#include "util/status.h"

class ConfigInjectorInterface;
class MessageRouter;

// The base of every GStreamer pipeline of the system. It owns the
// GstPipeline "zentrel", its bus and a GLib main loop on the default
// context. A derived class builds its elements in buildPipeline(), applies a
// configuration in configureElements() and overrides the hooks through which
// its program drives it.
//
// The owner's calling order: construct -> build() -> getDefaultConfig() ->
// fill in options -> applyPipelineConfig() -> onRunStart() -> run() ->
// printStats() -> onRunEnd() -> destroy.
//
// Threads: the main loop runs on the thread that builds the pipeline and
// calls run(); bus messages and standard-input lines are handled there. Other
// threads reach the pipeline only through invoke() or thread-safe GStreamer
// calls.
class PipelineBase {
public:
    PipelineBase();
    virtual ~PipelineBase();
    PipelineBase(const PipelineBase&) = delete;
    PipelineBase& operator=(const PipelineBase&) = delete;

    // Sets the pipeline to PLAYING and runs the main loop until an error or
    // end-of-stream message, quit() or stop() ends it. STATUS_FAILED when the
    // pipeline cannot play or any error message was seen.
    virtual StatusT run();
    // Ends a run from outside; called on the main-loop thread (invoke()).
    virtual StatusT stop() { return STATUS_OK; }
    virtual void setConfigInjector(ConfigInjectorInterface*) { }
    virtual void printStats() { }
    // True: a new configuration needs a restart.
    virtual bool isPlaying() { return false; }
    // False: configuration messages are refused.
    virtual bool acceptsConfiguration() { return true; }
    // Mode Encode, type Capture.
    virtual StatusT getDefaultConfig(PipelineConfig& config);
    // The number of error messages the bus delivered.
    virtual int getExitCode() { return mExitCode; }
    // True: after the run the program waits for a reconfiguration, for
    // reconfigurationWaitSeconds() but at least 15 s.
    virtual bool allowReconfiguration() { return false; }
    virtual unsigned reconfigurationWaitSeconds() { return 0; }
    // The co-processor sent a configuration equal to the current one.
    virtual void onConfigurationConfirmed() { }
    virtual void onRunStart() { }
    virtual void onRunEnd() { }
    virtual void onPlayFailed() { }
    virtual StatusT buildPipeline() = 0;
    virtual StatusT configureElements(PipelineConfig&) { return STATUS_OK; }
    // Quits the main loop when it runs.
    virtual StatusT quit();
    virtual void onEos(GstMessage*) { }
    // The debug text may be null.
    virtual void onError(GError*, const char*) { }

    // Builds and wires the pipeline: buildPipeline(), then the standard-input
    // watch ("q" sends end-of-stream) and the bus watch. A failing
    // buildPipeline() is returned at once, with nothing else set up.
    StatusT build();

    // Runs the function once on the main loop's thread: at once when called
    // there (from inside the loop, or while the loop does not run), else
    // queued for the loop; a caller on another thread never runs it itself,
    // so it holds none of that thread's locks and the call returns at once.
    // A function still pending when the pipeline is destroyed never runs.
    void invoke(std::function<void()> function);

    // Runs the main loop (the queued invoke() functions among it) for up to
    // the given seconds or until quitMainLoop(). Whether it ran the time out.
    bool runMainLoopFor(unsigned seconds);
    void runMainLoop();
    void quitMainLoop();
    // A graph dump of the pipeline with every detail (written only when
    // GStreamer's dump directory is set).
    void dumpDot(const char* name);

    GstElement* pipeline() const { return mPipeline.get(); }

protected:
    GstObjectPtr<GstElement> mPipeline;
    GstObjectPtr<GstBus> mBus;
    std::unique_ptr<GMainLoop, GlibUnref<GMainLoop, g_main_loop_unref>> mMainLoop;
    // Made by build(); null before.
    std::unique_ptr<GIOChannel, GlibUnref<GIOChannel, g_io_channel_unref>> mStdinChannel;
    int mExitCode = 0;
    // What the graph dumps show; pipelines whose properties carry secrets
    // (a stream key in a location, a passphrase in a URI) show
    // kGraphWithoutProperties: everything but the properties.
    static constexpr GstDebugGraphDetails kGraphWithoutProperties = GstDebugGraphDetails(
        GST_DEBUG_GRAPH_SHOW_ALL & ~GST_DEBUG_GRAPH_SHOW_NON_DEFAULT_PARAMS & ~GST_DEBUG_GRAPH_SHOW_FULL_PARAMS);
    GstDebugGraphDetails mGraphDetails = GST_DEBUG_GRAPH_SHOW_ALL;

    // Ends the run with an end of stream (endSources()) once the pipeline
    // plays: at once when it does, else when it gets there. The loop's
    // thread.
    void endOfStreamWhenPlaying();
    // Starts the end of stream at the pipeline's sources; false when one
    // refused it. By default the pipeline hands the event to every source.
    virtual bool endSources();

private:
    static gboolean onStdinLine(GIOChannel* channel, GIOCondition condition, gpointer data);
    static void busMessageCallback(GstBus* bus, GstMessage* message, gpointer data);
    static void onStateChanged(GstBus* bus, GstMessage* message, gpointer data);
    void onBusMessage(GstMessage* message);
    void sendEndOfStream();

    guint mStdinWatch = 0;
    bool mBusWatched = false;
    // An end of stream asked for before the pipeline played; the loop's
    // thread only.
    bool mEndOfStreamWanted = false;
    // The thread that builds and runs the pipeline: invoke() runs functions
    // at once only there. Set at construction, again by runMainLoop().
    std::atomic<std::thread::id> mLoopThread{std::this_thread::get_id()};
    // Watched by every pending invoke(): once it is gone a function still
    // queued on the loop does not reach the destroyed pipeline.
    std::shared_ptr<int> mLifetime = std::make_shared<int>(0);
};

// The base of the pipelines whose video enters through an application
// source; its elements talk to the co-processor through the router.
class AppSrcPipelineBase : public PipelineBase {
public:
    explicit AppSrcPipelineBase(MessageRouter& router)
        : mRouter(router)
    { }

    // End of stream on the application source: the pipeline drains and the
    // run ends through the normal end-of-stream path.
    StatusT stop() override;
    // The pipeline's input application source.
    virtual GstElement* getAppSrc() = 0;

protected:
    MessageRouter& mRouter;
};

// The pipeline that does nothing: it idles on its main loop until stopped.
class EmptyPipeline : public PipelineBase {
public:
    StatusT run() override;
    StatusT stop() override;
    StatusT getDefaultConfig(PipelineConfig& config) override;
    StatusT buildPipeline() override { return STATUS_OK; }
};

// Applies the configuration on the pipeline's main-loop thread:
// configureElements(), then the graph dump "pipeline_config"; the result of
// configureElements(). From another thread it waits for the loop to run it
// (STATUS_TIMEOUT when the loop does not within 10 s).
StatusT applyPipelineConfig(PipelineBase& pipeline, PipelineConfig& config);

// A streaming pipeline's state as the status code reported to the
// co-processor.
uint32_t mapStreamingStatus(uint32_t state);
