// Datagrams that the receiver of this process refused or dropped before any
// endpoint saw them, by reason. The library's own lines about them print
// nothing (their level is below what its logger prints): the host reads
// these counts instead and reports them in its own log.
#pragma once

#include <cstdint>

namespace zarp {

enum class ReceiverRefusal : uint8_t {
  outsideSession,  // from a host that is not in the session
  undecipherable,  // does not decipher with the session's key
  notPacket,       // deciphers to no packet (short, unknown kind)
  otherDevice,     // a packet for another device
  cut,             // longer than the receive buffer: cut by the socket
  count
};

// Adds one datagram refused for the reason; any thread.
void countReceiverRefusal(ReceiverRefusal reason);
// Datagrams refused for the reason since the process started; any thread.
uint64_t receiverRefusals(ReceiverRefusal reason);

}  // namespace zarp
