/*
 * Exercises the pipeline base classes on real GStreamer elements, together with
 * applyPipelineConfig and mapStreamingStatus. ParsedPipeline builds a pipeline from a launch
 * description and records what its hooks received. The main loop runs on the test's own thread
 * inside run(), so a test that acts on a running pipeline starts a helper thread through
 * whenRunning, which holds its action back until the loop has served a call, and joins that thread
 * once run() has returned.
 */
#include "gst_pipeline/pipeline.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "gst_pipeline/element.h"
#include "message_router/router.h"
#include "util/testing/log_capture.h"

namespace {

using Testing::captureLog;

// A pipeline made of one parsed description, counting its hooks.
class ParsedPipeline : public PipelineBase {
public:
    explicit ParsedPipeline(const char* description, StatusT buildResult = STATUS_OK)
        : mDescription(description),
          mBuildResult(buildResult)
    { }

    StatusT buildPipeline() override
    {
        // A preset failure returns before anything is added, so the pipeline stays without
        // elements.
        if (mBuildResult != STATUS_OK)
            return mBuildResult;
        GstParseBin bin(mDescription, false);
        gst_bin_add(GST_BIN(mPipeline.get()), bin.element());
        return STATUS_OK;
    }
    StatusT configureElements(PipelineConfig& config) override
    {
        configuredOn = std::this_thread::get_id();
        // A mark for the tests: finding 77 in the caller's config shows that the hook worked on
        // that object and not on a copy.
        config.mMaxFrames = 77;
        return configureResult;
    }
    void onEos(GstMessage*) override { ++eosCount; }
    void onError(GError* error, const char*) override { errorMessage = error ? error->message : ""; }
    void onPlayFailed() override { ++playFailedCount; }

    std::thread::id configuredOn;
    StatusT configureResult = STATUS_OK;
    int eosCount = 0;
    int playFailedCount = 0;
    std::string errorMessage;

private:
    const char* mDescription;
    StatusT mBuildResult;
};

// Standard input replaced by a pipe while it lives.
class StdinPipe {
public:
    StdinPipe()
    {
        // EXPECT, not ASSERT: googletest's fatal assertions return from the function and do not
        // compile in a constructor.
        EXPECT_EQ(pipe2(mPipe, O_CLOEXEC), 0);
        // Keeps the real standard input under a second descriptor, so that the destructor can put
        // it back over descriptor 0.
        mSaved = dup(STDIN_FILENO);
        dup2(mPipe[0], STDIN_FILENO);
    }
    ~StdinPipe()
    {
        dup2(mSaved, STDIN_FILENO);
        close(mSaved);
        close(mPipe[0]);
        if (mPipe[1] >= 0)
            close(mPipe[1]);
    }
    void write(const std::string& text)
    {
        ASSERT_EQ(::write(mPipe[1], text.data(), text.size()), ssize_t(text.size()));
    }

private:
    int mPipe[2] = {-1, -1};
    int mSaved = -1;
};

// Runs fn on another thread once the pipeline's loop runs.
std::thread whenRunning(PipelineBase& pipeline, std::function<void()> fn)
{
    // The pipeline is captured by reference and fn by copy, so the caller must join the thread
    // before the pipeline goes out of scope.
    return std::thread([&pipeline, fn] {
        // Shared: the calls queued before the loop ran outlive this thread.
        auto running = std::make_shared<std::atomic<bool>>(false);
        while (!*running) {
            // A new call is queued about every 5 ms until one has run. Several may pile up before
            // the loop starts, which does no harm, as each just sets the same flag.
            pipeline.invoke([running] { *running = true; });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fn();
    });
}

TEST(PipelineBase, FailedBuildReturnsItsStatusAndWatchesNoBus)
{
    ParsedPipeline pipeline("fakesrc ! fakesink", STATUS_NOT_FOUND);
    EXPECT_EQ(pipeline.build(), STATUS_NOT_FOUND);
    // Without the bus watch an end-of-stream message reaches no hook.
    GstBus* bus = gst_element_get_bus(pipeline.pipeline());
    // The post takes over the message, so only the bus reference is released below.
    gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(pipeline.pipeline())));
    // Dispatches whatever is ready on the default context without blocking. A bus watch, had
    // build() left one, would deliver the message here and raise eosCount.
    while (g_main_context_iteration(nullptr, FALSE)) { }
    gst_object_unref(bus);
    EXPECT_EQ(pipeline.eosCount, 0);
}

// The quit is read as soon as the loop runs, often while the live source's
// first buffer still waits in the sink for PLAYING: an end of stream sent
// then hung the run within a few dozen rounds.
TEST(PipelineBase, UpperCaseQOnStandardInputEndsTheRunWithEndOfStream)
{
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        StdinPipe input;
        ParsedPipeline pipeline("videotestsrc is-live=true ! fakesink");
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        // Both lines are in the pipe before the loop starts, so the quit competes with the
        // source's start-up. The first line checks that other input does not get in the way.
        input.write("hello\nQuit\n");
        // Starts as the opposite of the expected status, so the check cannot pass unless run()
        // really assigned it. The other run tests do the same where they capture a result.
        StatusT result = STATUS_FAILED;
        const std::string log = captureLog([&] { result = pipeline.run(); });
        ASSERT_EQ(result, STATUS_OK);
        ASSERT_EQ(pipeline.eosCount, 1);
        ASSERT_NE(log.find("End-Of-Stream reached"), std::string::npos) << log;
    }
}

TEST(PipelineBase, OneErrorMessageEndsTheRunAsFailed)
{
    ParsedPipeline pipeline("videotestsrc is-live=true name=source ! fakesink");
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    std::thread poster = whenRunning(pipeline, [&pipeline] {
        // The lookup returns a reference of its own, which is dropped once the message is posted.
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "source");
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "broken frame");
        // The message keeps its own copy of the error, so the original is freed right after. "the
        // details" is the debug text expected in the log.
        gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), error, "the details"));
        g_error_free(error);
        gst_object_unref(source);
    });
    StatusT result = STATUS_OK;
    const std::string log = captureLog([&] { result = pipeline.run(); });
    poster.join();
    EXPECT_EQ(result, STATUS_FAILED);
    EXPECT_EQ(pipeline.getExitCode(), 1);
    EXPECT_EQ(pipeline.errorMessage, "broken frame");
    EXPECT_NE(log.find("Error received from element source: broken frame"), std::string::npos) << log;
    EXPECT_NE(log.find("Debugging information: the details"), std::string::npos) << log;
}

TEST(PipelineBase, PipelineThatCannotPlayFailsWithoutEnteringTheLoop)
{
    // Parsing does not open the file, so build() succeeds; the missing file shows only when run()
    // changes the pipeline's state. No helper thread is needed, because run() has to return by
    // itself.
    ParsedPipeline pipeline("filesrc location=/nonexistent/input.mov ! fakesink");
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    StatusT result = STATUS_OK;
    const std::string log = captureLog([&] { result = pipeline.run(); });
    EXPECT_EQ(result, STATUS_FAILED);
    EXPECT_EQ(pipeline.playFailedCount, 1);
    EXPECT_NE(log.find("Unable to set the pipeline to the playing state."), std::string::npos) << log;
}

class AppSrcPipeline : public AppSrcPipelineBase {
public:
    explicit AppSrcPipeline(MessageRouter& router)
        : AppSrcPipelineBase(router)
    { }
    StatusT buildPipeline() override
    {
        GstParseBin bin("appsrc name=input is-live=true format=time ! fakesink", false);
        gst_bin_add(GST_BIN(mPipeline.get()), bin.element());
        mSource = gst_bin_get_by_name(GST_BIN(bin.element()), "input");
        gst_object_unref(mSource); // the bin keeps it
        return STATUS_OK;
    }
    GstElement* getAppSrc() override { return mSource; }

private:
    GstElement* mSource = nullptr;
};

TEST(AppSrcPipelineBase, StopDrainsThePipelineAndTheRunSucceeds)
{
    Router router;
    AppSrcPipeline pipeline(router);
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    std::thread stopper = whenRunning(pipeline, [&pipeline] {
        // The push takes ownership of each buffer. The stop is queued only after all three are in,
        // so the end of stream has data ahead of it to drain.
        for (int i = 0; i < 3; ++i)
            gst_app_src_push_buffer(GST_APP_SRC(pipeline.getAppSrc()), gst_buffer_new_allocate(nullptr, 16, nullptr));
        // Handed to the loop's thread instead of being called from this helper.
        pipeline.invoke([&pipeline] { pipeline.stop(); });
    });
    StatusT result = STATUS_FAILED;
    const std::string log = captureLog([&] { result = pipeline.run(); });
    stopper.join();
    EXPECT_EQ(result, STATUS_OK);
    EXPECT_NE(log.find("End-Of-Stream reached"), std::string::npos) << log;
}

TEST(EmptyPipeline, IdlesUntilStoppedAndAsksForNoMode)
{
    EmptyPipeline pipeline;
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    PipelineConfig config;
    // Both fields are set away from the values expected of an untouched config: Mode::None
    // afterwards proves that the hook wrote the mode, and a surviving Playback that it left the
    // type alone.
    config.mMode = PipelineConfig::Mode::Decode;
    config.mType = PipelineConfig::Type::Playback;
    EXPECT_EQ(pipeline.getDefaultConfig(config), STATUS_OK);
    EXPECT_EQ(config.mMode, PipelineConfig::Mode::None);
    EXPECT_EQ(config.mType, PipelineConfig::Type::Playback);
    // The outer function runs on the helper thread and only queues the inner one, which stops the
    // pipeline on the loop's thread. run() then returns with the elements already back in the NULL
    // state.
    std::thread stopper = whenRunning(pipeline, [&pipeline] { pipeline.invoke([&pipeline] { pipeline.stop(); }); });
    EXPECT_EQ(pipeline.run(), STATUS_OK);
    stopper.join();
    EXPECT_EQ(GST_STATE(pipeline.pipeline()), GST_STATE_NULL);
}

TEST(PipelineBase, DefaultsOfTheHooks)
{
    // Neither built nor run, so these are the answers a program gets from hooks it does not
    // override, and stop() must accept a pipeline that was not started.
    ParsedPipeline pipeline("fakesrc ! fakesink");
    PipelineConfig config;
    EXPECT_EQ(pipeline.getDefaultConfig(config), STATUS_OK);
    EXPECT_EQ(config.mMode, PipelineConfig::Mode::Encode);
    EXPECT_EQ(config.mType, PipelineConfig::Type::Capture);
    EXPECT_EQ(pipeline.stop(), STATUS_OK);
    EXPECT_FALSE(pipeline.isPlaying());
    EXPECT_TRUE(pipeline.acceptsConfiguration());
    EXPECT_FALSE(pipeline.allowReconfiguration());
    EXPECT_EQ(pipeline.reconfigurationWaitSeconds(), 0u);
    EXPECT_EQ(pipeline.getExitCode(), 0);
    EXPECT_STREQ(GST_OBJECT_NAME(pipeline.pipeline()), "zentrel");
}

TEST(ApplyPipelineConfig, RunsAtOnceBeforeTheLoopAndHandsBackTheResult)
{
    ParsedPipeline pipeline("fakesrc ! fakesink");
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    // A status that differs from the hook's default, so that finding it in the result shows it was
    // passed through.
    pipeline.configureResult = STATUS_INVALID_PARAMETER;
    PipelineConfig config;
    EXPECT_EQ(applyPipelineConfig(pipeline, config), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pipeline.configuredOn, std::this_thread::get_id());
    EXPECT_EQ(config.mMaxFrames, 77u);
}

TEST(ApplyPipelineConfig, FromAnotherThreadRunsOnTheMainLoop)
{
    ParsedPipeline pipeline("videotestsrc is-live=true ! fakesink");
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    StatusT applied = STATUS_FAILED;
    std::thread configurer = whenRunning(pipeline, [&] {
        PipelineConfig config;
        // The helper waits here for the hook's status and queues the quit only afterwards, so the
        // loop is still running when the hook is due. applied is read after the join.
        applied = applyPipelineConfig(pipeline, config);
        pipeline.invoke([&pipeline] { pipeline.quit(); });
    });
    EXPECT_EQ(pipeline.run(), STATUS_OK);
    configurer.join();
    EXPECT_EQ(applied, STATUS_OK);
    EXPECT_EQ(pipeline.configuredOn, std::this_thread::get_id());
}

TEST(PipelineBase, InvokedFunctionStillQueuedAtDestructionNeverRuns)
{
    // Declared outside the block so that it outlives the pipeline; a function that did run late
    // could still write to it.
    std::atomic<bool> ran{false};
    {
        ParsedPipeline pipeline("fakesrc ! fakesink");
        // Another thread owns the default context, so the function queues.
        std::atomic<bool> acquired{false}, release{false};
        std::thread owner([&] {
            g_main_context_acquire(nullptr);
            acquired = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g_main_context_release(nullptr);
        });
        while (!acquired)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pipeline.invoke([&ran] { ran = true; });
        // The context is given up while the pipeline still exists, but nobody iterates it before
        // the block ends. The function is therefore still queued when the destructor runs.
        release = true;
        owner.join();
    }
    // With the pipeline gone, this runs anything left on the default context; a call that had
    // survived would set the flag here.
    while (g_main_context_iteration(nullptr, FALSE)) { }
    EXPECT_FALSE(ran);
}

TEST(PipelineBase, AnotherThreadNeverRunsAnInvokedFunctionItselfButTheWaitingLoopDoes)
{
    ParsedPipeline pipeline("fakesrc ! fakesink");
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    // The loop does not run and nobody owns its context: still the calling
    // thread only queues the function (it may hold locks the function's
    // work must not wait under) and returns at once.
    std::atomic<bool> ranElsewhere{false};
    // A default-constructed id stands for no thread, so it doubles as the "has not run" value
    // checked after the join.
    std::thread::id ranOn;
    std::thread caller([&] {
        pipeline.invoke([&] {
            ranOn = std::this_thread::get_id();
            ranElsewhere = ranOn != std::this_thread::get_id();
        });
        // Queued second, so the function above gets its turn before the loop is told to quit.
        pipeline.invoke([&pipeline] { pipeline.quitMainLoop(); });
    });
    // The join comes before ranOn is read: the id is a plain variable, and the join orders the
    // threads' accesses to it.
    caller.join();
    EXPECT_EQ(ranOn, std::thread::id()) << "nothing ran on the caller's thread";
    // False means that a quit ended the wait, true that the time ran out. The second call gets
    // true because the first one used up the queued quit.
    EXPECT_FALSE(pipeline.runMainLoopFor(30)) << "the queued quit ends the wait, not its time";
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "the loop's thread ran it";

    EXPECT_TRUE(pipeline.runMainLoopFor(1)) << "without a quit the wait runs its time";
}

TEST(MapStreamingStatus, MapsEveryStateAndClampsTheRest)
{
    // The index is the state and the entry its mapped value. States 0 to 5 and 9 map to
    // themselves; the others are reordered, for example 6 to 8, 7 to 6 and 10 to 12.
    const uint32_t expected[] = {0, 1, 2, 3, 4, 5, 8, 6, 7, 9, 12, 10, 11};
    for (uint32_t state = 0; state < 13; ++state)
        EXPECT_EQ(mapStreamingStatus(state), expected[state]) << "state " << state;
    // The first value past the table and the largest possible one both give 3, the same result as
    // state 3.
    EXPECT_EQ(mapStreamingStatus(13), 3u);
    EXPECT_EQ(mapStreamingStatus(0xFFFFFFFF), 3u);
}

} // namespace
