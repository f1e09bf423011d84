#pragma once

#include <cstdint>

#include "message_router/message_router.h"
#include "tx_byte_stats.h"

// The streaming status report to the co-processor (message 121, five words,
// no descriptor). A failed send is logged ("Failed to send streaming status
// update") and not retried.

// RTMP and SRT: {mapStreamingStatus(status), bitrate, pending bytes, 0, 0}.
StatusT sendTxStreamingStatus(MessageRouter& router, unsigned status, const TxByteStats& stats);
// NDI: {1, 0, 0, receivers, 0}; the code is 1 whatever the count.
StatusT sendNdiReceiverStatus(MessageRouter& router, unsigned receivers);
