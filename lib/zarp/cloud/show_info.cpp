/*
 * Translates the cloud's format texts into numeric codes and manages the memory behind the show
 * information. readShowFormat() checks the whole JSON shape before it writes any code. Two
 * allocators are in play: text copies use new[] and go with the object, while input-format entries
 * are released with free, so the information must be released through releaseShowInfo().
 */
#include "zarp/cloud/show_info.h"

#include <cstdlib>
#include <cstring>

#include "zarp/cloud/cloud_log.h"

namespace ZarpCloud {

// Frees the text copies only; a plain delete of the object would leak the entries in
// avpsInputFormats.
ShowInfoClass::~ShowInfoClass()
{
    for (char* text : cStrings)
        delete[] text;
}

const char* ShowInfoClass::makeCString(const std::string& text)
{
    // Measured with strlen rather than size(), so a text of "ab", a NUL and "cd" gives length 2
    // and a copy of 3 bytes.
    size_t length = std::strlen(text.c_str());
    char* copy = new char[length + 1];
    std::memcpy(copy, text.c_str(), length);
    copy[length] = '\0';
    cStrings.push_back(copy);
    return copy;
}

void releaseShowInfo(ShowInfoClass* info)
{
    if (!info)
        return;
    // Entries must not be null, but either record may be, since free accepts null. The records go
    // first because their pointers are stored in the entry.
    for (ShowInputFormat* entry : info->avpsInputFormats) {
        std::free(entry->video);
        std::free(entry->audio);
        std::free(entry);
    }
    delete info;
}

namespace {

// Matches the exact text, including case. As 255 means "not found", no table may use it as a code.
uint32_t codeOf(const std::string& text, std::initializer_list<std::pair<const char*, uint32_t>> table)
{
    for (const auto& entry : table)
        if (text == entry.first)
            return entry.second;
    return 255;
}

// Leaves out unchanged when the key is missing or its value is not a string.
bool textAt(const nlohmann::json& object, const char* key, std::string& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

} // namespace

bool readShowFormat(const nlohmann::json& entry, ShowVideoFormat& video, ShowAudioFormat& audio)
{
    if (!entry.is_object())
        return false;
    auto a = entry.find("audioFormat");
    auto v = entry.find("videoFormat");
    if (a == entry.end() || v == entry.end() || !a->is_object() || !v->is_object())
        return false;
    std::string audioFormat, sampleRate, videoFormat, frameRate, frameSize, scan;
    auto channels = a->find("channels");
    // Everything is read into locals first, so a false return leaves video and audio untouched.
    // From here on the result is true, even when a text is unsupported and its code becomes 255.
    if (!textAt(*a, "format", audioFormat) || !textAt(*a, "sampleRate", sampleRate) || channels == a->end()
        || !channels->is_number_integer() || !textAt(*v, "format", videoFormat) || !textAt(*v, "framerate", frameRate)
        || !textAt(*v, "frameSize", frameSize) || !textAt(*v, "scan", scan))
        return false;
    audio.encodingFormat = codeOf(audioFormat, {{"aac", 0}});
    if (audio.encodingFormat == 255)
        cloudLog("cloudAudioEncodingFormat is not supported" + audioFormat, 6,
                 "findExternalAudioEncodingFormatFromString");
    audio.sampleRate = codeOf(sampleRate, {{"hz48000", 0}, {"hz44100", 1}});
    if (audio.sampleRate == 255)
        cloudLog("cloudAudioSampleRate is not supported" + sampleRate, 6, "findExternalAudioSampleRateFromString");
    int64_t count = channels->get<int64_t>();
    // A count outside the uint32_t range becomes 0: 2 stays 2, while -1 gives 0.
    audio.audioChannelCount = count < 0 || count > UINT32_MAX ? 0 : static_cast<uint32_t>(count);
    video.codec = codeOf(videoFormat,
                         {{"h264_420", 0}, {"h264_422", 0}, {"hevc_420", 1}, {"hevc_444", 1}, {"hevc_4444", 1}});
    if (video.codec == 255)
        cloudLog("videoCodecFormat is not supported" + videoFormat, 6, "findExternalVidCodecFromString");
    // The same text supplies both codec and colour space, for example "hevc_444" gives 1 and 2. A
    // format added to one table must be added to the other.
    video.colourSpace = codeOf(videoFormat,
                               {{"h264_420", 0}, {"h264_422", 1}, {"hevc_420", 0}, {"hevc_444", 2}, {"hevc_4444", 3}});
    if (video.colourSpace == 255)
        cloudLog("videoCodecFormat.ColourSpace is not supported" + videoFormat, 6,
                 "findExternalVidColourSpaceFromVidCodecString");
    // The bit depth is not read from the JSON.
    video.bitDepth = 0;
    // The codes do not follow the rates: fps60 is 7 but fps47_95 is 8, so they must not be
    // compared as speeds.
    video.frameRate = codeOf(frameRate,
                             {{"fps23_98", 0},
                              {"fps24", 1},
                              {"fps25", 2},
                              {"fps29_97", 3},
                              {"fps30", 4},
                              {"fps50", 5},
                              {"fps59_94", 6},
                              {"fps60", 7},
                              {"fps47_95", 8},
                              {"fps48", 9}});
    if (video.frameRate == 255)
        cloudLog("framerate is not supported" + frameRate, 6, "findExternalFrameRateFromString");
    video.frameSize = codeOf(frameSize, {{"size_540", 0}, {"size_720", 1}, {"size_1080", 2}, {"size_2160", 3}});
    if (video.frameSize == 255)
        cloudLog("cloudFrameSize is not supported" + frameSize, 6, "findExternalFrameSizeFromString");
    video.scan = codeOf(
        scan, {{"progressive", 0}, {"topFieldFirst_serialCombined", 1}, {"topFieldFirst_serialSuccessive", 2}});
    if (video.scan == 255)
        cloudLog("cloudScanValue is not supported. " + scan, 2, "findExternalScanvalueFromString");
    return true;
}

} // namespace ZarpCloud
