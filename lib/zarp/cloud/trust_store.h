#pragma once

#include <openssl/ssl.h>

namespace ZarpCloud {

// The system's bundle of trusted certificates, read once and shared by every
// TLS context of the process: the websockets' and each part upload's
// connection. Parsing the bundle costs tens of milliseconds of processor
// time, which each context paid again for the same certificates. A bundle
// that changes (size, time or file) is read again by the next context that
// asks, so an update is taken up as before.
//
//   SSL_CTX* context = ...;
//   if (!trustSystemCertificates(context))
//       ... // the bundle is unreadable: the context trusts no one
//
// Any thread.
bool trustSystemCertificates(SSL_CTX* context);

// The bundle's path.
const char* systemTrustStorePath();

} // namespace ZarpCloud
