#pragma once

#include <string>

#include "util/status.h"

// The device's time zone and clock: the zone is the link "/etc/localtime"
// to a file of the zone database, the clock is set with the date command.
namespace Time {

struct ZonePaths {
    std::string zoneDirectory = "/usr/share/zoneinfo";
    std::string localtime = "/etc/localtime";
};

// The zone name of a table index; "<unknown>" outside the 32 zones.
const char* zoneName(unsigned index);

// Sets the zone of the table index; on success `current` becomes the index.
StatusT setZoneByIndex(unsigned& current, unsigned index, const ZonePaths& paths = {});

// Points the local-time link at the zone file. The new link is made beside
// it and renamed over it, so the link is never missing. STATUS_NOT_FOUND
// when no such zone file exists; the error's value when the link cannot be
// replaced.
StatusT setZone(const std::string& zone, const ZonePaths& paths = {});

// Sets the clock to the seconds since 1970 with "<date> -s @<seconds>",
// unless it is within 10 s of that already. STATUS_FAILED when the command
// fails; errno when the clock cannot be read.
StatusT setClock(long seconds, const std::string& dateProgram = "date");

// The local time's offset from UTC now, in seconds east, as the local-time
// link gives it (the process runs without TZ, so every call re-reads it).
long utcOffset();

} // namespace Time
