// The adapters between the library's delegate interfaces and the host's
// callback sets: each keeps the host's user data and a copy of its callback
// record and turns every delegate operation into a call of the matching
// function pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "zarp/client/zarp_client_delegate.h"
#include "zarp/cloud/cloud_delegates.h"
#include "zarp/flat/zarp_flat_types.h"

namespace zarp {
// Four adapters stand between the library and its surroundings. Three pair an opaque user pointer
// with a callback record held by value, so the host's own record may go once it has been copied.
// The fourth, ShimZARPShowDelegate, has no host callbacks: it holds a ZARPClient pointer and the
// number of the session last started. The class is only declared here because this header does no
// more than store and pass the pointer.
class ZARPClient;
}

namespace zarpflat {

class ShimCloudConnDelegate : public ZarpCloud::DeviceClientCloudConnDelegate {
 public:
  ShimCloudConnDelegate(void* userData, const ORVIK_cloud_conn_callbacks* callbacks);
  void serviceInfo(const void* info) override;
  void encoderInfo(const void* profile, uint8_t found) override;
  void zarpPreferredEncoderSettings(const void* settings, uint8_t found) override;
  void zarpShowInfo(const void* showInfo) override;
  void zarpShowPrivateMessage(uintptr_t a, uintptr_t b) override;
  void returnThreeWords(const char* words) override;
  void cloudConnectionCallback(int32_t state, int32_t reason) override;
  void returnAccountIDAndNickname(const char* userId, const char* accountName, const char* deviceName,
                                  int32_t fwStatus) override;
  void storePairingData(const ZarpCloud::PairingDataRecord* record) override;
  void removePairingData(const char* key, uint32_t keyLength) override;
  // Returns nothing: the host answers with a call of its own to ORVIK_reply_to_read_pairing_data,
  // which can come later and from another thread, as the test host's does.
  void readPairingDataRequest(const char* key, uint32_t keyLength) override;

 private:
  void* userData_;
  // The braces null the function pointers before the constructor body runs, so an entry that is
  // not filled in is null and not garbage.
  ORVIK_cloud_conn_callbacks callbacks_{};
};

class ShimFileUploaderDelegate : public ZarpCloud::DeviceClientFileUploaderDelegate {
 public:
  ShimFileUploaderDelegate(void* userData, const ORVIK_file_uploader_callbacks* callbacks);
  void uploadReady(const char* fileId, uint64_t offset, uint64_t size) override;
  void uploadComplete(const char* fileId, uint64_t offset, uint64_t size) override;
  void fileUploadComplete(const char* fileId, uint8_t done, uint64_t remaining, uint32_t error) override;
  void listOfMissingChunks(const char* fileId, ZarpCloud::C2CMissingPart** list, uint32_t count) override;

 private:
  void* userData_;
  ORVIK_file_uploader_callbacks callbacks_{};
};

class ShimZARPClientDelegate : public zarp::ZARPClientDelegate {
 public:
  ShimZARPClientDelegate(void* userData, const ZARP_client_callbacks* callbacks);
  void didStart() override;
  void didRemove() override;
  void didConnect() override;
  void didDisconnect() override;
  // Ownership of the bundle comes with the call: unless it is moved on, it is freed when the call
  // ends.
  void didReceive(std::unique_ptr<zarp::StreamBundle> bundle) override;
  void didConnectionQualityChange(uint32_t quality, uint32_t numOfReceivers) override;

 private:
  void* userData_;
  ZARP_client_callbacks callbacks_{};
};

class ShimZARPShowDelegate : public ZarpCloud::DeviceClientZARPShowDelegate {
 public:
  explicit ShimZARPShowDelegate(zarp::ZARPClient* client) : client_(client) {}
  void didConnectToShow(int32_t deviceType, const char* serverIPv4, int32_t zarpID, const char* key,
                        const char* statsLevel, int32_t statsInterval, int32_t latencyMs, uint8_t settingsUpdateOnly,
                        int32_t rxBundleTag, uint8_t receivingEnabled, uint8_t serverRunningNotOperational,
                        const char* startText) override;
  // The event names no session, which is why zarpID_ keeps the one from the last start.
  void didDisConnectFromShow(const char* reason, int32_t code) override;

 private:
  // Borrowed: nothing declared here frees it, so the client must outlive this delegate.
  zarp::ZARPClient* client_;
  // The session the show last started: what its removal names.
  std::atomic<int32_t> zarpID_{0};
};

}  // namespace zarpflat
