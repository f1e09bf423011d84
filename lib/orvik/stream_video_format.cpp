/*
 * Prints a video format as one line of text by casting its raw codes to the types that have
 * printers.
 */
#include "orvik/stream_video_format.h"

#include "common/video_format.h"
#include "gst_pipeline/config_printers.h"

std::ostream& operator<<(std::ostream& os, const StreamVideoFormat& format)
{
    if (!os)
        return os;
    // Decimal is forced so that a stream left in hex still prints 1920x1080; the caller's flags
    // return at the end.
    const std::ios_base::fmtflags flags = os.flags();
    os << std::dec << "{ Res:" << VideoResolution{format.resolution}
       << " FrameRate:" << static_cast<FrameRate>(format.frameRate)
       << " Codec:" << static_cast<CodecConfig::Codec>(format.codec)
       << " PixelDepth:" << static_cast<VideoDepth>(format.pixelDepth)
       << " Interlaced:" << static_cast<VideoInterlacing>(format.interlace)
       << " PixelPacking:" << static_cast<VideoPacking>(format.pixelPacking)
       << " ShowFrameRate:" << static_cast<FrameRate>(format.showFrameRate) << '}';
    os.flags(flags);
    return os;
}
