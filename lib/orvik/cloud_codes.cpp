/*
 * Translates between the cloud client's numbers and the co-processor's codes, using small constant
 * tables and switches. The functions keep no state, so they can be called in any order. Input
 * outside a table yields a fixed fallback, 0 in the integer maps and -1 for a pairing key, so
 * table indexes are range-checked first.
 */
#include "orvik/cloud_codes.h"

#include "common/video_format.h"
#include "util/log.h"

namespace OrvikCloud {

FrameRateFraction frameRateFraction(uint32_t code)
{
    // clang-format off
    static constexpr FrameRateFraction kRates[16] = {
        {24000, 1000}, {25000, 1000}, {30000, 1000}, {48000, 1000}, {50000, 1000}, {60000, 1000},
        {10000, 100},  {12000, 100},  {20000, 100},  {24000, 100},  {24000, 1001}, {30000, 1001},
        {48000, 1001}, {60000, 1001}, {11988, 100},  {23976, 100},
    };
    // clang-format on
    return code < 16 ? kRates[code] : FrameRateFraction{0, 1000};
}

uint32_t frameRateCodeOf(uint32_t numerator, uint32_t denominator)
{
    // Integer division drops the fraction before the lookup: 30000 / 1001 gives 29, which selects
    // code 11.
    return static_cast<uint32_t>(frameRateFromFps(numerator / denominator));
}

uint32_t inputResolutionCode(uint32_t width, uint32_t height)
{
    struct Size {
        uint32_t width;
        uint32_t height;
    };
    static constexpr Size kInputs[] = {{960, 540}, {1280, 720}, {1920, 1080}, {2048, 1080}, {3840, 2160}, {4096, 2160}};
    // The exact match comes first because the shifts lose the low three bits. For 1920 x 1080 the
    // word is 240 | (135 << 10) = 138480.
    for (const Size& size : kInputs)
        if (size.width == width && size.height == height)
            return (width >> 3) | ((height >> 3) << 10);
    return 0;
}

uint32_t connectionCode(uint32_t state)
{
    switch (state) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    default:
        LOG_ERROR << "Unknown ORVIK Cloud connection info: " << state;
        return 0;
    }
}

uint32_t coproDestinationCode(int32_t type)
{
    static constexpr uint32_t kCodes[] = {1, 2, 4, 2};
    return type >= 1 && type <= 4 ? kCodes[type - 1] : 0;
}

int32_t destinationTypeOfCode(uint32_t code)
{
    // Not a full inverse of coproDestinationCode: SRT (4) goes out as 2, and 2 comes back as RTMP
    // (2).
    static constexpr int32_t kTypes[] = {1, 2, 0, 3};
    return code >= 1 && code <= 4 ? kTypes[code - 1] : 0;
}

int32_t destinationTypeOfService(uint32_t serviceType)
{
    static constexpr int32_t kTypes[] = {3, 1, 2, 4};
    return serviceType <= 3 ? kTypes[serviceType] : 0;
}

uint16_t directModeCode(bool directTransmit, bool directReceive)
{
    if (directReceive)
        return directTransmit ? 1 : 2;
    return directTransmit ? 1 : 0;
}

uint32_t environmentCode(uint32_t environment)
{
    return environment == 1 || environment == 2 ? environment : 0;
}

int pairingKeyKind(const std::string& key)
{
    // The index is the returned kind and also the search priority, so reordering the fragments
    // changes both.
    static constexpr const char* kFragments[] = {"qsat", "qdid", "qsc"};
    for (int kind = 0; kind < 3; ++kind)
        if (key.find(kFragments[kind]) != std::string::npos)
            return kind;
    return -1;
}

} // namespace OrvikCloud
