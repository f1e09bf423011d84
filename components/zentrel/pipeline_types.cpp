#include "pipeline_types.h"

#include "gst_pipeline/pipeline.h"

const std::map<std::string, int>& pipelineTypeMap()
{
    static const std::map<std::string, int> types = {
        {"unknown", kTypeUnknown},
        {"encode_test", kTypeEncodeTest},
        {"decode_test", kTypeDecodeTest},
        {"capture", kTypeCapture},
        {"cp", kTypeCapture},
        {"cp_mov", kTypeCpMov},
        {"cp_tpg", kTypeCpTpg},
        {"cp_yuv", kTypeCpYuv},
        {"loop", kTypeLoop},
        {"playback", kTypePlayback},
        {"pb", kTypePlayback},
        {"pb_mov", kTypePbMov},
        {"pb_yuv", kTypePbYuv},
        {"stream_tx", kTypeStreamTx},
        {"stream_tx_rtmp", kTypeStreamTxRtmp},
        {"stream_tx_rtmps", kTypeStreamTxRtmps},
        {"stream_tx_rtsp", kTypeStreamTxRtmp},
        {"stream_tx_orvik", kTypeStreamTxZarp},
        {"stream_tx_zarp", kTypeStreamTxZarp},
        {"stream_tx_zarp_local", kTypeStreamTxZarpLocal},
        {"stream_rx_orvik", kTypeStreamRxZarp},
        {"stream_rx_zarp", kTypeStreamRxZarp},
        {"stream_tx_ndi", kTypeStreamTxNdi},
        {"stream_rx_ndi", kTypeStreamRxNdi},
        {"stream_tx_srt", kTypeStreamTxSrt},
        {"srt_tx", kTypeStreamTxSrt},
        {"stream_rx_srt", kTypeStreamRxSrt},
        {"srt_rx", kTypeStreamRxSrt},
    };
    return types;
}

const char* pipelineTypeName(int type)
{
    for (const auto& entry : pipelineTypeMap())
        if (entry.second == type)
            return entry.first.c_str();
    return "unknown";
}

std::unique_ptr<PipelineBase> createPipeline(MessageRouter& router, int type, const PipelineOptions& options,
                                             Dispatcher* dispatcher)
{
    (void)router;
    (void)options;
    (void)dispatcher;
    switch (type) {
    case kTypeUnknown:
    case kTypeStreamRxSrt:
        return std::make_unique<EmptyPipeline>();
    // The local and test pipelines (types 1 to 10) and the streaming
    // pipelines (11 to 18 and 20) are not part of this build yet: their
    // types make no pipeline, and the program ends as for an unknown type.
    default:
        return nullptr;
    }
}
