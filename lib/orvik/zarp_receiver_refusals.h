#pragma once

#include <cstdint>
#include <string>

#include "event/event.h"
#include "orvik/zarp_count_report.h"

namespace OrvikCloud {

// Tells nubrix's log of the datagrams the ZARP library's receiver refused
// before any endpoint saw them (from a host outside the session, not
// deciphered with the session's key, no packet, for another device, cut by
// the socket): any host that reaches the port can send them, and the
// library's own lines about them print nothing. Looks at the library's
// counts every second on the dispatcher's thread and tells what they added
// in one warning line, at most one per interval (ZarpCountReport); what is
// left is told when the report goes.
//
//   auto refusals = std::make_unique<OrvikCloud::ZarpReceiverRefusals>(&dispatcher);
//
// Threads: made and destroyed on the dispatcher's thread, or after its loop
// has ended.
class ZarpReceiverRefusals : public Clock {
public:
    static constexpr int64_t kCheckMicros = 1000 * 1000;

    explicit ZarpReceiverRefusals(Dispatcher* dispatcher);
    ~ZarpReceiverRefusals() override;

    // Looks at the counts now.
    void onTick() override;

    // The line's text for what each reason added (in the library's order of
    // reasons).
    static std::string describe(const ZarpCountReport::Counts& added);

private:
    static ZarpCountReport::Counts counts();

    ZarpCountReport mReport;
};

} // namespace OrvikCloud
