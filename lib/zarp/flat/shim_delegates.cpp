#include "zarp/flat/shim_delegates.h"

#include <string>

#include "zarp/client/zarp_client.h"
#include "zarp/flat/flat_context.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarpflat {

namespace {

constexpr const char* kCloudTag = "ShimCloudConnDelegate";
constexpr const char* kUploaderTag = "ShimFileUploaderDelegate";
constexpr const char* kClientTag = "ShimZARPClientDelegate";

// Calls fn(userData, args...) when both are set; else logs "<name> is not
// defined" under the tag.
template <typename Fn, typename... Args>
bool forward(Fn fn, void* userData, const char* name, const char* tag, Args... args) {
  if (fn && userData) {
    fn(userData, args...);
    return true;
  }
  static LogRateLimit limit;
  zarp::zlogLimited(limit, std::string(name) + " is not defined", 6, tag);
  return false;
}

void eventBanner(const char* name) {
  const std::string line(43, '%');
  zarp::consoleWrite(line + " \n        " + name + " \n" + line + " \n\n");
}

}  // namespace

// ---- cloud connection ----

ShimCloudConnDelegate::ShimCloudConnDelegate(void* userData, const ORVIK_cloud_conn_callbacks* callbacks)
    : userData_(userData) {
  if (callbacks) callbacks_ = *callbacks;
}

void ShimCloudConnDelegate::serviceInfo(const void* info) {
  forward(callbacks_.serviceInfoCallback, userData_, "serviceInfoCallback", kCloudTag,
          static_cast<const ORVIK_service_info*>(info));
}

void ShimCloudConnDelegate::encoderInfo(const void* profile, uint8_t found) {
  forward(callbacks_.encoderInfoCallback, userData_, "encoderInfoCallback", kCloudTag,
          static_cast<const ORVIK_encoder_profile*>(profile), found != 0);
}

void ShimCloudConnDelegate::zarpPreferredEncoderSettings(const void* settings, uint8_t found) {
  forward(callbacks_.zarpPreferredEncoderSettingsCallback, userData_, "zarpPreferredEncoderSettingsCallback", kCloudTag,
          static_cast<const ORVIK_preferred_encoder_profile_info*>(settings), found != 0);
}

void ShimCloudConnDelegate::zarpShowInfo(const void* showInfo) {
  auto* info = static_cast<ORVIK_show_info*>(const_cast<void*>(showInfo));
  // The object is the callback's; without one it would be lost.
  if (!forward(callbacks_.zarpShowInfoCallback, userData_, "zarpShowInfoCallback", kCloudTag, info))
    ZarpCloud::releaseShowInfo(info);
}

void ShimCloudConnDelegate::zarpShowPrivateMessage(uintptr_t a, uintptr_t b) {
  forward(callbacks_.zarpShowPrivateMessageCallback, userData_, "zarpShowPrivateMessageCallback", kCloudTag, a, b);
}

void ShimCloudConnDelegate::returnThreeWords(const char* words) {
  forward(callbacks_.returnThreeWordsCallback, userData_, "returnThreeWordsCallback", kCloudTag, words);
}

void ShimCloudConnDelegate::cloudConnectionCallback(int32_t state, int32_t reason) {
  zarp::zlog("", 2, "ShimCloudConnDelegate::cloudConnectionCallback");
  forward(callbacks_.cloudConnectionCallback, userData_, "cloudConnectionCallback", kCloudTag, state, reason);
}

void ShimCloudConnDelegate::returnAccountIDAndNickname(const char* userId, const char* accountName,
                                                       const char* deviceName, int32_t fwStatus) {
  forward(callbacks_.returnAccountIDAndNicknameCB, userData_, "returnAccountIDAndNicknameCB", kCloudTag, userId,
          accountName, deviceName, fwStatus);
}

void ShimCloudConnDelegate::storePairingData(const ZarpCloud::PairingDataRecord* record) {
  forward(callbacks_.storePairingDataCallback, userData_, "storePairingDataCallback", kCloudTag, record);
}

void ShimCloudConnDelegate::removePairingData(const char* key, uint32_t keyLength) {
  forward(callbacks_.removePairingDataCallback, userData_, "removePairingDataCallback", kCloudTag, key,
          int32_t(keyLength));
}

void ShimCloudConnDelegate::readPairingDataRequest(const char* key, uint32_t keyLength) {
  forward(callbacks_.readPairingDataRequestCallback, userData_, "readPairingDataRequestCallback", kCloudTag, key,
          int32_t(keyLength));
}

// ---- file uploader ----

ShimFileUploaderDelegate::ShimFileUploaderDelegate(void* userData, const ORVIK_file_uploader_callbacks* callbacks)
    : userData_(userData) {
  if (callbacks) callbacks_ = *callbacks;
}

void ShimFileUploaderDelegate::uploadReady(const char* fileId, uint64_t offset, uint64_t size) {
  forward(callbacks_.uploadReadyCallback, userData_, "uploadReadyCallback", kUploaderTag, fileId, offset, size);
}

void ShimFileUploaderDelegate::uploadComplete(const char* fileId, uint64_t offset, uint64_t size) {
  forward(callbacks_.uploadCompleteCallback, userData_, "uploadCompleteCallback", kUploaderTag, fileId, offset, size);
}

void ShimFileUploaderDelegate::fileUploadComplete(const char* fileId, uint8_t done, uint64_t remaining,
                                                  uint32_t error) {
  forward(callbacks_.fileUploadCompleteCallback, userData_, "fileUploadCompleteCallback", kUploaderTag, fileId,
          done != 0, remaining, static_cast<ORVIK_c2c_error>(error));
}

void ShimFileUploaderDelegate::listOfMissingChunks(const char* fileId, ZarpCloud::C2CMissingPart** list,
                                                   uint32_t count) {
  if (!callbacks_.listOfMissingChunksCallback || !userData_) {
    zarp::zlog("listOfMissingChunksCallback is not defined", 6, kUploaderTag);
    DeviceClientFileUploaderDelegate::listOfMissingChunks(fileId, list, count);  // frees it
    return;
  }
  auto* chunks = new ORVIK_missing_chunk_list(list, list + count);
  delete[] list;
  callbacks_.listOfMissingChunksCallback(userData_, fileId, chunks, int32_t(count));
}

// ---- ZARP client ----

ShimZARPClientDelegate::ShimZARPClientDelegate(void* userData, const ZARP_client_callbacks* callbacks)
    : userData_(userData) {
  if (callbacks) callbacks_ = *callbacks;
}

void ShimZARPClientDelegate::didStart() {
  if (!zarp::zarpClientFlag.load()) return;
  eventBanner("ZARP_client_did_start");
  forward(callbacks_.didStartCB, userData_, "didStartCB", kClientTag);
}

void ShimZARPClientDelegate::didRemove() {
  if (!zarp::zarpClientFlag.load()) return;
  eventBanner("ZARP_client_did_remove");
  forward(callbacks_.didRemoveCb, userData_, "didRemoveCb", kClientTag);
}

void ShimZARPClientDelegate::didConnect() {
  if (!zarp::zarpClientFlag.load()) return;
  eventBanner("ZARP_client_did_connect");
  forward(callbacks_.didConnectCB, userData_, "didConnectCB", kClientTag, int32_t(1));
}

void ShimZARPClientDelegate::didDisconnect() {
  if (!zarp::zarpClientFlag.load()) return;
  eventBanner("ZARP_client_did_disconnect");
  forward(callbacks_.didDisconnectCB, userData_, "didDisconnectCB", kClientTag);
}

void ShimZARPClientDelegate::didReceive(std::unique_ptr<zarp::StreamBundle> bundle) {
  // A bundle nobody takes is released here, never lost.
  if (!zarp::zarpClientFlag.load()) {
    if (bundle) bundle->releaseStreams();
    return;
  }
  if (callbacks_.didReceiveCB && userData_) {
    callbacks_.didReceiveCB(userData_, bundle.release(), 1);
    return;
  }
  if (bundle) {
    uint16_t sequence = bundle->sequence;
    if (sequence == 1 || sequence == 200 || sequence == 2000) zarp::zlog("didReceiveCB is not defined", 6, kClientTag);
    bundle->releaseStreams();
  }
}

void ShimZARPClientDelegate::didConnectionQualityChange(uint32_t quality, uint32_t numOfReceivers) {
  if (!zarp::zarpClientFlag.load()) return;
  forward(callbacks_.didConnectionQualityChange, userData_, "didConnectionQualityChange", kClientTag, quality,
          numOfReceivers);
}

// ---- show ----

void ShimZARPShowDelegate::didConnectToShow(int32_t deviceType, const char* serverIPv4, int32_t zarpID, const char* key,
                                            const char* statsLevel, int32_t statsInterval, int32_t latencyMs,
                                            uint8_t settingsUpdateOnly, int32_t rxBundleTag, uint8_t receivingEnabled,
                                            uint8_t serverRunningNotOperational, const char* startText) {
  const std::string address = serverIPv4 ? serverIPv4 : "";
  zarp::zlog(
      "zarpID: " + std::to_string(zarpID) + ", ipv4:" + address + ", zarpLatencyValueMS:" + std::to_string(latencyMs),
      2, "AAA. ShimZARPShowDelegate::didConnectToShow");
  const char* tag = "ShimZARPShowDelegate::didConnectToShow";
  if (!zarp::zarpClientFlag.load() || !client_) {
    zarp::zlog("CAN'T START -- NO ZARPCLIENT FOUND!!!", 2, tag);
    return;
  }
  if (serverRunningNotOperational) {
    zarp::zlog("isServerRunningNotOperational. triggerDidStart: zarpID: " + std::to_string(zarpID) + " " + address, 2,
               tag);
    client_->triggerDidStartCallbackServerRunning();
  } else if (!settingsUpdateOnly) {
    zarp::zlog("startClient: zarpID: " + std::to_string(zarpID) + " " + address, 2, tag);
    zarpID_.store(zarpID);
    client_->startClient(uint32_t(deviceType), uint32_t(zarpID), address, key ? key : "", statsLevel ? statsLevel : "",
                         statsInterval, latencyMs, uint32_t(rxBundleTag), receivingEnabled != 0,
                         startText ? startText : "", kZarpPort);
  } else {
    zarp::zlog("zarpSettingsUpdateOnly.TRUE.don't startClient", 2, tag);
    client_->updateZarpSettingsFromCloud(key ? key : "", statsLevel ? statsLevel : "", statsInterval, latencyMs,
                                         receivingEnabled != 0);
  }
}

void ShimZARPShowDelegate::didDisConnectFromShow(const char* /*reason*/, int32_t /*code*/) {
  const char* tag = "ShimZARPShowDelegate::didDisConnectFromShow";
  zarp::zlog("", 2, tag);
  if (!client_) {
    zarp::zlog("can't call: zarp_client->didRemove", 2, tag);
    return;
  }
  zarp::zlog("call: zarp_client->didRemove", 2, tag);
  client_->didRemove(uint32_t(zarpID_.load()));
}

}  // namespace zarpflat
