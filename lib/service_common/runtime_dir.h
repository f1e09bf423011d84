#pragma once

#include <string>

#include "util/status.h"

namespace Service {

// The directory of the control sockets: "/var/run/veltra" for root,
// "/var/run/user/<uid>/veltra" for any other user.
std::string serviceRuntimeDir();

// Makes sure the directory exists (one level; 0755 for root, 0700 for any
// other user) and that only this user can place sockets in it: a symbolic
// link, another owner, a group- or world-writable mode, or a parent that
// belongs to neither this user nor root is refused. Checks and changes go
// through descriptors. Every problem is logged; STATUS_OK when the
// directory can be used.
StatusT prepareRuntimeDir(const std::string& dir);

} // namespace Service
