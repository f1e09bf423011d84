#include "time/time_zone.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "common/run_program.h"
#include "util/log.h"

namespace Time {

namespace {

// clang-format off
const char* const kZones[32] = {
    "Australia/Sydney", "Australia/Brisbane", "Australia/Adelaide", "Australia/Darwin",
    "Australia/Perth", "ROK", "Asia/Tokyo", "PRC",
    "Asia/Hong_Kong", "Asia/Bangkok", "Asia/Dhaka", "Asia/Karachi",
    "Asia/Dubai", "Africa/Nairobi", "Europe/Moscow", "Africa/Cairo",
    "Africa/Ndjamena", "CET", "Europe/Paris", "WET",
    "Europe/London", "Greenwich", "Universal", "America/Sao_Paulo",
    "America/Caracas", "America/New_York", "America/Chicago", "America/Denver",
    "America/Los_Angeles", "America/Anchorage", "Pacific/Honolulu", "NZ",
};
// clang-format on

std::string errorText(const std::error_code& error)
{
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

} // namespace

const char* zoneName(unsigned index)
{
    return index < 32 ? kZones[index] : "<unknown>";
}

StatusT setZoneByIndex(unsigned& current, unsigned index, const ZonePaths& paths)
{
    const StatusT status = setZone(zoneName(index), paths);
    if (status == STATUS_OK)
        current = index;
    return status;
}

StatusT setZone(const std::string& zone, const ZonePaths& paths)
{
    namespace fs = std::filesystem;
    const fs::path zoneFile = fs::path(paths.zoneDirectory) / zone;
    std::error_code error;
    const fs::file_status status = fs::status(zoneFile, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        LOG_ERROR << "Failed to check for " << zoneFile << " " << errorText(error);
        return static_cast<StatusT>(error.value());
    }
    if (!fs::exists(status) || fs::is_directory(status)) {
        LOG_ERROR << zoneFile << " not found, aborting...";
        return STATUS_NOT_FOUND;
    }
    // A new link beside the old one, renamed over it: the local-time link is
    // never missing, not even when the process stops in between.
    const fs::path link(paths.localtime);
    const fs::path temporary = link.string() + ".new-" + std::to_string(getpid());
    fs::remove(temporary, error);
    fs::create_symlink(zoneFile, temporary, error);
    if (error) {
        LOG_ERROR << "Failed to create symlink to " << zoneFile << " " << errorText(error);
        return static_cast<StatusT>(error.value());
    }
    fs::rename(temporary, link, error);
    if (error) {
        LOG_ERROR << "Failed to replace " << link << " " << errorText(error);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return static_cast<StatusT>(error.value());
    }
    return STATUS_OK;
}

StatusT setClock(long seconds, const std::string& dateProgram)
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        return static_cast<StatusT>(errno);
    if (now.tv_sec >= seconds - 10 && now.tv_sec <= seconds + 10)
        return STATUS_OK;
    const ProgramRun run{{dateProgram, "-s", "@" + std::to_string(seconds)}};
    const StatusT status = runProgram(run);
    if (status == STATUS_NOT_FOUND) {
        LOG_ERROR << "Failed to run date command " << run.argv[0] << " -s " << run.argv[2] << " code " << status;
        return STATUS_FAILED;
    }
    if (status != STATUS_OK) {
        LOG_ERROR << "Update date command failed " << run.argv[0] << " -s " << run.argv[2] << " returned " << status;
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

long utcOffset()
{
    // Without TZ every tzset() frees the C library's process-wide zone
    // state and reads it again, and the time handler asks on its mailbox
    // and its NTP threads: one at a time, under a lock of ours, as the C
    // library's own lock is one that ThreadSanitizer cannot see.
    static std::mutex zoneState;
    std::lock_guard<std::mutex> lock(zoneState);
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local))
        return 0;
    return local.tm_gmtoff;
}

} // namespace Time
