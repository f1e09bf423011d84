/*
 * Maps a device type to the settings of its session and gives names to the resulting values. Types
 * with a row of their own are settled in a switch; the others share a default row chosen by
 * direction and local mode. The functions keep no state, so equal arguments give equal results.
 */
#include "zarp/client/node_table.h"

#include "zarp/transport/logger.h"

namespace zarp {

namespace {

// The gaps (4, 5, 10, 11 and 24 to 30) are the types that have their own case in the switch. A
// type added there or here must keep the two in step, or the default row is logged as unknown.
bool isRecorderType(uint32_t t) { return t <= 3 || (t >= 6 && t <= 9) || (t >= 12 && t <= 23) || (t >= 31 && t <= 34); }

}  // namespace

NodeCommunicationDetails getZARPNodeCommunicationDetails(uint32_t deviceType, bool receiving, bool localMode) {
  NodeCommunicationDetails d;
  d.deviceType = deviceType;
  auto row = [&d](uint8_t node, uint8_t source, uint32_t maxLatency, uint32_t period, uint8_t skip, uint8_t inform) {
    d.nodeType = node;
    d.connQualitySource = source;
    d.maxLatencyMs = maxLatency;
    d.listenerPeriodUs = period;
    d.skipRxBuffering = skip;
    d.needToInformServer = inform;
  };
  switch (deviceType) {
    case 24:
    case 25:
    case 29:
    case 30:
      zlog(std::string("isReceivingEnabled: ") + (receiving ? "true" : "false") +
               ", deviceType: " + std::to_string(deviceType),
           2, "getZARPNodeCommunicationDetails");
      // This is the one row whose latency limit depends on receiving: 350 ms when it is off.
      row(zarpRxNode, zarpServerSource, receiving ? 3000 : 350, 70, 0, 1);
      return d;
    case 10:
    case 11:
    case 28:
      row(zarpRxNode, localMode ? zarpLocalTxSource : zarpServerSource, 3000, 50, 0, 1);
      return d;
    case 26:
    case 27:
      row(zarpTxAndRxNode, zarpServerSource, 3000, 100, 0, 1);
      return d;
    case 4:
    // Neither receiving nor localMode changes this row; these types always transmit.
    case 5:
      row(zarpTxNode, zarpClientSource, 3000, 100, 1, 0);
      return d;
    default:
      break;
  }
  // The check affects the log only. Type 40, receiving and not local, is logged and still gets
  // zarpRxNode, zarpServerSource, 3000 ms and a period of 70.
  if (!isRecorderType(deviceType))
    zlog("unknown deviceType: " + std::to_string(deviceType) + ", using the default row", 6,
         "getZARPNodeCommunicationDetails");
  if (receiving)
    row(zarpRxNode, localMode ? zarpLocalTxSource : zarpServerSource, 3000, 70, 0, 0);
  else
    row(zarpTxNode, localMode ? zarpLocalTxSource : zarpClientSource, 3000, 100, 1, 0);
  return d;
}

std::string nodeTypeName(uint8_t t) {
  switch (t) {
    case zarpTxNode:
      return "zarpTxNode";
    case zarpRxNode:
      return "zarpRxNode";
    case zarpTxAndRxNode:
      return "zarpTxAndRxNode";
    case zarpUnknownNodeType:
      return "zarpUnknownNodeType";
    default:
      return "InvalidNode";
  }
}

std::string connQualitySourceName(uint8_t s) {
  switch (s) {
    case zarpClientSource:
      return "zarpClientSource";
    case zarpServerSource:
      return "zarpServerSource";
    case zarpLocalTxSource:
      return "zarpLocalTxSource";
    case zarpUnknownConnQualitySource:
      return "zarpUnknownConnQualitySource";
    default:
      return "InvalidSource";
  }
}

// Only the two limits that the table hands out have a name.
std::string maxLatencyLevelName(uint32_t ms) {
  if (ms == 350) return "maxLatencyLevel1";
  if (ms == 3000) return "maxLatencyLevel2";
  return "InvalidLatencyLevel";
}

}  // namespace zarp
