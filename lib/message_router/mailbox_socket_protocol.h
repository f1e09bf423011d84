#pragma once

#include <cstddef>
#include <cstdint>

#include "message_router/ipi_message.h"

// The datagrams of a mailbox channel served by the co-processor simulator on
// a sequenced-packet Unix socket instead of the driver. platform/copro's
// README describes the exchange for peers written in other languages.
namespace MailboxSocketProtocol {

// First datagram on the channel socket, program -> simulator. Carries one
// descriptor: the simulator's end of the request socket pair.
struct Hello {
    uint32_t magic;   // HELLO_MAGIC
    uint32_t version; // VERSION
};
constexpr uint32_t HELLO_MAGIC = 0x4D504356; // "VCPM"
constexpr uint32_t VERSION = 1;

// Request socket, program -> simulator: a send or a query. A query carries
// the descriptor to look up as its one attached descriptor.
struct Request {
    uint32_t request; // IPI_REQUEST_SEND or IPI_REQUEST_QUERY
    IpiMessage record;
};

// Request socket, simulator -> program: exactly one answer per request.
struct Answer {
    int32_t result;    // 0, or the errno the request fails with (EAGAIN: held back)
    IpiMessage record; // a query's reference words; a send's record echoed
};

// After a send refused with EAGAIN the program parks one datagram of this
// size on the channel socket, whose send buffer is at its minimum: the
// channel stays unwritable until the simulator reads the note, which it does
// when it accepts sends again. So the write readiness means the same as the
// driver's and nobody spins while the co-processor holds back.
constexpr size_t WAIT_NOTE_BYTES = 2048;
constexpr uint32_t WAIT_NOTE_MAGIC = 0x54494157; // "WAIT"

static_assert(sizeof(Hello) == 8, "hello layout");
static_assert(sizeof(Request) == 40, "request layout");
static_assert(sizeof(Answer) == 40, "answer layout");

} // namespace MailboxSocketProtocol
