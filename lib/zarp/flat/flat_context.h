// The flat interface's client context and the process-wide state its entry
// points share.
#pragma once

#include <cstdint>
#include <mutex>

#include "zarp/client/zarp_client.h"
#include "zarp/cloud/orvik_device_client.h"
#include "zarp/flat/shim_delegates.h"

struct ORVIK_client_context {
  ZarpCloud::OrvikDeviceClient* deviceClient;
  zarpflat::ShimCloudConnDelegate* cloudConnDelegate;
  zarp::ZARPClient* zarpClient;
  zarpflat::ShimZARPClientDelegate* zarpClientDelegate;
  zarpflat::ShimZARPShowDelegate* zarpShowDelegate;
  zarpflat::ShimFileUploaderDelegate* captureToCloudDelegate;
};

namespace zarpflat {

constexpr const char* kLibraryVersion = "1.17.2";
constexpr uint16_t kZarpPort = 25605;
constexpr uint32_t kLocalZarpID = 51715;

// The session key of the direct and test starts: a fixed placeholder (1,384
// base64 characters), since no cloud hands one out in those modes.
const std::string& placeholderSessionKey();

// Serialises every send of the client (ZARP_send and the talkback sends'
// attach-and-send) so that a shared encoder is never filled by one thread
// while another sends it.
std::mutex& sendMutex();

// The three separator lines of the banners.
std::string separator(int kind);

}  // namespace zarpflat
