/*
 * Parses a talkback state message into heap records and lets the host walk them through small
 * cursors. processTalkbackStateMsg fills a TalkbackClass, which owns the state, the channels and
 * the subscribed list; the host reaches that object through the payload of a stream of type
 * s_netIO_talkback_state. The cursors borrow those records and hold only a position, so the object
 * must outlive them, and releasing a cursor leaves the records alone.
 */
#include "zarp/flat/talkback_state.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/logger.h"

using nlohmann::json;
using zarp::zlog;

// On a 64-bit build with a three-pointer vector: 8 for the virtual table pointer, 8 for state, 24
// for channels, 8 for subscribed and 8 for spare make 56. A new member or a non-virtual destructor
// would break the build here.
static_assert(sizeof(TalkbackClass) == 56, "the host reads a 56-byte talkback object");
static_assert(sizeof(ZARP_subscribed_talkback_channel) == 12, "the host reads 12-byte subscribed channels");

namespace {

// The copy comes from new[], so releaseTalkbackClass must free it with delete[].
char* copyText(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The number of members or elements of "c": 0 for null, 1 for a plain value.
int32_t memberCount(const json& value) {
  if (value.is_null()) return 0;
  if (value.is_object() || value.is_array()) return int32_t(value.size());
  // Matches items(), which visits a plain value once.
  return 1;
}

}  // namespace

void TalkbackClass::processTalkbackStateMsg(const std::string& payload) {
  zlog(payload, 2, "talkbackClass::processTalkbackStateMsg");
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  json message = json::parse(payload, nullptr, false);
  if (message.is_discarded()) {
    zlog("Error parsing JSON payload", 2, "ZARP.TalkbackClass::processTalkbackStateMsg");
    return;
  }
  // at() throws on an empty array or on anything that is no array, whereas the shape checks below
  // return quietly.
  const json& first = message.at(0);
  if (!first.is_object() || !first.contains("m")) return;
  const json& m = first["m"];
  // Each contains() comes before the matching [], because [] on a const object is undefined for a
  // missing key.
  if (!first.contains("t") || first["t"].get<int>() != 8 || !m.is_object() || !m.contains("s") || !m.contains("c") ||
      !m.contains("a"))
    return;
  // The keys of "s" are texts, so the number in "a" is printed to compare: 7 selects "7". The
  // longest int, -2147483648, needs 12 bytes with its zero.
  char key[16];
  std::snprintf(key, sizeof key, "%d", m["a"].get<int>());
  for (const auto& member : m["s"].items()) {
    if (member.key() != key) continue;
    const json& value = member.value();
    delete state;
    state = new ZARP_talkback_state{};
    state->id = std::stoi(member.key());
    if (value.is_object()) {
      if (value.contains("l")) state->l = value["l"].get<bool>();
      if (value.contains("x")) state->x = value["x"].get<bool>();
      if (value.contains("d")) state->d = value["d"].get<bool>();
      if (value.contains("a")) state->a = value["a"].get<int32_t>();
      // Whole numbers are scaled so that 9999 becomes 1.0 and 5000 about 0.50005; an integer
      // divisor would turn 5000 into 0. Nothing is clamped.
      if (value.contains("g")) state->g = float(value["g"].get<int32_t>() / 9999.0);
      if (value.contains("n")) state->n = float(value["n"].get<int32_t>() / 9999.0);
      if (value.contains("m")) state->m = copyText(value["m"].get<std::string>());
      if (value.contains("p")) state->p = value["p"].get<bool>();
      if (value.contains("c")) {
        const json& c = value["c"];
        state->subscribedCount = memberCount(c);
        // An empty or null "c" creates no list, and the cursor functions take a null list as no
        // channels.
        if (state->subscribedCount > 0) {
          subscribed = new ZARP_subscribed_talkback_channel_list;
          // Both pointers name one list; it is freed through the class member only.
          state->subscribed = subscribed;
          for (const auto& element : c.items()) {
            const json& entry = element.value();
            auto* channel = new ZARP_subscribed_talkback_channel{};
            // Stored before it is filled, so that the object still owns it when one of the at()
            // calls below throws for a missing key.
            subscribed->push_back(channel);
            channel->channelId = entry.at("i").get<int32_t>();
            // Taken as it stands, unlike "g" and "n", which are divided by 9999.
            channel->listenLevel = entry.at("l").get<float>();
            channel->speak = entry.at("k").get<bool>();
          }
        }
      }
    }
  }
  // nlohmann::json sorts object keys as text, so channel "10" is stored, and later walked, before
  // "2".
  for (const auto& element : m["c"].items()) {
    const json& entry = element.value();
    auto* channel = new ZARP_talkback_channel_info{};
    channels.push_back(channel);
    channel->id = std::stoi(element.key());
    if (entry.is_object() && entry.contains("n")) channel->name = copyText(entry["n"].get<std::string>());
    if (entry.is_object() && entry.contains("b")) channel->b = entry["b"].get<bool>();
  }
}

// Pointers are nulled and the vector cleared after freeing, which makes a second call harmless.
// Records the host got earlier dangle from here on.
void TalkbackClass::releaseTalkbackClass() {
  const char* tag = "talkbackClass::releaseTalkbackClass";
  zlog("1", 255, tag);
  if (state) {
    delete[] state->m;
    delete state;
    state = nullptr;
  }
  zlog("2", 255, tag);
  for (ZARP_talkback_channel_info* channel : channels) {
    delete[] channel->name;
    delete channel;
  }
  channels.clear();
  zlog("3", 255, tag);
  if (subscribed) {
    for (ZARP_subscribed_talkback_channel* channel : *subscribed) delete channel;
    delete subscribed;
    subscribed = nullptr;
  }
}

extern "C" {

ZARP_talkback_state* ZARP_get_talkback_state(ZARP_stream* stream) {
  zlog("", 2, "ZARP_get_talkback_state");
  // The payload is an untyped pointer, so the stream type is what justifies the cast. The result
  // can also be null when no key of "s" matched "a".
  if (!stream || stream->streamType != s_netIO_talkback_state || !stream->payload) return nullptr;
  return static_cast<TalkbackClass*>(stream->payload)->state;
}

// Returns a cursor even for an unsuitable stream; it then holds no talkback object and the walk
// ends at once. The caller frees it with ZARP_release_talkback_channels_info.
ZARP_talkback_channels_info* ZARP_create_talkback_channels_info(ZARP_stream* stream) {
  TalkbackClass* talkback = nullptr;
  if (stream && stream->streamType == s_netIO_talkback_state) talkback = static_cast<TalkbackClass*>(stream->payload);
  return new ZARP_talkback_channels_info{talkback, 0};
}

ZARP_talkback_channel_info* ZARP_get_first_talkback_channel_info(ZARP_talkback_channels_info* info) {
  if (!info) return nullptr;
  // Resetting the position lets one cursor be walked again.
  info->index = 0;
  return ZARP_get_next_talkback_channel_info(info);
}

ZARP_talkback_channel_info* ZARP_get_next_talkback_channel_info(ZARP_talkback_channels_info* info) {
  const char* tag = "ZARP_get_next_talkback_channel_info";
  if (!info || !info->talkback) return nullptr;
  const auto& channels = info->talkback->channels;
  zlog("numChannelss:" + std::to_string(channels.size()) + ", index:" + std::to_string(info->index), 255, tag);
  if (info->index >= channels.size()) {
    zlog("........................ NO MORE Talkback channels !!!!!!!", 255, tag);
    return nullptr;
  }
  // The position moves on after the read: with three channels the calls return 0, 1 and 2, and the
  // fourth finds 3 >= 3 and returns null, as do later ones.
  return channels[info->index++];
}

void ZARP_release_talkback_channels_info(ZARP_talkback_channels_info* info) { delete info; }

// Takes the list itself, such as state->subscribed, and not the stream; null is accepted.
ZARP_subscribed_talkback_channels_info* ZARP_create_subscribed_talkback_channels_info(
    ZARP_subscribed_talkback_channel_list* subscribed) {
  return new ZARP_subscribed_talkback_channels_info{subscribed, 0};
}

ZARP_subscribed_talkback_channel* ZARP_get_first_subscribed_talkback_channel(
    ZARP_subscribed_talkback_channels_info* info) {
  if (!info) return nullptr;
  info->index = 0;
  return ZARP_get_next_subscribed_talkback_channel(info);
}

ZARP_subscribed_talkback_channel* ZARP_get_next_subscribed_talkback_channel(
    ZARP_subscribed_talkback_channels_info* info) {
  const char* tag = "ZARP_get_next_subscribed_talkback_channel";
  if (!info || !info->subscribed) {
    zlog("no SubscribedChannels", 2, "........................ZARP_get_next_subscribed_talkback_channel");
    return nullptr;
  }
  zlog("numSubscribedChannel:" + std::to_string(info->subscribed->size()) + ", index:" + std::to_string(info->index), 2,
       "numSubscribedChannel");
  if (info->index >= info->subscribed->size()) {
    zlog("........................ NO MORE subscribed_talkback_channels !!!!!!!", 2, tag);
    return nullptr;
  }
  return (*info->subscribed)[info->index++];
}

// Frees the cursor alone; the list stays with its TalkbackClass.
void ZARP_release_subscribed_talkback_channels_info(ZARP_subscribed_talkback_channels_info* info) { delete info; }

}  // extern "C"
