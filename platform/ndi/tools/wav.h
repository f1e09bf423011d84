#pragma once

// 16-bit PCM WAV files: the receiver tool writes them, the sender tool reads
// them.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace NdiTools {

class WavWriter {
public:
    // Opens the file; the format is fixed by the first samples written.
    explicit WavWriter(const std::string& path);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool ok() const { return mFile != nullptr; }
    // Interleaved samples; false when the format differs from the first.
    bool write(int rate, int channels, const int16_t* samples, size_t frames);

private:
    void writeHeader();

    FILE* mFile;
    int mRate = 0;
    int mChannels = 0;
    uint64_t mDataBytes = 0;
};

struct WavData {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
};

// Reads a 16-bit PCM WAV file; false when it is not one.
bool readWav(const std::string& path, WavData& out);

} // namespace NdiTools
