/*
 * Packs a rate, a channel count and a payload length into the bit fields of an ADTS header. The
 * rate becomes a table index first, then the limits are checked, and only after that is the first
 * byte written.
 */
#include "orvik/adts_header.h"

namespace {

// The sampling frequencies of MPEG-4 audio, by index.
constexpr unsigned kFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

unsigned adtsSamplingFrequencyIndex(unsigned sampleRateHz)
{
    for (unsigned index = 0; index < sizeof(kFrequencies) / sizeof(kFrequencies[0]); ++index)
        if (kFrequencies[index] == sampleRateHz)
            return index;
    return 15;
}

unsigned sampleRateHz(Au_SampleRate rate)
{
    switch (rate) {
    case a_hz48000:
        return 48000;
    case a_hz44100:
        return 44100;
    default:
        return 0;
    }
}

bool writeAdtsHeader(uint8_t* out, unsigned sampleRateHz, unsigned channels, size_t payloadLength)
{
    const unsigned index = adtsSamplingFrequencyIndex(sampleRateHz);
    const size_t frameLength = payloadLength + kAdtsHeaderSize;
    if (!out || index == 15 || channels < 1 || channels > 7 || frameLength > 0x1FFF)
        return false;
    constexpr unsigned kProfileLc = 1; // audio object type 2, minus one
    constexpr unsigned kFullness = 0x7FF;
    out[0] = 0xFF;
    out[1] = 0xF1; // MPEG-4, layer 0, no CRC
    // The channel count takes three bits across two bytes: its top bit ends this one, its low two
    // open the next.
    out[2] = static_cast<uint8_t>((kProfileLc << 6) | (index << 2) | (channels >> 2));
    // The length is split over three bytes: 371 payload bytes make 378, which puts 0 here, 47
    // (0x2F) in out[4] and the low bits, 2, at the top of out[5].
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frameLength >> 11));
    out[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | (kFullness >> 6));
    out[6] = static_cast<uint8_t>(((kFullness & 0x3F) << 2) | 0); // one raw data block
    return true;
}
