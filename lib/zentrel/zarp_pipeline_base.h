#pragma once

#include "gst_pipeline/pipeline.h"
#include "orvik/zarp_running_status.h"

class MessageRouter;

// The base of zentrel's ZARP pipelines: an application-source pipeline that
// reports the ZARP streaming state to the co-processor as the streaming
// status report (message 121).
class ZarpPipelineBase : public AppSrcPipelineBase {
public:
    explicit ZarpPipelineBase(MessageRouter& router)
        : AppSrcPipelineBase(router)
    { }

    // The pipeline's streaming status code of a ZARP state; 0 for a value
    // outside 0 to 5.
    static int toStreamingStatus(ZarpRunningStatus status);
    // Message 121: {mapStreamingStatus(status), 2000 when status is 9 else 0,
    // 0, receivers, quality}. A refused send is logged, not repeated. Any
    // thread.
    void sendStreamingStatusUpdate(int status, int connQuality, unsigned int numReceivers);
};
