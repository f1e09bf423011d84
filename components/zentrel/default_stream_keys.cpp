/*
 * Finds a service's default key by turning the target into a name, checking the file's type, owner
 * and mode, and scanning it for that name. The first matching line that decodes wins.
 */
#include "default_stream_keys.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "shell_text.h"
#include "util/log.h"

std::optional<std::string> defaultStreamKey(StreamingTarget target, const char* path)
{
    const char* name = target == StreamingTarget::YouTube ? "YOUTUBE"
        : target == StreamingTarget::Facebook             ? "FACEBOOK"
        : target == StreamingTarget::Twitch               ? "TWITCH"
                                                          : nullptr;
    // Other targets return before the file is touched.
    if (!name)
        return std::nullopt;
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    struct stat status { };
    // Mode 0600 passes, while 0640 is refused because 0640 & 077 leaves 040.
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_uid != 0 && status.st_uid != geteuid())
        || (status.st_mode & 077) != 0) {
        LOG_WARNING << "Ignoring " << path << ": the default stream keys must be a file only its owner can access";
        return std::nullopt;
    }
    // The "=" belongs to the prefix, so a line starting "YOUTUBE2=" does not match YOUTUBE.
    const std::string prefix = std::string(name) + "=";
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string value;
        // A value that does not decode is passed over, and a later line of the same name can still
        // supply the key.
        if (decodeShellValue(line.substr(prefix.size()), value))
            return value;
    }
    return std::nullopt;
}
