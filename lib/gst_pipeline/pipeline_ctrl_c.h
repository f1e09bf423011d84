#pragma once

#include <csignal>
#include <mutex>

#include "event/event.h"
#include "gst_pipeline/pipeline.h"

// SIGINT for the audio programs, served on their "service" thread only: it
// stops the running pipeline through the pipeline's own main loop. The
// pipeline is attached only while it runs; detaching waits for a stop being
// handed over, so the pipeline may go right after.
//
//   PipelineCtrlC ctrlC(SIGINT, serviceDispatcher);   // armed there by runPipelineService
//   ctrlC.setPipeline(pipeline); pipeline->run(); ctrlC.setPipeline(nullptr);
class PipelineCtrlC : public SigEvent {
public:
    PipelineCtrlC(int signal, Dispatcher* dispatcher)
        : SigEvent(signal, dispatcher)
    { }

    // main thread
    void setPipeline(PipelineBase* pipeline);
    // service thread
    void onEvent() override;

private:
    // Guards mPipeline.
    std::mutex mMutex;
    PipelineBase* mPipeline = nullptr;
};
