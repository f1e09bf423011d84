#pragma once

// Test support: running a pipeline on the test's main thread the way a
// program does, with a guard against a run that never ends. Only tests
// include this.

#include <chrono>
#include <thread>

#include "gst_pipeline/pipeline.h"

namespace Testing {

// PipelineBase::run(), quit after the timeout; timedOut tells which ended it.
inline StatusT runPipeline(PipelineBase& pipeline, unsigned timeoutSeconds, bool* timedOut = nullptr)
{
    struct Guard {
        PipelineBase* pipeline;
        bool fired = false;
    } guard{&pipeline};
    const guint timer = g_timeout_add_seconds(
        timeoutSeconds,
        [](gpointer data) -> gboolean {
            auto* g = static_cast<Guard*>(data);
            g->fired = true;
            g->pipeline->quit();
            return G_SOURCE_REMOVE;
        },
        &guard);
    const StatusT status = pipeline.run();
    if (!guard.fired)
        g_source_remove(timer);
    if (timedOut)
        *timedOut = guard.fired;
    return status;
}

// Waits (up to the timeout) until the run has asked the pipeline to play (a
// live pipeline completes the change only when data reaches its sinks).
inline bool waitForPlaying(PipelineBase& pipeline, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (GST_STATE_TARGET(pipeline.pipeline()) != GST_STATE_PLAYING) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace Testing
