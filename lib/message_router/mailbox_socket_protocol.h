#pragma once

#include <cstddef>
#include <cstdint>

#include "message_router/ipi_message.h"

// The datagrams of a mailbox channel served by the co-processor simulator on
// a sequenced-packet Unix socket instead of the driver. platform/copro's
// README describes the exchange for peers written in other languages.
namespace MailboxSocketProtocol {

constexpr uint32_t VERSION = 2;

// First datagram on the channel socket, program -> simulator. Carries one
// descriptor: the simulator's end of the request socket pair.
struct Hello {
    uint32_t magic; // HELLO_MAGIC
    uint32_t version; // VERSION
};
constexpr uint32_t HELLO_MAGIC = 0x4D504356; // "VCPM"

// First datagram on the channel socket, simulator -> program, the answer to
// the hello. Carries one descriptor: the control page, a memfd of at least
// sizeof(ControlPage) bytes sealed against shrinking.
struct Welcome {
    uint32_t magic; // WELCOME_MAGIC
    uint32_t version; // VERSION
};
constexpr uint32_t WELCOME_MAGIC = 0x57504356; // "VCPW"

// The control page, shared by the simulator and every program connected to
// it: the verdicts the simulator gives the programs' next sends, checked by
// the program before each send. Every field is a u32 read and written
// atomically; zero everywhere means every send goes out.
struct ControlPage {
    uint32_t hold; // simulator: non-zero while every send is refused with EAGAIN
    uint32_t refuse; // simulator sets, programs count down: sends to refuse with EAGAIN
    uint32_t fail; // simulator sets, programs count down: sends to fail with error
    uint32_t error; // simulator: the errno of those failures
    uint32_t refused; // programs count up: sends refused with EAGAIN
    uint32_t failed; // programs count up: sends failed with error
};

// Sends, program -> simulator: each message is one datagram of exactly
// sizeof(IpiMessage) bytes on the channel socket, without descriptors. The
// program's end has a send buffer of SEND_BUFFER_BYTES, room for about 170
// records: the mailbox's FIFO. Its EAGAIN is the device's, its write
// readiness the device's.
constexpr int SEND_BUFFER_BYTES = 65536;

// After a send refused by the control page the program parks one datagram of
// this size on the channel socket. It fills the send buffer past the point at
// which the socket reports write readiness, so the program's queued messages
// wait until the simulator reads the note, which it does whenever it is not
// holding back. Every datagram on the channel that is not a record is a note.
constexpr size_t WAIT_NOTE_BYTES = 65536;
constexpr uint32_t WAIT_NOTE_MAGIC = 0x54494157; // "WAIT"

// Request socket, program -> simulator: a query, with the descriptor to look
// up as its one attached descriptor.
struct Request {
    uint32_t request; // IPI_REQUEST_QUERY
    uint32_t sequence; // counts up from 1 per connection; echoed in the answer
    IpiMessage record;
};

// Request socket, simulator -> program: exactly one answer per request. An
// answer whose sequence is not the one awaited belongs to a request given up
// on and is dropped.
struct Answer {
    int32_t result; // 0, or the errno the request fails with
    uint32_t sequence; // the request's
    IpiMessage record; // a query's reference words
};

static_assert(sizeof(Hello) == 8, "hello layout");
static_assert(sizeof(Welcome) == 8, "welcome layout");
static_assert(sizeof(ControlPage) == 24, "control page layout");
static_assert(sizeof(Request) == 44, "request layout");
static_assert(sizeof(Answer) == 44, "answer layout");

} // namespace MailboxSocketProtocol
