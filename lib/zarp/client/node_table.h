// The node parameters a device type selects for its ZARP session: which way
// media flows, where the connection quality comes from, the highest latency,
// the listener's period, and whether received bundles skip the ordering.
#pragma once

#include <cstdint>
#include <string>

namespace zarp {

enum NodeType : uint8_t { zarpTxNode = 0, zarpRxNode = 1, zarpTxAndRxNode = 2, zarpUnknownNodeType = 255 };

enum ConnQualitySource : uint8_t {
  zarpClientSource = 0,
  zarpServerSource = 1,
  zarpLocalTxSource = 2,
  zarpUnknownConnQualitySource = 255,
};

struct NodeCommunicationDetails {
  uint32_t deviceType = 0;
  uint8_t nodeType = 0;
  uint8_t connQualitySource = 0;
  uint32_t maxLatencyMs = 0;
  uint32_t listenerPeriodUs = 0;
  uint8_t skipRxBuffering = 0;
  uint8_t needToInformServer = 0;
};

// The row for a device type. localMode: a direct (local) mode is on. A type
// outside the table gets the row of the plain recorder types (0-3), so the
// listener never polls without a pause.
NodeCommunicationDetails getZARPNodeCommunicationDetails(uint32_t deviceType, bool isReceivingEnabled, bool localMode);

std::string nodeTypeName(uint8_t nodeType);
std::string connQualitySourceName(uint8_t source);
std::string maxLatencyLevelName(uint32_t maxLatencyMs);

}  // namespace zarp
