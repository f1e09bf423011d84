/*
 * Turns the library's refusal counters into log text. A clock tick reads one counter per reason
 * and hands the set to the count report, which calls back to describe for the wording of what was
 * added. The counts read at construction are the starting point, and the destructor hands over a
 * final reading.
 */
#include "orvik/zarp_receiver_refusals.h"

#include <array>

#include "zarp/flat/zarp_flat.h"

namespace OrvikCloud {

namespace {

// The library's reasons, in its numbering (ZARP_get_refused_datagram_count).
constexpr std::array<const char*, 5> kReasons = {
    "from outside the session", "undecipherable", "not a packet", "for another device", "cut by the socket",
};

} // namespace

ZarpReceiverRefusals::ZarpReceiverRefusals(Dispatcher* dispatcher)
    : Clock(dispatcher),
      mReport(counts(), &ZarpReceiverRefusals::describe)
{
    start(kCheckMicros);
}

ZarpReceiverRefusals::~ZarpReceiverRefusals()
{
    mReport.finish(counts());
}

void ZarpReceiverRefusals::onTick()
{
    mReport.update(counts());
}

ZarpCountReport::Counts ZarpReceiverRefusals::counts()
{
    // The index is the library's reason number, so the texts and the counters must keep the same
    // order.
    ZarpCountReport::Counts now(kReasons.size());
    for (size_t reason = 0; reason < kReasons.size(); ++reason)
        now[reason] = ZARP_get_refused_datagram_count(static_cast<int32_t>(reason));
    return now;
}

std::string ZarpReceiverRefusals::describe(const ZarpCountReport::Counts& added)
{
    uint64_t total = 0;
    std::string reasons;
    for (size_t reason = 0; reason < kReasons.size() && reason < added.size(); ++reason) {
        if (added[reason] == 0)
            continue;
        total += added[reason];
        // The first reason follows a colon, later ones a comma: {2, 0, 1, 0, 0} gives "ZARP
        // receiver refused 3 datagrams: 2 from outside the session, 1 not a packet".
        reasons += (reasons.empty() ? ": " : ", ") + std::to_string(added[reason]) + ' ' + kReasons[reason];
    }
    return "ZARP receiver refused " + std::to_string(total) + " datagrams" + reasons;
}

} // namespace OrvikCloud
