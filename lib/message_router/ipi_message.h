#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

// The record exchanged with the co-processor mailbox driver: 36 bytes in the
// machine's (little-endian) byte order, no gaps.
struct IpiMessage {
    int32_t fd; // a DMA-buffer descriptor travelling with the message, -1 for none;
                // in a query the descriptor to look up
    uint8_t flags; // 0, IPI_FLAG_REPLY or IPI_FLAG_QUERY
    uint8_t reserved; // 0
    uint16_t id; // message id, per channel
    uint32_t words[7]; // payload; words beyond the message's own are 0
};
static_assert(sizeof(IpiMessage) == 36, "the driver's record is 36 bytes");

constexpr size_t IPI_MAX_WORDS = 7;
constexpr uint8_t IPI_FLAG_REPLY = 0x80;
constexpr uint8_t IPI_FLAG_QUERY = 0x40;

// The driver's requests on the record (type 0x20).
constexpr unsigned long IPI_REQUEST_RECEIVE = 0x80242000; // take the oldest waiting message
constexpr unsigned long IPI_REQUEST_SEND = 0x40242001; // hand one message over; EAGAIN while full
constexpr unsigned long IPI_REQUEST_QUERY = 0xC0242002; // the co-processor's reference words of a descriptor
static_assert(IPI_REQUEST_RECEIVE == _IOR(0x20, 0, IpiMessage), "receive request");
static_assert(IPI_REQUEST_SEND == _IOW(0x20, 1, IpiMessage), "send request");
static_assert(IPI_REQUEST_QUERY == _IOWR(0x20, 2, IpiMessage), "query request");
