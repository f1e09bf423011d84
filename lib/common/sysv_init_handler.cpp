/*
 * Runs an init script through system() for status, start and stop, blocking until it ends.
 * runScript folds the outcome into three results, which the callers turn into a service state or a
 * status. poll is the retry loop: it refreshes the state, compares it with the target and repeats
 * the command once mLastAction is older than the retry interval. Commands and poll both write
 * mLastAction, so the order in which it is set and read matters.
 */
#include "common/sysv_init_handler.h"

#include <cstdlib>
#include <sys/wait.h>

#include "util/log.h"
#include "util/os/file.h"

namespace {

enum class RunResult { kFailedToRun, kNonZero, kOk };

RunResult runScript(const std::string& script, const char* action)
{
    // The action brings its own leading space: "/etc/init.d/p" and " start" give one command line.
    const std::string command = script + action;
    const int status = system(command.c_str());
    // A script that the shell cannot run makes the shell exit with 127, so that case ends as
    // kNonZero and not here.
    if (status < 0 || WIFSIGNALED(status) || !WIFEXITED(status))
        return RunResult::kFailedToRun;
    return WEXITSTATUS(status) == 0 ? RunResult::kOk : RunResult::kNonZero;
}

SysvInitHandler::Service& own(ServiceManager::Service& service)
{
    // The cast is unchecked; it holds because createService builds this Service type.
    return static_cast<SysvInitHandler::Service&>(service);
}

} // namespace

void SysvInitHandler::Service::reset()
{
    mRetryCount = 0;
    ServiceManager::Service::reset();
}

std::shared_ptr<ServiceManager::Service> SysvInitHandler::createService(const char* name, const char* scriptName)
{
    std::string path = "/etc/init.d/";
    path += (scriptName && *scriptName) ? scriptName : name;
    if (!pathExists(path.c_str()))
        path += ".sh";
    if (!pathExists(path.c_str())) {
        LOG_ERROR << "failed to find init script at " << path;
        return {};
    }
    return std::make_shared<Service>(name, this, path);
}

int32_t SysvInitHandler::queryState(ServiceManager::Service& service)
{
    switch (runScript(own(service).mScript, " status > /dev/null")) {
    case RunResult::kFailedToRun:
        return ServiceManager::kUnknown;
    case RunResult::kNonZero:
        return ServiceManager::kStopped;
    case RunResult::kOk:
        break;
    }
    return ServiceManager::kRunning;
}

StatusT SysvInitHandler::startService(ServiceManager::Service& service)
{
    Service& record = own(service);
    const RunResult result = runScript(record.mScript, " start");
    // Taken after the script ended, so a slow script uses up neither the retry interval nor the
    // measured run.
    record.mLastAction = ServiceManager::Clock::now();
    record.noteStarted(record.mLastAction);
    if (result == RunResult::kFailedToRun)
        return STATUS_FAILED;
    if (result == RunResult::kNonZero) {
        LOG_ERROR << record.name() << " service start failed";
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

StatusT SysvInitHandler::stopService(ServiceManager::Service& service)
{
    Service& record = own(service);
    const RunResult result = runScript(record.mScript, " stop");
    record.mLastAction = ServiceManager::Clock::now();
    if (result == RunResult::kOk)
        return STATUS_OK;
    // A failed stop still counts as done if the program is found stopped; an unknown state does
    // not.
    if (queryState(record) == ServiceManager::kStopped)
        return STATUS_OK;
    LOG_ERROR << record.name() << " service stop failed";
    return STATUS_FAILED;
}

StatusT SysvInitHandler::restartService(ServiceManager::Service& service)
{
    return startService(service);
}

StatusT SysvInitHandler::poll(ServiceManager::Service& service)
{
    Service& record = own(service);
    // Read before state(), which may itself restart the program and set mLastAction later than
    // now. The difference below is then negative, and no second start follows in this poll.
    const ServiceManager::Clock::time_point now = ServiceManager::Clock::now();
    const int32_t state = record.state();
    if (state == ServiceManager::kFailed)
        return STATUS_NOTHING_TO_DO;
    const int32_t target = record.target();
    if (state == target) {
        record.mLastAction = now;
        // A program that got where it was sent has recovered: a later
        // trouble gets the whole budget of retries again. A running one
        // counts once its run outlasted the flap window, so that a crash
        // loop past the flap limit still runs out of retries.
        if (target == ServiceManager::kStopped || record.ranPastFlapWindow())
            record.mRetryCount = 0;
        return STATUS_OK;
    }
    if (now - record.mLastAction <= mRetryInterval
        || (target != ServiceManager::kStopped && target != ServiceManager::kRunning))
        return STATUS_OK;
    ++record.mRetryCount;
    record.mLastAction = now;
    // Counts 1 to 5 send the command again; the sixth, one more interval later, marks the service
    // failed.
    if (record.mRetryCount <= kMaxRetries)
        return target == ServiceManager::kRunning ? startService(record) : stopService(record);
    LOG_ERROR << "failed to " << (target == ServiceManager::kRunning ? "start" : "stop") << " service "
              << record.name();
    record.markFailed();
    return STATUS_OK;
}
