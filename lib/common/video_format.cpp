/*
 * Prints video format codes by looking them up in tables indexed by the enum's value, so raw bits
 * may be cast to an enum and printed without a range check. printVideoFormatByte takes a byte
 * apart and prints its fields through the same operators. Output that needs special number
 * formatting runs under a FormatGuard, which puts the stream back for the caller. frameRateFromFps
 * goes the other way, from a whole number to a code.
 */
#include "common/video_format.h"

#include <array>
#include <iomanip>
#include <ios>

namespace {

// Prints names[value], or "unknown" past the end of the table.
template <size_t N>
std::ostream& printName(std::ostream& os, const std::array<const char*, N>& names, size_t value)
{
    // A null entry marks a gap inside a table and prints like a value past its end.
    return os << (value < N && names[value] ? names[value] : "unknown");
}

// Restores the stream's number formatting when the printer returns.
class FormatGuard {
public:
    // hex and fixed are flags, but the precision is kept apart from them, so both are saved.
    explicit FormatGuard(std::ostream& os)
        : mStream(os),
          mFlags(os.flags()),
          mPrecision(os.precision())
    { }
    ~FormatGuard()
    {
        mStream.flags(mFlags);
        mStream.precision(mPrecision);
    }

private:
    std::ostream& mStream;
    std::ios_base::fmtflags mFlags;
    std::streamsize mPrecision;
};

} // namespace

std::ostream& operator<<(std::ostream& os, VideoMode mode)
{
    // No mode has the value 0; the null entry keeps RGB at index 1.
    static constexpr std::array<const char*, 7> kNames{nullptr, "RGB", "ARGB", "YCbCr", "YOnly", "CbCrOnly", "Bayer"};
    return printName(os, kNames, static_cast<size_t>(mode));
}

std::ostream& operator<<(std::ostream& os, VideoPacking packing)
{
    static constexpr std::array<const char*, 4> kNames{"4:2:2", "4:4:4", "4:2:0", "packed"};
    return printName(os, kNames, static_cast<size_t>(packing));
}

std::ostream& operator<<(std::ostream& os, BayerOrder order)
{
    static constexpr std::array<const char*, 4> kNames{"RGGB", "GRBG", "GBRG", "BGGR"};
    return printName(os, kNames, static_cast<size_t>(order));
}

std::ostream& operator<<(std::ostream& os, VideoDepth depth)
{
    static constexpr std::array<const char*, 3> kNames{"8BPP", "10BPP", "12BPP"};
    return printName(os, kNames, static_cast<size_t>(depth));
}

std::ostream& operator<<(std::ostream& os, VideoInterlacing interlacing)
{
    static constexpr std::array<const char*, 2> kNames{"NoInterlacing", "Interlaced"};
    return printName(os, kNames, static_cast<size_t>(interlacing));
}

std::ostream& operator<<(std::ostream& os, FrameRate rate)
{
    static constexpr std::array<unsigned, 10> kWhole{24, 25, 30, 48, 50, 60, 100, 120, 200, 240};
    static constexpr std::array<double, 6> kFractional{23.976, 29.97, 47.952, 59.94, 119.88, 239.76};
    const auto code = static_cast<uint32_t>(rate);
    if (code < kWhole.size())
        return os << kWhole[code];
    // The code is at least 10 here, so the subtraction cannot wrap: 11 gives index 1, which is
    // 29.97, and 16 gives 6, past the end, so 0 is printed.
    if (code - kWhole.size() < kFractional.size()) {
        FormatGuard guard(os);
        return os << std::fixed << std::setprecision(2) << kFractional[code - kWhole.size()];
    }
    return os << 0;
}

// The first band whose highest rate is not below fps wins, so the rows must stay in ascending
// order: 27 passes 23 and 24 and stops at 28, which is Fps25.
FrameRate frameRateFromFps(uint32_t fps)
{
    struct Band {
        uint32_t highest; // the highest whole rate of the code
        FrameRate rate;
    };
    // clang-format off
    static constexpr Band kBands[] = {
        {23, FrameRate::Fps23_976}, {24, FrameRate::Fps24},      {28, FrameRate::Fps25},
        {29, FrameRate::Fps29_97},  {46, FrameRate::Fps30},      {47, FrameRate::Fps47_952},
        {49, FrameRate::Fps48},     {58, FrameRate::Fps50},      {59, FrameRate::Fps59_94},
        {99, FrameRate::Fps60},     {118, FrameRate::Fps100},    {119, FrameRate::Fps119_88},
        {199, FrameRate::Fps120},   {238, FrameRate::Fps200},    {239, FrameRate::Fps239_76},
    };
    // clang-format on
    for (const Band& band : kBands)
        if (fps <= band.highest)
            return band.rate;
    return FrameRate::Fps240;
}

std::ostream& operator<<(std::ostream& os, VideoResolution resolution)
{
    return os << resolution.width() << 'x' << resolution.height();
}

std::ostream& printVideoFormatByte(std::ostream& os, uint8_t bufferFormat)
{
    const VideoMode mode = videoModeOf(bufferFormat);
    {
        FormatGuard guard(os);
        // Without the cast the byte would print as a character.
        os << "0x" << std::hex << static_cast<unsigned>(bufferFormat);
    }
    os << " mode=" << mode << " packing=";
    // The same two bits have two meanings: the value 3 is BGGR in 0x1e (Bayer) and packed in 0x19
    // (RGB).
    if (mode == VideoMode::Bayer)
        os << static_cast<BayerOrder>(packingBitsOf(bufferFormat));
    else
        os << static_cast<VideoPacking>(packingBitsOf(bufferFormat));
    return os << " depth=" << videoDepthOf(bufferFormat);
}
