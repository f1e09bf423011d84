/*
 * Words the drop warning from a single counter; the callback captures the kind pointer, so that
 * string must outlive the report.
 */
#include "orvik/zarp_sender_drops.h"

#include <string>

namespace OrvikCloud {

ZarpSenderDrops::ZarpSenderDrops(const char* kind, uint64_t dropped)
    : mReport({dropped}, [kind](const ZarpCountReport::Counts& added) {
          return "ZARP sender dropped " + std::to_string(added[0]) + ' ' + kind + " frames waiting to be sent";
      })
{ }

} // namespace OrvikCloud
