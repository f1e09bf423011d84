/*
 * Cuts an H.264 or H.265 byte stream into access units in one pass over its NAL units. The stream
 * is first turned into a list of offsets; each NAL's leading bytes then tell its type and whether
 * it opens a picture, and the splitting loop decides from that where a unit begins. Units point
 * into the caller's stream by offset, while parameter sets are copied, the latest of each kind
 * being remembered for the units that follow.
 */
#include "annexb.h"

#include <map>

namespace NdiTools {

namespace {

struct Nal {
    size_t start; // first byte of the start code
    size_t payload; // first byte of the NAL header
    size_t end;
};

std::vector<Nal> findNals(const uint8_t* s, size_t size)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before 00 00 01 counts as part of a 4-byte start code: with 00 00 00 01 at
            // offset 10, i is 11, start 10 and payload 14.
            const size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
            // Until the next start code is found a NAL runs to the end of the stream, as the last
            // one does for good.
            if (!nals.empty())
                nals.back().end = start;
            nals.push_back(Nal{start, i + 3, size});
            i += 2;
        }
    }
    return nals;
}

struct NalInfo {
    int type;
    bool vcl;
    bool firstSliceOfPicture;
    bool startsUnit; // a non-VCL unit that may only come before a picture's slices
    bool key;
    int parameterSlot; // 0 VPS, 1 SPS, 2 PPS, -1 none
};

NalInfo describe(const uint8_t* s, const Nal& nal, Codec codec)
{
    NalInfo info{};
    info.parameterSlot = -1;
    const size_t length = nal.end - nal.payload;
    // An empty NAL keeps type 0 and no flags, so it can't end a picture.
    if (length < 1)
        return info;
    const uint8_t* p = s + nal.payload;
    if (codec == Codec::kH264) {
        info.type = p[0] & 0x1f;
        info.vcl = info.type >= 1 && info.type <= 5;
        // first_mb_in_slice is ue(v): 0 is coded as a single 1 bit.
        info.firstSliceOfPicture = info.vcl && length > 1 && (p[1] & 0x80);
        info.startsUnit = info.type == 9 || info.type == 7 || info.type == 8 || info.type == 6;
        info.key = info.type == 5;
        info.parameterSlot = info.type == 7 ? 1 : info.type == 8 ? 2 : -1;
    } else {
        // The H.265 NAL header takes two bytes, so the first-slice bit is in p[2]; the type is in
        // bits 1 to 6 of the first: 0x26 gives 19, an IDR.
        info.type = (p[0] >> 1) & 0x3f;
        info.vcl = info.type <= 31;
        info.firstSliceOfPicture = info.vcl && length > 2 && (p[2] & 0x80);
        info.startsUnit = info.type == 35 || info.type == 32 || info.type == 33 || info.type == 34 || info.type == 39;
        info.key = info.type >= 16 && info.type <= 23;
        info.parameterSlot = info.type == 32 ? 0 : info.type == 33 ? 1 : info.type == 34 ? 2 : -1;
    }
    return info;
}

} // namespace

std::vector<AccessUnit> splitAccessUnits(const uint8_t* stream, size_t size, Codec codec)
{
    std::vector<AccessUnit> units;
    // Keyed by slot, so iterating gives VPS, SPS, PPS whatever their order in the stream.
    std::map<int, std::vector<uint8_t>> parameterSets;
    const size_t needed = codec == Codec::kH264 ? 2 : 3;
    bool pictureSeen = false;
    for (const Nal& nal : findNals(stream, size)) {
        const NalInfo info = describe(stream, nal, codec);
        // Headers start a new unit only after a slice was seen; those ahead of a picture thus
        // share its unit.
        const bool boundary = units.empty() || (pictureSeen && (info.startsUnit || info.firstSliceOfPicture));
        if (boundary) {
            units.push_back(AccessUnit{nal.start, 0, false, {}});
            pictureSeen = false;
        }
        AccessUnit& unit = units.back();
        unit.size = nal.end - unit.offset;
        if (info.parameterSlot >= 0) {
            std::vector<uint8_t>& set = parameterSets[info.parameterSlot];
            set.assign({0, 0, 0, 1});
            set.insert(set.end(), stream + nal.payload, stream + nal.end);
        }
        if (info.vcl) {
            pictureSeen = true;
            unit.keyFrame = unit.keyFrame || info.key;
            // Done at a slice, when the sets ahead of it in the same unit have been stored.
            if (unit.parameterSets.empty() && parameterSets.size() == needed)
                for (const auto& set : parameterSets)
                    unit.parameterSets.insert(unit.parameterSets.end(), set.second.begin(), set.second.end());
        }
    }
    return units;
}

} // namespace NdiTools
