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

namespace {

// Nesting deeper than any server message has. nlohmann's parser keeps its
// nesting on the heap, but copying, comparing, dumping and destroying a
// value recurse once per level: a value is refused before it is built
// deeper than this, so no later use of it can run out of stack.
constexpr int kMaxNetIODepth = 64;

// What the diagnostic line shows of a value the server sent: its start.
constexpr size_t kMaxShown = 256;

}  // namespace

int32_t NetIOMessageParser::processPayload(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool tooDeep = false;
  // depth counts the containers around the event's value; once one is too
  // deep nothing more is kept, so the whole message comes back discarded.
  auto bounded = [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxNetIODepth)
      tooDeep = true;
    return !tooDeep;
  };
  nlohmann::json parsed = nlohmann::json::parse(text, bounded, false);
  if (tooDeep) {
    // A trace, as for any text that is no message: a server can send it as
    // often as it likes.
    zlog("nested deeper than " + std::to_string(kMaxNetIODepth) + " levels: refused", 2,
         "netIOMessageParser::processPayload");
    return kNetIOUnknown;
  }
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

const nlohmann::json& NetIOMessageParser::value() const { return value_; }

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
  // The server's value is shown by its start only: it may be any size.
  std::string shown = value.dump();
  if (shown.size() > kMaxShown) {
    size_t cut = kMaxShown;
    while (cut > 0 && (uint8_t(shown[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 character
    shown.resize(cut);
    shown += "...";
  }
  consoleWrite("rcvdJson.error:  " + shown + "\n");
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
    // A peer can send one with every bundle.
    static LogRateLimit limit;
    zlogLimited(limit, std::string("netIO message: ") + e.what(), 6, "ZARP_get_next_stream_info");
  }
  return record;
}

}  // namespace zarp
