#pragma once

#include <string>

// RTMPS certificates are checked in full. A deployment whose server cannot
// present a certificate the device trusts names that server's host in this
// setting (one host name a line, '#' starts a comment); only for those hosts
// is every check but the generic one dropped. The file is absent by default.
constexpr const char* kRelaxedTlsHostsPath = "/etc/default/zentrel_rtmps_relaxed_hosts";

// True when the host is listed in the setting.
bool tlsValidationRelaxedFor(const std::string& host, const char* path = kRelaxedTlsHostsPath);
