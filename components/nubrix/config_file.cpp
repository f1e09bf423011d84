/*
 * Writes the selected environment as the single line of a settings file, under /etc/default or in
 * the working directory.
 */
#include "config_file.h"

#include "util/log.h"
#include "util/os/file.h"

namespace Nubrix {

// Only the pointer is kept, so the name must outlive this object.
ConfigFile::ConfigFile(const char* name)
    : mName(name ? name : "nubrix")
{ }

const char* ConfigFile::environmentName(int32_t environment)
{
    switch (environment) {
    case 1:
        return "qa";
    case 2:
        return "dev";
    default:
        return "prod";
    }
}

std::string ConfigFile::path() const
{
    return findInSearchPath(mName, "/etc/default", mFallbackPath);
}

StatusT ConfigFile::write() const
{
    const std::string target = path();
    const StatusT written = replaceFile(target, std::string("ENVIRONMENT=") + environmentName(mEnvironment) + "\n",
                                        0644);
    if (written == STATUS_OK)
        return STATUS_OK;
    LOG_ERROR << "Failed to open config file " << target;
    // Failures other than STATUS_NOT_AVAILABLE are reported as STATUS_NOT_READY, whatever
    // replaceFile returned.
    return written == STATUS_NOT_AVAILABLE ? STATUS_NOT_AVAILABLE : STATUS_NOT_READY;
}

} // namespace Nubrix
