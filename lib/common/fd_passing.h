#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <vector>

#include "util/log_rate_limit.h"
#include "util/status.h"

// One datagram with file descriptors attached (SCM_RIGHTS), the way buffers
// cross program boundaries on sequenced-packet Unix sockets.

// The limiters of one socket's failure lines, kept by the socket's owner: a
// peer that stalls, goes or sends what does not fit fails every datagram,
// and the caller sees each failure in the status it gets.
struct DatagramLogLimits {
    LogRateLimit send;
    LogRateLimit receive;
    LogRateLimit truncated;
};

// Sends the data as one datagram carrying the descriptors in list order. The
// descriptors stay the caller's. The address is null with length 0 on a
// connected socket. Returns STATUS_OK or the errno of the failure (logged).
StatusT sendWithFds(int socket, const std::vector<int>& fds, const void* data, size_t length, const sockaddr* address,
                    socklen_t addressLength, DatagramLogLimits& limits);

// Receives one datagram into data (length: room in, bytes received out).
// When descriptors arrive, fds holds exactly those, close-on-exec, owned by
// the caller; otherwise fds is left as it was.
// STATUS_DISCONNECTED (length 0) when the peer has closed; STATUS_OVERFLOW
// when the datagram or its descriptors did not fit: it is dropped, its
// descriptors closed and length set to 0; another failure gives its errno.
StatusT recvWithFds(int socket, std::vector<int>& fds, void* data, size_t& length, DatagramLogLimits& limits);
