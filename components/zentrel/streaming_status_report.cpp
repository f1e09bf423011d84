/*
 * Packs a stream's state into five words for the co-processor: each public function fills its own
 * layout, and the shared helper sends it, logs a failure and still returns the router's status.
 */
#include "streaming_status_report.h"

#include "gst_pipeline/pipeline.h"
#include "message_router/message_catalogue.h"
#include "util/log.h"

namespace {

// The reference to an array of five ties the caller's words to the count passed on.
StatusT sendReport(MessageRouter& router, const uint32_t (&words)[5])
{
    const StatusT status = router.send(CoproData::STREAMING_STATUS, words, 5);
    if (status != STATUS_OK)
        LOG_ERROR << "Failed to send streaming status update";
    return status;
}

} // namespace

StatusT sendTxStreamingStatus(MessageRouter& router, unsigned status, const TxByteStats& stats)
{
    const uint32_t words[5] = {mapStreamingStatus(status), static_cast<uint32_t>(stats.bitrate()), stats.pendingBytes(),
                               0, 0};
    return sendReport(router, words);
}

StatusT sendNdiReceiverStatus(MessageRouter& router, unsigned receivers)
{
    const uint32_t words[5] = {1, 0, 0, receivers, 0};
    return sendReport(router, words);
}
