#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "gst_pipeline/audio_service.h"

namespace Talkback {

// The ids of tolvex's options in the pipeline option list.
constexpr uint32_t kTalkbackOptionCount = 9;
constexpr uint32_t kTalkbackOptionDropAll = 15;
constexpr uint32_t kTalkbackOptionOutCount = 23;
constexpr uint32_t kTalkbackOptionOutSampleRate = 36;
constexpr uint32_t kTalkbackOptionOutSampleNum = 37;
constexpr uint32_t kTalkbackOptionOutBitWidth = 38;
constexpr uint32_t kTalkbackOptionOutInterleaved = 39;

constexpr int kTypeUnknown = 0;
constexpr int kTypeZarpTalkbackRx = 1;
constexpr int kTypeZarpTalkbackRxSimulation = 2;

// Name -> number; printed lists are in name order.
const std::map<std::string, int>& pipelineTypes();
// "unknown" for a number without a name.
const char* pipelineTypeName(int type);

// tolvex's command line: the decoder's output format, the block limit and
// drop-all besides the shared rows. A number that does not parse is ignored;
// a repeated option appends again and readers take the first entry.
class Options : public AudioServiceOptions {
public:
    explicit Options(const char* programPath);

    StatusT handleOwnOption(int id, const char* argument) override;
    const char* examples() const override;
};

} // namespace Talkback
