#pragma once

#include <string>

// Why GStreamer's SRT sink could not use the secrets of a destination as
// they were given, percent-decoded (null: not given); empty when it can. The
// sink keeps its text parameters in a GstStructure, which refuses a text
// that is not valid UTF-8 and leaves the parameter unset: a passphrase so
// refused would leave the stream in clear. SRT takes a passphrase of 10 to
// 79 bytes and a key length (pbkeylen) of 0 (its default), 16, 24 or 32, and
// one that asks for encryption without a passphrase is no encryption at all.
// The reason is one line for the log and names no value.
std::string srtSecretsProblem(const std::string* passphrase, const std::string* keyLength, const std::string* streamId);

// Whether SRT takes the key length (pbkeylen) as written.
bool isSrtKeyLength(const std::string& keyLength);
