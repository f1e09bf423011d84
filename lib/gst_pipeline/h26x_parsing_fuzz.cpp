// Bytes from an NDI peer's compressed frame through the two inspections that
// zentrel's NDI receive path makes of it, for both codecs: none may crash or
// read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "gst_pipeline/h26x_parsing.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (setLogLevel(0), true);
    (void)quiet;
    // A copy of exactly the input's size, so that reading past its end is seen.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(frame.get(), data, size);
    static H26xParseLogLimits limits;
    for (CodecConfig::Codec codec : {CodecConfig::Codec::H264, CodecConfig::Codec::H265}) {
        findSpsBufferFormat(frame.get(), size, codec, limits);
        checkKeyFrame(frame.get(), size, codec, limits);
    }
    return 0;
}
