#include "gst_pipeline/ndi_parameter_sets.h"

#include <array>

namespace {

struct NalUnit {
    size_t begin = 0; // the first byte of the NAL header
    size_t end = 0; // one past the last byte
    bool found = false;
};

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// H.264 types 7, 8; H.265 types 32, 33, 34: the index of each wanted unit.
int wantedIndex(CodecFamily family, uint8_t header)
{
    if (family == CodecFamily::H264) {
        const unsigned type = header & 0x1F;
        return type == 7 ? 0 : type == 8 ? 1 : -1;
    }
    const unsigned type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34 ? int(type - 32) : -1;
}

} // namespace

std::shared_ptr<CodecExtraData> extractParameterSets(const uint8_t* data, size_t size, CodecFamily family)
{
    if (!data || (family != CodecFamily::H264 && family != CodecFamily::H265))
        return nullptr;
    const size_t wanted = family == CodecFamily::H264 ? 2 : 3;
    std::array<NalUnit, 3> units{};

    // Offsets are size_t: key frames are far larger than 64 KiB.
    int open = -1; // the wanted unit whose end is the next start code
    for (size_t i = 0; i + 2 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        const size_t codeStart = i > 0 && data[i - 1] == 0 ? i - 1 : i;
        if (open >= 0) {
            units[open].end = codeStart;
            open = -1;
        }
        const size_t header = i + 3;
        if (header >= size)
            break;
        const int index = wantedIndex(family, data[header]);
        if (index >= 0 && size_t(index) < wanted) {
            units[index] = NalUnit{header, size, true};
            open = index;
        }
        i = header - 1;
    }

    auto extra = std::make_shared<CodecExtraData>();
    for (size_t k = 0; k < wanted; ++k) {
        const NalUnit& unit = units[k];
        if (!unit.found || unit.end <= unit.begin)
            return nullptr;
        extra->bytes.insert(extra->bytes.end(), kStartCode, kStartCode + 4);
        extra->bytes.insert(extra->bytes.end(), data + unit.begin, data + unit.end);
    }
    return extra;
}
