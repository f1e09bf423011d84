/*
 * Builds the per-environment key and host names for pairing and scrambles the stored texts with
 * XOR. The scrambling bytes are shared by the whole process: the setter checks and replaces them
 * under a lock, and scrambling works on a copy. A text scrambled before a change of bytes can't be
 * read back after it.
 */
#include "zarp/cloud/pairing_storage.h"

#include <mutex>

namespace ZarpCloud {

namespace {
std::mutex scrambleLock; // guards currentBytes
PairingScrambleBytes currentBytes;

const char* environmentSuffix(int32_t environment)
{
    switch (environment) {
    case 0:
        return "";
    case 1:
        return "qa";
    case 2:
        return "dev";
    default:
        return nullptr;
    }
}
} // namespace

std::string pairingKeyName(PairingValue value, int32_t environment)
{
    // The null of an unknown environment must be caught here, since appending a null pointer to a
    // string is undefined.
    const char* suffix = environmentSuffix(environment);
    if (!suffix)
        return "";
    switch (value) {
    case PairingValue::kDeviceSecret:
        return std::string("735c225384c4qsc") + suffix;
    case PairingValue::kDeviceId:
        return std::string("599r55432w2qdid") + suffix;
    case PairingValue::kAccountToken:
        return std::string("21499575982qsat") + suffix;
    }
    return "";
}

std::string hubHostName(int32_t environment)
{
    switch (environment) {
    case 0:
        return "hub.orvikcloud.com";
    case 1:
        return "hub.qa.orvikcloud.com";
    case 2:
        return "hub.dev.orvikcloud.com";
    default:
        return "";
    }
}

bool setPairingScrambleBytes(const PairingScrambleBytes& bytes)
{
    // Kind 2 applies both bytes, so exactly one of them may have bit 7 set: the defaults give 0x3C
    // ^ 0xB9 = 0x85. Refused bytes leave the current ones in use.
    if (!(bytes.kind1 & 0x80) || !((bytes.kind2First ^ bytes.kind2Second) & 0x80))
        return false;
    std::lock_guard<std::mutex> lock(scrambleLock);
    currentBytes = bytes;
    return true;
}

PairingScrambleBytes pairingScrambleBytes()
{
    std::lock_guard<std::mutex> lock(scrambleLock);
    return currentBytes;
}

std::string scramblePairingData(const std::string& text, int kind)
{
    // A single copy keeps both passes of kind 2 on the same pair, even if another thread changes
    // the bytes meanwhile.
    PairingScrambleBytes bytes = pairingScrambleBytes();
    std::string out = text;
    if (kind == 1) {
        for (char& c : out)
            c = static_cast<char>(c ^ bytes.kind1);
    } else if (kind == 2) {
        for (char& c : out)
            c = static_cast<char>(c ^ bytes.kind2First);
        for (char& c : out)
            c = static_cast<char>(c ^ bytes.kind2Second);
    } else {
        return "null";
    }
    return out;
}

} // namespace ZarpCloud
