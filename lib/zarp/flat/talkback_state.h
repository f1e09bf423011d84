// The talkback state message the ZARP server sends (NetIO kind 8): the
// show's talkback channels and this unit's own talkback settings, parsed
// into the plain records the host reads through the talkback entry points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarp/flat/zarp_flat_types.h"

class TalkbackClass {
 public:
  TalkbackClass() = default;
  virtual ~TalkbackClass() { releaseTalkbackClass(); }
  TalkbackClass(const TalkbackClass&) = delete;
  TalkbackClass& operator=(const TalkbackClass&) = delete;

  // Fills a fresh object from the message text. Unparsable JSON leaves it
  // empty (logged). A member of another type than expected throws the JSON
  // library's type error, as does a channel key that is no number; what was
  // built so far stays owned by the object.
  void processTalkbackStateMsg(const std::string& payload);
  // Frees everything the object owns; idempotent.
  void releaseTalkbackClass();

  ZARP_talkback_state* state = nullptr;
  std::vector<ZARP_talkback_channel_info*> channels;
  ZARP_subscribed_talkback_channel_list* subscribed = nullptr;
  uintptr_t spare = 0;
};

struct ZARP_talkback_channels_info {
  TalkbackClass* talkback;
  uint32_t index;
};

struct ZARP_subscribed_talkback_channels_info {
  ZARP_subscribed_talkback_channel_list* subscribed;
  uint32_t index;
};
