/*
 * Writes 16-bit PCM WAV files block by block and reads them back. The writer puts down a
 * provisional 44-byte header when it opens, appends samples and counts their bytes, and rewrites
 * the header with the real numbers when it is destroyed. The reader loads the whole file, walks
 * its chunks and copies the first data chunk that follows a usable format.
 */
#include "wav.h"

#include <cstring>

namespace NdiTools {

namespace {

void put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
void put16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t get16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

constexpr size_t kHeaderSize = 44;

} // namespace

WavWriter::WavWriter(const std::string& path)
    : mFile(fopen(path.c_str(), "wb"))
{
    if (mFile)
        writeHeader();
}

WavWriter::~WavWriter()
{
    if (!mFile)
        return;
    // Until this second pass the header holds zero for rate, channels and data length; a file that
    // got no samples keeps them, and readWav refuses it.
    writeHeader();
    fclose(mFile);
}

void WavWriter::writeHeader()
{
    uint8_t h[kHeaderSize] = {};
    const uint32_t data = static_cast<uint32_t>(mDataBytes);
    std::memcpy(h, "RIFF", 4);
    // Counts what follows the first 8 bytes: the other 36 header bytes and the samples, so 100
    // sample bytes give 136.
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1); // PCM
    put16(h + 22, static_cast<uint16_t>(mChannels));
    put32(h + 24, static_cast<uint32_t>(mRate));
    put32(h + 28, static_cast<uint32_t>(mRate * mChannels * 2));
    put16(h + 32, static_cast<uint16_t>(mChannels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    fseek(mFile, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, mFile);
    fseek(mFile, 0, SEEK_END);
}

bool WavWriter::write(int rate, int channels, const int16_t* samples, size_t frames)
{
    if (!mFile)
        return false;
    // A rate of 0 marks a file without samples yet.
    if (mRate == 0) {
        mRate = rate;
        mChannels = channels;
    }
    if (rate != mRate || channels != mChannels)
        return false;
    const size_t bytes = frames * static_cast<size_t>(channels) * 2;
    mDataBytes += fwrite(samples, 1, bytes, mFile);
    return true;
}

bool readWav(const std::string& path, WavData& out)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    fclose(file);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = get32(&bytes[at + 4]);
        const uint8_t* body = &bytes[at + 8];
        // A size that runs past the end of the file is cut to what is there, so a truncated
        // recording still gives its samples; the loop condition keeps the subtraction from going
        // below zero.
        const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
            if (get16(body) != 1 || get16(body + 14) != 16)
                return false;
            out.channels = get16(body + 2);
            out.rate = static_cast<int>(get32(body + 4));
            format = out.channels > 0 && out.rate > 0;
        } else if (std::memcmp(&bytes[at], "data", 4) == 0 && format) {
            out.samples.resize(available / 2);
            std::memcpy(out.samples.data(), body, out.samples.size() * 2);
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

} // namespace NdiTools
