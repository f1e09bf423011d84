#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "gst_pipeline/audio_service.h"

namespace AudioPipeline {

// The ids of sondrik's options in the pipeline option list.
constexpr uint32_t kSondrikOptionCodecType = 41;
constexpr uint32_t kSondrikOptionBitRate = 42;

constexpr int kPipelineTypeEnc = 1;

// Name -> number; printed lists are in name order.
const std::map<std::string, int>& pipelineTypes();
const std::map<std::string, int>& codecTypes();
// "unknown" for a number without a name.
const char* pipelineTypeName(int type);
// "none", "PCM", "AAC", "OPUS", "MP3", "AC3"; "<unknown>" for others.
const char* codecTypeName(uint32_t codec);

// sondrik's command line: codec type and encoder bit rate besides the
// shared rows. A repeated option appends again: readers take the first
// entry, and the codec type kept here is the first one too.
class Options : public AudioServiceOptions {
public:
    explicit Options(const char* programPath);

    StatusT handleOwnOption(int id, const char* argument) override;
    StatusT handleOwnChoice(int id, const char* argument, int value) override;
    StatusT invalidChoice(int id, const char* argument) override;
    const char* examples() const override;

    uint32_t codecType = 2;

private:
    bool mCodecGiven = false;
};

} // namespace AudioPipeline
