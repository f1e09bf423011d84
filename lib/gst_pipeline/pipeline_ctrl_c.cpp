/*
 * Logs each Ctrl-C and queues a stop on the attached pipeline; with none attached, the log line is
 * all that happens.
 */
#include "gst_pipeline/pipeline_ctrl_c.h"

#include "util/log.h"

void PipelineCtrlC::setPipeline(PipelineBase* pipeline)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPipeline = pipeline;
}

void PipelineCtrlC::onEvent()
{
    LOG_INFO << "\nCtrl-C pressed";
    std::lock_guard<std::mutex> lock(mMutex);
    if (PipelineBase* pipeline = mPipeline)
        pipeline->invoke([pipeline] { (void)pipeline->stop(); });
}
