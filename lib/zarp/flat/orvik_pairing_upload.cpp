// The pairing, three-word identifier and upload entry points.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zarp/client/session_key.h"
#include "zarp/cloud/device.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/std_uuid.h"
#include "zarp/flat/flat_context.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/logger.h"

using zarp::zlog;

namespace {

char* newText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// A token's part in either base64 alphabet (standard or url-safe, as web
// tokens use): the url-safe characters are read as their standard twins.
std::string decodeTokenPart(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  std::vector<uint8_t> bytes = zarp::decodeSessionKey(text);
  return std::string(bytes.begin(), bytes.end());
}

// Cuts at every delimiter; a delimiter at the very end gives no empty part.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(delimiter, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// The import's device reaches the host's store through the shim.
void storeThroughShim(void* shim, const ZarpCloud::PairingDataRecord* record) {
  static_cast<zarpflat::ShimCloudConnDelegate*>(shim)->storePairingData(record);
}

}  // namespace

extern "C" {

bool ORVIK_create_device_from_json(void* userData, const ORVIK_cloud_conn_callbacks* callbacks, void* /*ignored*/,
                                   int32_t environment, const char* deviceSecret, const char* deviceUuid,
                                   const char* accountToken) {
  zarpflat::ShimCloudConnDelegate shim(userData, callbacks);
  ZarpCloud::DeviceClientCallbacks table;
  table.storePairingDataCB = &storeThroughShim;
  ZarpCloud::Device device(environment, table, &shim);
  if (deviceSecret && deviceUuid) {
    device.setEnv(environment);
    device.migrationStoreDeviceSecret(deviceSecret, deviceUuid);
  }
  if (!accountToken) return true;
  const std::string token = accountToken;
  std::vector<std::string> parts = split(token.substr(0, token.find('&')), '.');
  if (parts.size() != 3) return false;
  decodeTokenPart(parts[0]);
  nlohmann::json payload = nlohmann::json::parse(decodeTokenPart(parts[1]), nullptr, false);
  if (payload.is_discarded() || !payload.is_object() || !payload.contains("deviceId")) return false;
  const nlohmann::json& id = payload["deviceId"];
  const std::string deviceId = id.is_string() ? id.get<std::string>() : std::string();
  device.setDeviceIdAndToken(deviceId, token);
  if (!deviceId.empty()) device.storeDeviceID();
  device.storeAccountToken();
  return true;
}

void ORVIK_reply_to_read_pairing_data(ORVIK_client_context* context, const ORVIK_pairing_data* reply, uint8_t found) {
  if (!context || !context->deviceClient) {
    zarp::consoleWrite("ZARP.log.reply_to_read_pairing_data.no context\n");
    return;
  }
  context->deviceClient->replyToReadPairingDataRequest(reply, found);
}

bool ORVIK_reset_three_word_identifier(ORVIK_client_context* context) {
  const char* tag = "ORVIK_reset_three_word_identifier";
  if (!context || !context->deviceClient) {
    zlog("No context found!", 6, tag);
    return false;
  }
  const int32_t environment = context->deviceClient->getEnv();
  if (environment < 0 || environment > 2) {
    zlog("No env found! You need to call ORVIK_init_connection_to_cloud before calling reset", 6, tag);
    return false;
  }
  for (auto value : {ZarpCloud::PairingValue::kDeviceSecret, ZarpCloud::PairingValue::kDeviceId,
                     ZarpCloud::PairingValue::kAccountToken}) {
    const std::string key = ZarpCloud::pairingKeyName(value, environment);
    context->deviceClient->removePairingDataCB(key.c_str(), uint32_t(key.size()));
  }
  return true;
}

char* ORVIK_get_three_word_identifier(ORVIK_client_context* context) {
  if (!context || !context->deviceClient) {
    zlog("No context found!", 6, "ORVIK_get_three_word_identifier");
    return newText("");
  }
  return newText(context->deviceClient->threeWords());
}

void ORVIK_request_new_upload_urls(ORVIK_client_context* context, const char* fileId, const char* fileName,
                                   const char* extension, uint64_t offset, uint64_t partSize,
                                   const char* creationTime) {
  if (!context || !context->deviceClient) return;
  context->deviceClient->sendRequestNewS3URLForFileUpload(fileId, fileName, extension, offset, partSize, creationTime);
}

int32_t ORVIK_upload_chunk(ORVIK_client_context* context, const char* fileId, uint64_t offset, const uint8_t* data,
                           uint64_t size) {
  if (!context || !context->deviceClient) return 255;
  return context->deviceClient->uploadChunk(fileId, data, offset, size);
}

void ORVIK_file_complete(ORVIK_client_context* context, const char* fileId, uint64_t fileSize) {
  if (!context || !context->deviceClient) return;
  context->deviceClient->fileComplete(fileId, fileSize);
}

char* ORVIK_generate_file_id(ORVIK_client_context* /*context*/, const char* /*ignored1*/, const char* /*ignored2*/) {
  ZarpCloud::StdUUID uuid;
  std::string text = uuid.generate();
  return newText(text.empty() ? "No FileID Generated" : text);
}

ORVIK_missing_chunks_info* ORVIK_create_missing_chunks_info(ORVIK_missing_chunk_list* chunks) {
  return new ORVIK_missing_chunks_info{chunks, 0};
}

ORVIK_missing_chunk* ORVIK_get_first_missing_chunk_info(ORVIK_missing_chunks_info* info) {
  if (!info) return nullptr;
  info->index = 0;
  return ORVIK_get_next_missing_chunk_info(info);
}

ORVIK_missing_chunk* ORVIK_get_next_missing_chunk_info(ORVIK_missing_chunks_info* info) {
  if (!info || !info->chunks) {
    zlog("no Missing Chunks list", 2, "........................ORVIK_get_next_missing_chunk_info");
    return nullptr;
  }
  zlog("numMissingChunks:" + std::to_string(info->chunks->size()) + ", index:" + std::to_string(info->index), 2,
       "........................ORVIK_get_next_missing_chunk_info");
  if (info->index < info->chunks->size()) return (*info->chunks)[info->index++];
  zlog("........................ NO MORE missing chunks !!!!!!!", 2, "ORVIK_get_next_missing_chunk_info");
  return nullptr;
}

void ORVIK_release_missing_chunks_info(ORVIK_missing_chunks_info* info) {
  if (!info || !info->chunks) return;
  for (ORVIK_missing_chunk* chunk : *info->chunks) delete chunk;
  delete info->chunks;
  delete info;
}

char* ORVIK_scramble_pairing_data(const char* text, uint32_t length, int32_t kind) {
  return newText(ZarpCloud::scramblePairingData(text ? std::string(text, length) : std::string(), kind));
}

}  // extern "C"
