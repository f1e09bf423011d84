#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <vector>

#include "util/status.h"

// One datagram with file descriptors attached (SCM_RIGHTS), the way buffers
// cross program boundaries on sequenced-packet Unix sockets.

// Sends the data as one datagram carrying the descriptors in list order. The
// descriptors stay the caller's. The address is null with length 0 on a
// connected socket. Returns STATUS_OK or the errno of the failure (logged).
StatusT sendWithFds(int socket, const std::vector<int>& fds, const void* data, size_t length, const sockaddr* address,
                    socklen_t addressLength);

// Receives one datagram into data (length: room in, bytes received out).
// When descriptors arrive, fds holds exactly those, close-on-exec, owned by
// the caller; otherwise fds is left as it was.
// STATUS_DISCONNECTED (length 0) when the peer has closed; STATUS_OVERFLOW
// when the datagram or its descriptors did not fit: it is dropped, its
// descriptors closed and length set to 0; another failure gives its errno.
StatusT recvWithFds(int socket, std::vector<int>& fds, void* data, size_t& length);
