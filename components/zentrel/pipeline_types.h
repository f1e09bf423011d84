#pragma once

#include <map>
#include <memory>
#include <string>

#include "gst_pipeline/pipeline_option.h"

class Dispatcher;
class MessageRouter;
class PipelineBase;

// zentrel's pipeline type, 0 to 20, as the type option names it.
enum PipelineTypeId : int {
    kTypeUnknown = 0,
    kTypeEncodeTest = 1,
    kTypeDecodeTest = 2,
    kTypeCapture = 3,
    kTypePlayback = 4,
    kTypeCpTpg = 5,
    kTypePbMov = 6,
    kTypePbYuv = 7,
    kTypeCpMov = 8,
    kTypeCpYuv = 9,
    kTypeLoop = 10,
    kTypeStreamTxRtmp = 11,
    kTypeStreamTxZarp = 12,
    kTypeStreamTxZarpLocal = 13,
    kTypeStreamRxZarp = 14,
    kTypeStreamTxRtmps = 15,
    kTypeStreamTxNdi = 16,
    kTypeStreamRxNdi = 17,
    kTypeStreamTxSrt = 18,
    kTypeStreamRxSrt = 19,
    kTypeStreamTx = 20,
    kTypeLast = 20,
};

// The 28 names of the type option; several share a number.
const std::map<std::string, int>& pipelineTypeMap();
// The first name in the map's sorted order with the value; "unknown" when
// none has it.
const char* pipelineTypeName(int type);

// The pipeline of the type; null for a type without a pipeline (above 20, or
// a type whose class this build does not have). It does not build the graph.
std::unique_ptr<PipelineBase> createPipeline(MessageRouter& router, int type, const PipelineOptions& options,
                                             Dispatcher* dispatcher);
