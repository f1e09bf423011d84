// The small JSON messages a ZARP server sends in streams of their own (the
// NetIO messages): a JSON array whose first element is an object with an
// integer "t", the message kind. Kind 22 carries the tally ("m"."t": bit 0
// red, bit 1 green), kind 8 the talkback state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace zarp {

constexpr int32_t kNetIOTally = 22;
constexpr int32_t kNetIOTalkbackState = 8;
constexpr int32_t kNetIOUnknown = 255;

// The text of a NetIO payload: the bytes up to the first NUL or the size,
// whichever comes first (a size that counts a trailing NUL is valid).
std::string netIOText(const uint8_t* payload, size_t size);

class NetIOMessageParser {
 public:
  virtual ~NetIOMessageParser() = default;
  // Parses the text and keeps its value; the message kind, or 255 (logged)
  // for text that is no JSON, no message, or nested deeper than 64
  // containers (refused before such a value is built).
  int32_t processPayload(const std::string& text);
  // The kept value, by reference: valid until the next processPayload. A
  // parser serves one stream, whose user does not parse and read at once.
  const nlohmann::json& value() const;

 private:
  std::mutex mutex_;  // serialises parsing into value_
  nlohmann::json value_;
};

class CameraControlClass {
 public:
  virtual ~CameraControlClass() = default;
  // A tally record (red, green; each 0 or 1) allocated with malloc, or null
  // (logged, and the start of the value on standard output) when the
  // message has no "m"."t". A "t" that is no number throws the JSON
  // library's type error.
  uint8_t* tally(const nlohmann::json& value);
};

// What a received NetIO stream becomes for the caller: its external stream
// type and payload (malloc'd, the caller's).
struct NetIORecord {
  uint32_t type = 255;
  void* payload = nullptr;
  uint32_t size = 0;
};

// Kind 22 with a tally: type 22, 2 bytes; kind 8: type 23 with the text
// (the talkback state's input, NUL-terminated); anything else, a tally
// message without a tally among them: type 255, no payload.
NetIORecord decodeNetIOStream(const uint8_t* payload, size_t size);

}  // namespace zarp
