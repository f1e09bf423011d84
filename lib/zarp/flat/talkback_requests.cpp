// Talkback requests: small JSON texts sent to the cloud as NetIO messages on
// the ZARP connection, one by one or as a group.
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/show.h"
#include "zarp/flat/flat_context.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

using nlohmann::json;
using zarp::zlog;

// Turns each talkback request into a compact JSON text and sends it through the client's NetIO
// encoder. The builder functions go through buildRequest to push, which sends at once when the
// queue is null and otherwise appends to the caller's queue. A group is created, filled and then
// committed; the commit deletes the queue, so its pointer must not be used again. The client
// pointer in the context is shared with the release and is read under sendMutex, while the queue
// has no lock and belongs to one thread at a time.
class QueueTalkbackRequestMessages {
 public:
  // length counts the JSON bytes without the closing zero that buildRequest also copies. text must
  // come from new char[], since the destructor frees it with delete[].
  struct Item {
    uint64_t length;
    char* text;
  };
  virtual ~QueueTalkbackRequestMessages() {
    for (Item* item : items) {
      delete[] item->text;
      delete item;
    }
  }
  // Queues the text (taken over), or sends it at once and frees it when
  // queue is null.
  static void push(ORVIK_client_context* context, char* text, uint64_t length, QueueTalkbackRequestMessages* queue);

  // Kept in push order, which is the order the commit sends in.
  std::list<Item*> items;
};

namespace {

// Passed to send both as the rate and as its period: 1e9 / 46 is cut to 21739130 ns.
constexpr double kTalkbackFps = 46.0;

// A first gate only: the lock is gone on return, so the answer can be stale at once and sendText
// checks the client again. The mutex is not recursive, so a caller must not hold it.
bool running(ORVIK_client_context* context) {
  if (!zarp::zarpClientFlag.load() || !context) return false;
  // The release clears the member under the same lock.
  std::lock_guard<std::mutex> sending(zarpflat::sendMutex());
  return context->zarpClient != nullptr;
}

// Sends one text or drops it; the caller is not told which. It reads context without a null check,
// so running must have passed first. The text is only borrowed.
void sendText(ORVIK_client_context* context, const char* text, uint64_t length) {
  const char* tag = "ZARP_send_talkback_request";
  ZarpCloud::Show* show = context->deviceClient ? context->deviceClient->show() : nullptr;
  if (!show) {
    zlog("No talkback yet! This is local ZARP!", 4, tag);
    return;
  }
  if (!show->showServerField()) {
    zlog("Talkback is NOT Enabled on this show!", 4, tag);
    return;
  }
  // Held until send returns, so the release cannot clear the client between the check and its last
  // use.
  std::lock_guard<std::mutex> sending(zarpflat::sendMutex());
  zarp::ZARPClient* client = context->zarpClient;
  if (!client || !client->connected()) {
    zlog("failed! ZARP is not connected yet!", 2, tag);
    return;
  }
  zarp::StreamEncoder* encoder = client->netIOEncoder();
  if (!encoder) {
    zlog("failed!", 2, tag);
    return;
  }
  // push and the commit free the text soon after this call, so the buffer needs its own copy.
  ZARP_buffer* buffer = ZARP_create_zarp_buffer_copying_data(reinterpret_cast<const uint8_t*>(text), int32_t(length));
  if (!buffer) return;
  zlog("OK!", 2, tag);
  ZARP_assign_audio_data_to_stream_encoder(encoder, buffer, nullptr);
  // The time goes out in milliseconds cut to 32 bits: 5000000000 ns becomes 5000, and the value
  // wraps after 2^32 ms, about 49.7 days.
  const uint64_t nowNs = ZARP_convert_to_zarp_time_ns(ZARP_get_time_now_ns());
  client->send({encoder}, 1, uint32_t(nowNs / 1000000), uint64_t(1e9 / kTalkbackFps), kTalkbackFps);
}

// Builds [{"m":{"r":{"p":parameters,"r":code}},"t":9}] and pushes it.
void buildRequest(const char* builder, ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, int code,
                  const json& parameters) {
  // Without a client the request is dropped even when a queue was given, so nothing is stored for
  // a later connection.
  if (!running(context)) return;
  json request = {{"r", code}};
  // A null value leaves "p" out altogether: fullUpdate gives [{"m":{"r":{"r":0}},"t":9}], while
  // joining channel 5 gives [{"m":{"r":{"p":{"iv":5},"r":1}},"t":9}].
  if (!parameters.is_null()) request["p"] = parameters;
  json message = json::array({{{"t", 9}, {"m", {{"r", request}}}}});
  const std::string text = ZarpCloud::compactJson(message);
  zlog("data: " + text + " , size: " + std::to_string(text.size()), 2, builder);
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  QueueTalkbackRequestMessages::push(context, copy, text.size(), queue);
}

// Runs a builder; nothing it raises crosses the flat interface.
template <typename Body>
void guarded(const char* builder, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    zlog(std::string("request dropped: ") + e.what(), 6, builder);
  } catch (...) {
    zlog("request dropped", 6, builder);
  }
}

// JSON has no NaN or infinity and nlohmann::json writes them as null, so such a value is refused
// before a request is built.
bool finite(float value, const char* builder) {
  if (std::isfinite(value)) return true;
  zlog("refused: the value is not a finite number", 6, builder);
  return false;
}

}  // namespace

void QueueTalkbackRequestMessages::push(ORVIK_client_context* context, char* text, uint64_t length,
                                        QueueTalkbackRequestMessages* queue) {
  if (queue) {
    queue->items.push_back(new Item{length, text});
    return;
  }
  // sendText keeps no hold on the text, so it is freed here whether it was sent or dropped.
  sendText(context, text, length);
  delete[] text;
}

extern "C" {

// Null while the client flag is off. Builders given that null take the send-at-once path, and the
// commit ignores it.
QueueTalkbackRequestMessages* ZARP_create_talkback_request_queue() {
  if (!zarp::zarpClientFlag.load()) return nullptr;
  return new QueueTalkbackRequestMessages;
}

// Expects parameters called context and queue in the function around it. The JSON value is built
// inside the lambda, so an exception from making it is caught too. The parentheses of json(...)
// keep the commas in its braces from splitting the macro's arguments.
#define TALKBACK_BUILDER(name, code, parameters) \
  guarded(#name, [&] { buildRequest(#name, context, queue, code, parameters); })

void ZARP_talkback_request_fullUpdate(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue) {
  TALKBACK_BUILDER(ZARP_talkback_request_fullUpdate, 0, json());
}

// The value's key follows its type: "iv" for an int, "bv" for a bool, "fv" for a float and "sv"
// for text. A channel that accompanies another value goes under "ch" instead.
void ZARP_talkback_request_joinChannelID(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                         int channel) {
  TALKBACK_BUILDER(ZARP_talkback_request_joinChannelID, 1, json({{"iv", channel}}));
}

void ZARP_talkback_request_leaveChannelID(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                          int channel) {
  TALKBACK_BUILDER(ZARP_talkback_request_leaveChannelID, 2, json({{"iv", channel}}));
}

void ZARP_talkback_request_audioInput(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, int input) {
  TALKBACK_BUILDER(ZARP_talkback_request_audioInput, 3, json({{"iv", input}}));
}

void ZARP_talkback_request_useDefaultInput(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue) {
  TALKBACK_BUILDER(ZARP_talkback_request_useDefaultInput, 4, json());
}

void ZARP_talkback_request_pgmListen(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on) {
  TALKBACK_BUILDER(ZARP_talkback_request_pgmListen, 5, json({{"bv", on}}));
}

void ZARP_talkback_request_mixMinus(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on) {
  TALKBACK_BUILDER(ZARP_talkback_request_mixMinus, 6, json({{"bv", on}}));
}

void ZARP_talkback_request_inputGain(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, float gain) {
  if (!finite(gain, "ZARP_talkback_request_inputGain")) return;
  TALKBACK_BUILDER(ZARP_talkback_request_inputGain, 7, json({{"fv", double(gain)}}));
}

void ZARP_talkback_request_pgmListenGain(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                         float gain) {
  if (!finite(gain, "ZARP_talkback_request_pgmListenGain")) return;
  TALKBACK_BUILDER(ZARP_talkback_request_pgmListenGain, 8, json({{"fv", double(gain)}}));
}

void ZARP_talkback_request_talkbackSetName(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue,
                                           const char* name) {
  // Building a std::string from null is undefined, so null stops here; an empty name goes through.
  if (!name) {
    zlog("refused: no name", 6, "ZARP_talkback_request_talkbackSetName");
    return;
  }
  TALKBACK_BUILDER(ZARP_talkback_request_talkbackSetName, 9, json({{"sv", std::string(name)}}));
}

void ZARP_talkback_request_listenLevel(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, int channel,
                                       float level) {
  if (!finite(level, "ZARP_talkback_request_listenLevel")) return;
  TALKBACK_BUILDER(ZARP_talkback_request_listenLevel, 10, json({{"ch", channel}, {"fv", double(level)}}));
}

// The flag comes before the channel, the reverse of listenLevel's order, and swapped arguments
// would still compile because bool and int convert to each other.
void ZARP_talkback_request_canSpeak(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on,
                                    int channel) {
  TALKBACK_BUILDER(ZARP_talkback_request_canSpeak, 11, json({{"bv", on}, {"ch", channel}}));
}

void ZARP_talkback_request_setAsPTB(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue, bool on) {
  TALKBACK_BUILDER(ZARP_talkback_request_setAsPTB, 12, json({{"bv", on}}));
}

#undef TALKBACK_BUILDER

void ZARP_commit_request_message_group(ORVIK_client_context* context, QueueTalkbackRequestMessages* queue) {
  if (!queue) return;
  guarded("ZARP_commit_request_message_group", [&] {
    zlog("queue size: " + std::to_string(queue->items.size()), 2, "ZARP_commit_request_message_group");
    // Each item is a message of its own and takes the lock anew, so other threads' requests can
    // fall between them, and a release halfway drops the rest.
    if (running(context))
      for (QueueTalkbackRequestMessages::Item* item : queue->items) sendText(context, item->text, item->length);
  });
  delete queue;  // frees the items and their texts, in every case
}

// The text stays the caller's and goes out as given, with no check that it is JSON; length alone
// decides how many bytes are read.
void ZARP_send_talkback_request(ORVIK_client_context* context, const char* text, uint64_t length) {
  if (!running(context) || !text) return;
  guarded("ZARP_send_talkback_request", [&] { sendText(context, text, length); });
}

}  // extern "C"
