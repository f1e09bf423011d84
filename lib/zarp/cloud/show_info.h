#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zarp/cloud/encoder_profiles.h"

// What the host learns of the show it has joined: the show's name, the
// unit's name and slot, the show's output format, the input formats the
// unit may send, and the show's grants (tally, talkback, receiving).
namespace ZarpCloud {

struct ShowVideoFormat {
    uint32_t codec;
    uint32_t colourSpace;
    uint32_t bitDepth;
    uint32_t frameRate;
    uint32_t frameSize;
    uint32_t scan;
};

struct ShowAudioFormat {
    uint32_t sampleRate;
    uint32_t encodingFormat;
    uint32_t audioChannelCount;
};

// An entry and its two records are allocated with malloc: the receiver of
// the show information frees them with free.
struct ShowInputFormat {
    ShowVideoFormat* video;
    ShowAudioFormat* audio;
    uint8_t flag;
};

class ShowInfoClass {
public:
    ShowInfoClass() = default;
    virtual ~ShowInfoClass();
    ShowInfoClass(const ShowInfoClass&) = delete;
    ShowInfoClass& operator=(const ShowInfoClass&) = delete;

    // A NUL-terminated copy (up to the first NUL) kept until destruction.
    const char* makeCString(const std::string& text);

    std::vector<ShowInputFormat*> avpsInputFormats;
    std::string showName;
    std::string deviceName;
    std::string deviceSlotLabel;
    uint8_t serverAvailable = 0;
    uint8_t isTallyEnabled = 0;
    uint8_t isTalkbackEnabled = 0;
    uint32_t deviceOperationMode = 0;
    const ORVIK_input_format* outputFormat = nullptr;
    std::string emptyText;
    const ShowVideoFormat* outputVideoFormat = nullptr;
    const ShowAudioFormat* outputAudioFormat = nullptr;
    uint32_t showClass = 255;
    std::string showClassName;
    std::vector<char*> cStrings;
};

// Frees every input-format entry with its records, then the object: what
// the host does when it releases the show information.
void releaseShowInfo(ShowInfoClass* info);

// The codes of an output or input format's JSON ("videoFormat" and
// "audioFormat" members); every unsupported text gives 255 and its log line.
// False when a member is missing or of another type.
bool readShowFormat(const nlohmann::json& entry, ShowVideoFormat& video, ShowAudioFormat& audio);

} // namespace ZarpCloud
