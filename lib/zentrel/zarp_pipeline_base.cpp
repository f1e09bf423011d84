/*
 * Turns a ZARP running state into a numeric status code and sends such codes to the co-processor
 * through the message router. The two steps are separate: sendStreamingStatusUpdate takes a code,
 * not a ZarpRunningStatus, and maps it once more before sending.
 */
#include "zentrel/zarp_pipeline_base.h"

#include "message_router/message_catalogue.h"
#include "message_router/message_router.h"
#include "util/log.h"

namespace {

constexpr uint16_t kStreamingStatusReport = CoproData::STREAMING_STATUS;
// The status code of a show starting, reported with its bit-rate word.
constexpr int kStartingStatus = 9;
constexpr uint32_t kStartingBitRate = 2000;

} // namespace

int ZarpPipelineBase::toStreamingStatus(ZarpRunningStatus status)
{
    switch (status) {
    case NotInShow:
        return 0;
    case InShowNotStarted:
        return 1;
    case InStartingShow:
        return 12;
    case InRunningShowStreaming:
        return 9;
    case InRunningShowIdle:
        return 11;
    case InRunningShowReceiving:
        return 10;
    }
    return 0;
}

void ZarpPipelineBase::sendStreamingStatusUpdate(int status, int connQuality, unsigned int numReceivers)
{
    // The bit-rate word depends on status as passed in, not on its mapped value: 9 with 3
    // receivers and quality 5 sends {mapStreamingStatus(9), 2000, 0, 3, 5}.
    const uint32_t words[5] = {mapStreamingStatus(static_cast<uint32_t>(status)),
                               status == kStartingStatus ? kStartingBitRate : 0, 0, numReceivers,
                               static_cast<uint32_t>(connQuality)};
    if (mRouter.send(kStreamingStatusReport, words, 5) != STATUS_OK)
        LOG_ERROR_LIMITED << "ZarpPipelineBase: Failed to send streaming status update";
}
