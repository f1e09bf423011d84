// Helpers of the flat interface's tests: received containers built from
// streams as the transport parses them, and a host whose callbacks record
// what the library tells it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarp/flat/zarp_flat.h"

namespace flattest {

struct StreamSpec {
  uint8_t type;  // ZARPNetworkStreamType
  uint8_t id;    // stream id
  std::string payload;
  const zarp::InternalStreamMetadata* metadata = nullptr;
};

// A received container holding the streams, as the client delivers it
// (owns its bytes).
ZARP_received_streams_container* receivedContainer(const std::vector<StreamSpec>& streams, uint8_t channel = 1,
                                                   uint16_t sequence = 7, uint32_t timestamp = 1234);

// Records the cloud-side callbacks: pairing stores and removals.
struct RecordingHost {
  struct Stored {
    std::string key;
    std::string value;
  };
  std::mutex mutex;
  std::vector<Stored> stored;
  std::vector<std::string> removed;
  ORVIK_cloud_conn_callbacks callbacks() const;
};

}  // namespace flattest
