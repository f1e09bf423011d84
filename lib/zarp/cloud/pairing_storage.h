#pragma once

#include <cstdint>
#include <string>

// The pairing values that the host keeps for the client: their key names per
// environment and the scrambling of the stored texts.
namespace ZarpCloud {

enum class PairingValue { kDeviceSecret, kDeviceId, kAccountToken };

// The key name of a value in an environment (0 prod, 1 qa, 2 dev); empty for
// any other environment.
std::string pairingKeyName(PairingValue value, int32_t environment);

// The partner's web hub where a user enters the three words.
std::string hubHostName(int32_t environment);

// The largest value the host's store holds whole.
constexpr size_t kMaxStoredPairingValue = 512;

// The scrambling bytes: kind 1 XORs every byte with kind1; kind 2 XORs the
// whole text with kind2First, then with kind2Second. This only keeps the
// values from being read at a glance: it is obfuscation, not protection.
// Every effective byte has bit 7 set so no scrambled ASCII byte is NUL (the
// co-processor's store copies up to the first NUL).
struct PairingScrambleBytes {
    uint8_t kind1 = 0xA7;
    uint8_t kind2First = 0x3C;
    uint8_t kind2Second = 0xB9;
};

// The bytes in use (the defaults until changed). Refuses (false) bytes
// whose effective value lacks bit 7.
bool setPairingScrambleBytes(const PairingScrambleBytes& bytes);
PairingScrambleBytes pairingScrambleBytes();

// Scrambles or unscrambles (the transform is its own inverse); any kind but
// 1 and 2 gives "null".
std::string scramblePairingData(const std::string& text, int kind);

} // namespace ZarpCloud
