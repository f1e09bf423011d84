// A settings file's text, as another program or a careless edit may leave
// it, through the readers that take values out of the files: the value
// decoder itself, the stored-value comparison and the default stream keys.
// None may crash or read outside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "configuration_file.h"
#include "default_stream_keys.h"
#include "shell_text.h"
#include "util/log.h"

namespace {

// One scratch file for the process, private to its owner as the readers want.
const std::string& scratchFile()
{
    static const std::string path = [] {
        char name[] = "/tmp/settings-file-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        chmod(name, 0600);
        atexit([] { unlink(scratchFile().c_str()); });
        return std::string(name);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (setLogLevel(0), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string value;
    decodeShellValue(text, value);

    const std::string& path = scratchFile();
    if (replaceFile(path, text, 0600) != STATUS_OK)
        return 0;
    fileValueChanged(path.c_str(), "a b", "STREAM_KEY=");
    fileValueChanged(path.c_str(), "", "");
    for (StreamingTarget target : {StreamingTarget::YouTube, StreamingTarget::Facebook, StreamingTarget::Twitch})
        defaultStreamKey(target, path.c_str());
    return 0;
}
