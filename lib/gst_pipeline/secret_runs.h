#pragma once

#include <string>
#include <vector>

// Secrets as text other code printed them: a line may hold a secret whole or
// only a piece of it (cut at a ',' by something that took it for a list),
// verbatim or in the forms GStreamer and URL code write text in, alone or
// one inside the other:
//   percent-encoded       "Kq4%2Cpass"   (a blank also as '+')
//   GstStructure-escaped  "Kq4\,pass"    (a byte as "\054" too)
//   escaped as we log     "Kq4\x2cpass"
//   both                  "Kq4\%2Cpass", "Kq4%252Cpass"
// Whatever the form, every run of four characters or more of a secret (of
// all of a shorter one) is replaced by "****". Empty secrets are ignored.
//
//   maskSecretRuns("location=rtmp://h/live/abc\\,defg", {"abc,defg"})
//       -> "location=rtmp://h/live/****"
std::string maskSecretRuns(const std::string& text, const std::vector<std::string>& secrets);
