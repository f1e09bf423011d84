#include "zarp/client/netio_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarp/transport/logger.h"

namespace zarp {

std::string netIOText(const uint8_t* payload, size_t size) {
  if (!payload) return "";
  const void* nul = std::memchr(payload, 0, size);
  const size_t length = nul ? size_t(static_cast<const uint8_t*>(nul) - payload) : size;
  return std::string(reinterpret_cast<const char*>(payload), length);
}

int32_t NetIOMessageParser::processPayload(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    zlog("\U0001F6D1\U0001F6D1\U0001F6D1processPayload.error", 2, "netIOMessageParser::processPayload");
    return kNetIOUnknown;
  }
  value_ = std::move(parsed);
  if (value_.is_array() && !value_.empty() && value_[0].is_object()) {
    const nlohmann::json& first = value_[0];
    auto t = first.find("t");
    if (t != first.end() && t->is_number_integer()) return t->get<int32_t>();
    zlog("", 5, "netIOMessageParser::unknown_NetIOMsg");
    return kNetIOUnknown;
  }
  zlog("\U0001F6D1\U0001F6D1\U0001F6D1processPayload.error2", 2, "netIOMessageParser::unknown_NetIOMsg");
  return kNetIOUnknown;
}

nlohmann::json NetIOMessageParser::value() {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

uint8_t* CameraControlClass::tally(const nlohmann::json& value) {
  if (value.is_array() && !value.empty() && value[0].is_object()) {
    auto m = value[0].find("m");
    if (m != value[0].end() && m->is_object() && m->contains("t")) {
      const int64_t t = m->at("t").get<int64_t>();
      auto* record = static_cast<uint8_t*>(std::malloc(2));
      if (!record) return nullptr;
      record[0] = uint8_t(t & 1);
      record[1] = uint8_t((t >> 1) & 1);
      return record;
    }
  }
  zlog("unknown server message", 5, "cameraControlClass::tally.error");
  consoleWrite("rcvdJson.error:  " + value.dump() + "\n");
  return nullptr;
}

NetIORecord decodeNetIOStream(const uint8_t* payload, size_t size) {
  NetIORecord record;
  const std::string text = netIOText(payload, size);
  NetIOMessageParser parser;
  const int32_t kind = parser.processPayload(text);
  try {
    if (kind == kNetIOTally) {
      CameraControlClass camera;
      if (uint8_t* tally = camera.tally(parser.value())) {
        record.type = 22;
        record.payload = tally;
        record.size = 2;
      }
    } else if (kind == kNetIOTalkbackState) {
      auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
      if (copy) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
        record.type = 23;
        record.payload = copy;
        record.size = uint32_t(text.size());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    zlog(std::string("netIO message: ") + e.what(), 6, "ZARP_get_next_stream_info");
  }
  return record;
}

}  // namespace zarp
