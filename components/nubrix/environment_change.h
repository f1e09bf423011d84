#pragma once

#include <cstdint>
#include <functional>

#include "config_file.h"

namespace Nubrix {

// What nubrix does when the co-processor selects a cloud environment: the
// choice is recorded in the configuration file first, and only once it is
// safely there does a change of environment end the program, so that the
// next start (by the supervisor, through the init script) connects to the
// new one. A file that cannot be written keeps the program running in its
// current environment: ending it would restart it in the old one for ever.
//
//   Nubrix::EnvironmentChange change(file, options.environment, stop);
//   handler.setEnvironmentFn([&change](int environment) { change.apply(environment); });
class EnvironmentChange {
public:
    EnvironmentChange(ConfigFile& file, int32_t startedWith, std::function<void()> stop);

    // Main thread (the co-processor handler). Writes the file; calls the
    // stop function when the environment differs from the one nubrix was
    // started with and the file was written.
    void apply(int32_t environment);

private:
    ConfigFile& mFile;
    const int32_t mStartedWith;
    std::function<void()> mStop;
};

} // namespace Nubrix
