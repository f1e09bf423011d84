/*
 * Maps the names of the type option to type numbers and builds the pipeline object for a number.
 * One static table serves both directions: callers look names up in it, and pipelineTypeName
 * searches it by value. createPipeline works from the number alone, so aliases are already
 * resolved by then. A new type needs its enum value, at least one table entry and a case in the
 * switch.
 */
#include "pipeline_types.h"

#include "appsrc_appsink_pipeline.h"
#include "appsrc_vcu_mov_pipeline.h"
#include "appsrc_yuv_pipeline.h"
#include "decode_pipeline.h"
#include "decode_test_pipeline.h"
#include "encode_pipeline.h"
#include "encode_test_pipeline.h"
#include "gst_pipeline/pipeline.h"
#include "mov_vcu_appsink_pipeline.h"
#include "options.h"
#include "pipeline_parts.h"
#include "stream_orvik_pipeline.h"
#include "zarp_rx_pipeline.h"
#include "streaming_tx_rtmp_pipeline.h"
#include "streaming_tx_srt_pipeline.h"
#include "ndi_rx_pipeline.h"
#include "streaming_tx_ndi_pipeline.h"
#include "tpg_vcu_mov_pipeline.h"
#include "util/log.h"
#include "yuv_appsink_pipeline.h"

// Built on the first call and kept until the process exits, so the reference, and the pointers
// pipelineTypeName takes from the keys, stay valid.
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
    // The map iterates in key order, not in the order written above: 4 gives "pb" rather than
    // "playback", and 18 gives "srt_tx" rather than "stream_tx_srt".
    for (const auto& entry : pipelineTypeMap())
        if (entry.second == type)
            return entry.first.c_str();
    // The table's own entry for 0 gives the same text, so a caller cannot tell type 0 from a
    // number without a name.
    return "unknown";
}

std::unique_ptr<PipelineBase> createPipeline(MessageRouter& router, int type, const PipelineOptions& options,
                                             Dispatcher* dispatcher)
{
    switch (type) {
    // These two get a real object that a caller can use without a null check, unlike the numbers
    // that reach the default case.
    case kTypeUnknown:
    case kTypeStreamRxSrt:
        return std::make_unique<EmptyPipeline>();
    case kTypeEncodeTest:
        return std::make_unique<EncodeTestPipeline>(router, options);
    case kTypeDecodeTest:
        return std::make_unique<DecodeTestPipeline>(router);
    case kTypeCapture:
        return std::make_unique<EncodePipeline>(router, options);
    case kTypePlayback:
        return std::make_unique<DecodePipeline>(router, options);
    case kTypeCpTpg:
        return std::make_unique<TpgVcuMovPipeline>(options);
    case kTypePbMov:
        return std::make_unique<MovVcuAppSinkPipeline>(router, options);
    case kTypePbYuv:
        return std::make_unique<YuvAppSinkPipeline>(router, options);
    case kTypeCpMov:
        return std::make_unique<AppSrcVcuMovPipeline>(router, options);
    case kTypeCpYuv:
        return std::make_unique<AppSrcYuvPipeline>(router, options);
    case kTypeLoop:
        return std::make_unique<AppSrcAppSinkPipeline>(router, options);
    // One class serves both types; the flag is true for 13 and false for 12. Only this class and
    // ZarpRxPipeline are given the dispatcher.
    case kTypeStreamTxZarp:
    case kTypeStreamTxZarpLocal:
        return std::make_unique<StreamOrvikPipeline>(router, options, type == kTypeStreamTxZarpLocal, dispatcher);
    case kTypeStreamRxZarp:
        return std::make_unique<ZarpRxPipeline>(router, options, dispatcher);
    // Plain "stream_tx" (20) builds exactly what "stream_tx_rtmp" (11) does. RTMPS uses the same
    // class with the flag set to true.
    case kTypeStreamTxRtmp:
    case kTypeStreamTx:
        return std::make_unique<MuxedSend<StreamTxRtmpPipeline>>(router, false, options);
    case kTypeStreamTxRtmps:
        return std::make_unique<MuxedSend<StreamTxRtmpPipeline>>(router, true, options);
    case kTypeStreamTxSrt:
        return std::make_unique<MuxedSend<StreamTxSrtPipeline>>(router, options);
    case kTypeStreamTxNdi:
        return std::make_unique<StreamTxNdiPipeline>(router, options);
    case kTypeStreamRxNdi:
        return std::make_unique<NdiRxPipeline>(router, options);
    // Every number from 0 to 20 has a case, so only values outside the enum, such as -1 or 21, end
    // here.
    default:
        return nullptr;
    }
}
