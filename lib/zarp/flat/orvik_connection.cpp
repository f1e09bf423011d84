// The cloud connection entry points: the context, the device client and the
// ZARP client's start and release.
#include <cstdio>
#include <cstring>
#include <string>

#include "zarp/cloud/show.h"
#include "zarp/flat/flat_context.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

using zarp::zlog;
using zarpflat::separator;

namespace zarpflat {

// Builds a line of 43 percent signs for the console banners; kind sets the ending, and a value
// other than 1 or 2 gets the blank line after it.
std::string separator(int kind) {
  const std::string line(43, '%');
  switch (kind) {
    case 1:
      return line + "\n";
    case 2:
      return line + " \n";
    default:
      return line + " \n\n";
  }
}

// Returns the same text in every process, because the generator starts from a fixed state. The
// static is built once on first use, even with several threads calling, and the reference stays
// valid afterwards.
const std::string& placeholderSessionKey() {
  // 1,024 bytes of a fixed pattern in base64: only the direct and test
  // starts use it, where no cloud hands out a key.
  static const std::string key = [] {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    uint32_t state = 0x5A525031u;
    for (int i = 0; i < 1384; ++i) {
      // The unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
      // every platform.
      state = state * 1664525u + 1013904223u;
      // The shift leaves the top byte and the mask limits the index to 0 to 63, the bounds of the
      // alphabet.
      text += alphabet[(state >> 24) & 63];
    }
    return text;
  }();
  return key;
}

// One mutex for the whole process, shared by all contexts. Being local to the function, it exists
// by the first call whatever the order of static initialisation.
std::mutex& sendMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace zarpflat

extern "C" {

// Returns literals, which the caller must not free. An unlisted value gets a text too, so the
// result can be joined to a string without a null check.
const char* ORVIK_connect_type_name(int32_t connectType) {
  switch (connectType) {
    case 0:
      return "cloud_based_connection";
    case 1:
      return "direct_view_local_transmit";
    case 2:
      return "direct_view_local_receive";
    case 255:
      return "unknown_connect_type";
    default:
      return "Invalid connect type";
  }
}

const char* ORVIK_local_tx_mode_name(int32_t localTxMode) {
  switch (localTxMode) {
    case 0:
      return "unicast_mode";
    case 1:
      return "broadcast_mode";
    case 2:
      return "multicast_mode";
    case 3:
      return "multi_unicast_mode";
    case 255:
      return "unknown_local_tx_mode";
    default:
      return "Invalid local tx mode";
  }
}

ORVIK_client_context* ORVIK_init_connection_to_cloud(void* userData, const ORVIK_cloud_conn_callbacks* callbacks,
                                                     const ORVIK_device_info* deviceInfo, int32_t environment,
                                                     int32_t logging, int32_t deviceType, int32_t connectType,
                                                     int32_t localTxMode) {
  // 0 and 1 pass through and everything else becomes 2. The range is tested before the cast, as
  // 256 would otherwise wrap to 0.
  zarp::logger().setEnabled(uint8_t(logging < 0 || logging > 1 ? 2 : logging));
  zarp::consoleWrite(std::string("\n%%%%%%%%%%%% ORVIK::ZARPv") + zarpflat::kLibraryVersion + " %%%%%%%%%%%% \n\n" +
                     separator(1) + "    ORVIK_init_connection_to_cloud  " + separator(3) +
                     "\U0001F6D1ZARP_connect_type: " + ORVIK_connect_type_name(connectType) +
                     ", localTxMode: " + ORVIK_local_tx_mode_name(localTxMode) + "\n");
  auto* shim = new zarpflat::ShimCloudConnDelegate(userData, callbacks);
  ZarpCloud::DeviceInfo info;
  // Without device info the defaults stay. The device type argument is written afterwards and so
  // wins over a type inside the info.
  if (deviceInfo) info = *deviceInfo;
  info.deviceType = deviceType;
  auto* client = new ZarpCloud::OrvikDeviceClient(environment, info, 0, connectType, localTxMode);
  client->setCloudConnDelegate(shim, false, false);
  // The context owns the client and the shim from here; its other four pointers stay null until
  // the later starts fill them.
  auto* context = new ORVIK_client_context{client, shim, nullptr, nullptr, nullptr, nullptr};
  return context;
}

// Connects only for type 0. The direct types have no cloud connection and just get a console line,
// and a null context returns after the banner.
void ORVIK_connect_to_cloud(ORVIK_client_context* context) {
  zarp::consoleWrite(separator(2) + "        ORVIK_connect_to_cloud  " + separator(1));
  if (!context || !context->deviceClient) return;
  int32_t type = context->deviceClient->getConnectType();
  if (type == 0) {
    context->deviceClient->connect();
    return;
  }
  zarp::consoleWrite(std::string("\U0001F6D1ORVIK_connect_to_cloud is not allowed with this type: ") +
                     ORVIK_connect_type_name(type) + "\n");
}

// Builds the client in one of two ways. With type 0 it is only prepared, and a show delegate
// holding it is registered with the device client; with types 1 and 2 it is started here at once.
// Both leave the pointers in the context for the release to find.
void ORVIK_start_zarp_client(void* userData, ORVIK_client_context* context, const ZARP_client_callbacks* callbacks,
                             const char* interfaceName, const char* localPeerAddress, int32_t latencyMs) {
  const char* tag = "ORVIK_start_zarp_client";
  if (!context || !context->deviceClient) {
    zlog("no orvik_device_client!!", 6, tag);
    return;
  }
  if (context->zarpClient) {
    // One client per context: a second start would orphan the first.
    zlog("a ZARP client is running: release it first", 6, tag);
    return;
  }
  // Building a std::string from a null pointer is undefined, so both optional names get a
  // replacement first.
  const std::string interface = interfaceName ? interfaceName : "ORVIK";
  const std::string peer = localPeerAddress ? localPeerAddress : "";
  ZarpCloud::OrvikDeviceClient* device = context->deviceClient;
  int32_t type = device->getConnectType();
  int32_t mode = device->getLocalTxMode();
  zarp::consoleWrite(separator(2) + "     ORVIK_start_zarp_client             " +
                     "   - connType: " + ORVIK_connect_type_name(type) + separator(3));
  if (type == 0) {
    // These flags belong to the process, not the context, and a direct start may have left them
    // set.
    zarp::zarpLocalTx.store(false);
    zarp::debugZarpLocalRx.store(false);
    zarp::localTxMode.store(zarp::LocalTxMode::none);
    auto* shim = new zarpflat::ShimZARPClientDelegate(userData, callbacks);
    auto* client = new zarp::ZARPClient(shim, nullptr, 10, interface, peer);
    auto* show = new zarpflat::ShimZARPShowDelegate(client);
    context->zarpClient = client;
    context->zarpClientDelegate = shim;
    context->zarpShowDelegate = show;
    // Registered last, when the context already holds the client and both shims, since
    // announcements can arrive from this call on.
    device->setZARPShowDelegate(show, true, false);
    // An announcement that came between the last release and this start
    // fired into no client and used up the release's leave to start again:
    // the new client is not running, so the next announcement starts it.
    // Armed after the delegate is set, a start in between is only made twice.
    if (ZarpCloud::Show* current = device->show()) {
      current->turnIsZARPStreamingNowOff();
      current->turnOnPrivateCanFireZARPAfterRelease();
    }
    return;
  }
  // Any other type leaves the context without a client.
  if (type != 1 && type != 2) return;
  auto* shim = new zarpflat::ShimZARPClientDelegate(userData, callbacks);
  auto* client = new zarp::ZARPClient(shim, nullptr, 10, interface, peer);
  context->zarpClient = client;
  context->zarpClientDelegate = shim;
  context->zarpShowDelegate = nullptr;
  // The flags are set before startClient below, so the client starts with the right direction:
  // type 2 receives and type 1 transmits.
  zarp::debugZarpLocalRx.store(type == 2);
  zarp::zarpLocalTx.store(type == 1);
  // Only 0 to 3 are cast to the enum; a mode such as 255 becomes none.
  zarp::localTxMode.store(mode >= 0 && mode <= 3 ? zarp::LocalTxMode(mode) : zarp::LocalTxMode::none);
  if (type == 1 && !interfaceName)
    zlog("\U0001F621interfaceName: nullptr. In local Tx mode interfaceName should be AP interface name", 6, tag);
  // The direct start: no cloud hands out a server, so the peer given here is
  // the server.
  if (!ZarpCloud::OrvikDeviceClient::alive()) return;
  zlog("\U0001F921fire_local_zarp_client", 4, "OrvikDeviceClient::fireZarpLocal");
  client->startClient(uint32_t(device->getDeviceType()), zarpflat::kLocalZarpID, peer,
                      zarpflat::placeholderSessionKey(), "debug", 1, latencyMs, 5, type == 2, "local-zarp-conn",
                      zarpflat::kZarpPort);
}

void ORVIK_start_capture_to_cloud_client(void* userData, ORVIK_client_context* context,
                                         const ORVIK_file_uploader_callbacks* callbacks) {
  zarp::consoleWrite(separator(2) + "     ORVIK_start_capture_to_cloud_client " + separator(3));
  if (!context || !context->deviceClient) return;
  if (context->captureToCloudDelegate) {
    // The device client may be calling the first one: it stays until the
    // context is released.
    zlog("the capture-to-cloud client runs already", 6, "ORVIK_start_capture_to_cloud_client");
    return;
  }
  // The shim is owned by the context and deleted in ORVIK_release_orvik_client, not with the ZARP
  // client.
  auto* shim = new zarpflat::ShimFileUploaderDelegate(userData, callbacks);
  context->deviceClient->setFileUploaderDelegate(shim, false, true);
  context->captureToCloudDelegate = shim;
}

// Can be called with no client or twice in a row: each pointer is tested before use and cleared,
// and the show and live flags are reset either way. The context stays usable for a new start.
void ORVIK_release_zarp_client(ORVIK_client_context* context) {
  const char* tag = "ORVIK_release_zarp_client";
  zarp::consoleWrite(separator(1) + "    ORVIK_release_zarp_client  " + separator(3));
  if (!context) return;
  ZarpCloud::OrvikDeviceClient* device = context->deviceClient;
  // First no show announcement can reach the client any more (the store
  // waits for a call in flight), then the client and its shims go.
  if (device) {
    device->setZARPShowDelegate(nullptr, false, ZarpCloud::OrvikDeviceClient::isFileUploader());
    ZarpCloud::OrvikDeviceClient::setIsZARPLive(false);
  }
  zarp::ZARPClient* client = nullptr;
  {
    // A send in flight ends before the client goes; later ones find none.
    std::lock_guard<std::mutex> sending(zarpflat::sendMutex());
    // Only the pointer is taken under the lock. The deletion follows outside it, so sends from
    // other contexts need not wait for the teardown.
    client = context->zarpClient;
    context->zarpClient = nullptr;
  }
  if (client) {
    zlog("release zarpClient", 2, tag);
    // The client was built with a pointer to its shim, so it goes before the shim does.
    delete client;
  }
  if (context->zarpClientDelegate) {
    zlog("release zarpClientDelegate", 2, tag);
    delete context->zarpClientDelegate;
  }
  if (context->zarpShowDelegate) {
    zlog("release ShimZARPShowDelegate", 2, tag);
    delete context->zarpShowDelegate;
  }
  context->zarpClientDelegate = nullptr;
  context->zarpShowDelegate = nullptr;
  if (device) {
    // The show outlives the client, so its flags are reset here; otherwise a later announcement
    // could not start a new one.
    if (ZarpCloud::Show* show = device->show()) {
      show->turnIsZARPStreamingNowOff();
      show->turnOnPrivateCanFireZARPAfterRelease();
      show->turnOffActiveZarpServiceFlag();
    }
    // Cleared a second time, which overwrites a value set while the client was going down.
    ZarpCloud::OrvikDeviceClient::setIsZARPLive(false);
  }
}

// Ends the context for good, and the caller's pointer is invalid afterwards. The device client
// goes before the cloud and capture shims, because it was given pointers to both.
void ORVIK_release_orvik_client(ORVIK_client_context* context) {
  const char* tag = "ORVIK_release_orvik_client";
  zlog("", 2, tag);
  zarp::consoleWrite(separator(1) + "    ORVIK_release_orvik_client  " + separator(3));
  if (!context) return;
  // Has to run while the device client still exists, as that release detaches the show delegate
  // through it.
  if (context->zarpClient) ORVIK_release_zarp_client(context);  // never leave the client behind
  if (context->deviceClient) {
    context->deviceClient->closeAllWebsockets();
    zlog("delete opaque_orvik_client_context", 2, tag);
    delete context->deviceClient;
  }
  zlog("delete opaque_cloud_conn_delegate", 2, tag);
  delete context->cloudConnDelegate;
  if (context->captureToCloudDelegate) {
    zlog("delete opaque_capture_to_cloud_delegate", 2, tag);
    delete context->captureToCloudDelegate;
  }
  delete context;
}

// Closes the sockets only; the context and its clients remain and still need their releases.
void ORVIK_disconnect_from_cloud(ORVIK_client_context* context) {
  if (context && context->deviceClient) context->deviceClient->closeAllWebsockets();
}

int32_t ORVIK_update_conn_timeout_value(ORVIK_client_context* context, uint32_t seconds) {
  if (!context || !context->deviceClient) return 0;
  context->deviceClient->updateConnTimeoutValue(seconds);
  return 1;
}

// Returns false without a client and otherwise the client's own answer; the three texts are passed
// on unchecked.
bool ORVIK_set_new_websocket_urls(ORVIK_client_context* context, const char* deviceUrl, const char* accountUrl,
                                  const char* showUrl) {
  if (!context || !context->deviceClient) return false;
  return context->deviceClient->setNewWebsocketUrls(deviceUrl, accountUrl, showUrl);
}

void ORVIK_set_zarp_fec_value(void* /*ignored*/, ORVIK_client_context* context, double fecValue) {
  const char* tag = "ORVIK_set_zarp_fec_value";
  if (!context || !context->deviceClient) {
    zlog("no orvik_device_client.", 6, tag);
    return;
  }
  // The value is stored for the whole process, so a context of any other type is turned away
  // before it can change it.
  if (context->deviceClient->getConnectType() != 1) {
    zlog("Not direct_view_local_transmit! Used at TX only.", 6, tag);
    return;
  }
  char text[64];
  // A very large double has over 300 digits in this format. snprintf cuts the text to 63
  // characters, and only the log line is shortened, not the stored value.
  std::snprintf(text, sizeof text, "%f", fecValue);
  zlog(std::string("Local TX. Fec:") + text, 4, tag);
  zarp::localTxFecValue.store(fecValue);
}

// The copy includes the terminator and belongs to the caller, who frees it with delete[].
char* ORVIK_get_library_version() {
  size_t length = std::strlen(zarpflat::kLibraryVersion);
  char* copy = new char[length + 1];
  std::memcpy(copy, zarpflat::kLibraryVersion, length + 1);
  return copy;
}

}  // extern "C"
