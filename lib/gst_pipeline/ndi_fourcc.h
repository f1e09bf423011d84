#pragma once

#include <cstdint>
#include <string>

// An NDI FourCC from its four characters, first character in the lowest
// byte: ndiFourCC("H264").
constexpr uint32_t ndiFourCC(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16
        | uint32_t(uint8_t(text[3])) << 24;
}

// The four characters of a FourCC, lowest byte first.
inline std::string ndiFourCCText(uint32_t fourcc)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    return text;
}

// The FourCC of AAC audio.
constexpr uint32_t kNdiAacFourCC = 0x000000FF;
