/*
 * Records a selected environment and then stops the program if it was started with a different
 * one.
 */
#include "environment_change.h"

#include "util/log.h"

namespace Nubrix {

EnvironmentChange::EnvironmentChange(ConfigFile& file, int32_t startedWith, std::function<void()> stop)
    : mFile(file),
      mStartedWith(startedWith),
      mStop(std::move(stop))
{ }

void EnvironmentChange::apply(int32_t environment)
{
    // Written even when nothing changed, so that going back to the starting environment also
    // replaces an earlier choice left in the file.
    mFile.setEnvironment(environment);
    const StatusT written = mFile.write();
    if (environment == mStartedWith)
        return;
    if (written != STATUS_OK) {
        LOG_ERROR << "Orvik Environment changed but not recorded, staying in "
                  << ConfigFile::environmentName(mStartedWith);
        return;
    }
    LOG_INFO << "Orvik Environment changed, restarting service";
    if (mStop)
        mStop();
}

} // namespace Nubrix
