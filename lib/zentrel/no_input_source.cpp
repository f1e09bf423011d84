/*
 * Assembles the launch text for a still-picture source and prints audio codec names.
 */
#include "zentrel/no_input_source.h"

std::string makeNoInputSourceDescription(const std::string& imageFile, bool withTee)
{
    std::string description = "filesrc location=\"";
    // The path stands in double quotes, so a quote or backslash inside it needs a backslash in
    // front: a"b becomes a\"b. Spaces need none.
    for (char c : imageFile) {
        if (c == '\\' || c == '"')
            description += '\\';
        description += c;
    }
    description += "\" ! pngdec ! videoscale ! videoconvert"
                   " ! capsfilter name=dysrc caps=video/x-raw,width=1920,height=1080,format=NV12"
                   " ! rawvideoparse name=dyfmt width=1920 height=1080 format=nv12"
                   " ! videoscale ! videoconvert ! imagefreeze is-live=true ! queue name=eostarget";
    if (withTee)
        description += " ! tee name=s ! queue";
    return description;
}

std::ostream& operator<<(std::ostream& os, AudioCodec codec)
{
    switch (codec) {
    case AudioCodec::None:
        return os << "none";
    case AudioCodec::PCM:
        return os << "PCM";
    case AudioCodec::AAC:
        return os << "AAC";
    case AudioCodec::OPUS:
        return os << "OPUS";
    case AudioCodec::MP3:
        return os << "MP3";
    case AudioCodec::AC3:
        return os << "AC3";
    }
    // Reached by numbers cast to AudioCodec that match no enumerator, as the switch has no
    // default.
    return os << "<unknown>";
}
