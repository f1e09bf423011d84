#pragma once

#include <cstdint>
#include <string>

#include "util/status.h"

namespace Nubrix {

// The cloud environment the co-processor last selected, kept as one
// shell-style line ("ENVIRONMENT=qa") for the init script that starts
// nubrix. nubrix only writes it.
class ConfigFile {
public:
    // name null: "nubrix".
    explicit ConfigFile(const char* name = nullptr);

    void setEnvironment(int32_t environment) { mEnvironment = environment; }

    // "/etc/default/<name>" when it exists, else "./nubrix.conf".
    std::string path() const;
    // Replaces the file's whole content with the environment line (1 "qa",
    // 2 "dev", any other "prod") through a temporary file and a rename, so a
    // crash never leaves a half-written file. STATUS_NOT_AVAILABLE when the
    // file cannot be created, STATUS_NOT_READY when writing fails; either
    // leaves the old file as it was.
    StatusT write() const;

    // "qa", "dev" or "prod".
    static const char* environmentName(int32_t environment);

private:
    int32_t mEnvironment = 0;
    const char* mName;
    const char* mFallbackPath = "./nubrix.conf";
};

} // namespace Nubrix
