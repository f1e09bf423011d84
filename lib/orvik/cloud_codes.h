#pragma once

#include <cstdint>
#include <string>

// The codes in which the co-processor speaks of the cloud connection, the
// destination, the direct modes, frame rates, input sizes and pairing keys,
// and the maps from the cloud client's values to them.
namespace OrvikCloud {

// A frame-rate code (0 to 15) as the fraction the co-processor is sent; both
// parts fit 16 bits, so the rates above 60 are given in hundredths. 0/1000
// for any other code.
struct FrameRateFraction {
    uint16_t numerator;
    uint16_t denominator;
};
FrameRateFraction frameRateFraction(uint32_t code);

// The frame-rate code of a requested fraction, chosen by its whole quotient
// (29.97 is 29: code 11). The denominator must not be 0.
uint32_t frameRateCodeOf(uint32_t numerator, uint32_t denominator);

// The resolution word (width / 8 in bits 0-9, height / 8 from bit 10) of one
// of the six input sizes the encoder takes, or 0 for any other size (1921 x
// 1080 included, which the word alone would read as 1920 x 1080).
uint32_t inputResolutionCode(uint32_t width, uint32_t height);

// The co-processor's connection code of a cloud connection state: 0 for
// NoConnection and Connecting, 1 ConnectedUnpaired, 2 ConnectedPaired. A
// state above 3 gives 0 and is logged.
uint32_t connectionCode(uint32_t state);

// The co-processor's destination code of a destination type (1 camera-to-
// cloud, 2 RTMP, 3 ZARP live, 4 SRT): 1, 2, 4, 2; 0 for anything else.
uint32_t coproDestinationCode(int32_t type);
// The reverse, where the co-processor names a destination: codes 1, 2, 3, 4
// give the types 1, 2, 0, 3; anything else 0.
int32_t destinationTypeOfCode(uint32_t code);
// The destination type of a cloud service type (0 ZARP live, 1 camera-to-
// cloud, 2 RTMP, 3 SRT): 3, 1, 2, 4; 0 for anything else.
int32_t destinationTypeOfService(uint32_t serviceType);

// 0 none, 1 direct local transmit, 2 direct local receive (receive wins
// unless both are set, which counts as transmit).
uint16_t directModeCode(bool directTransmit, bool directReceive);

// 1 qa and 2 dev pass; anything else is prod (0).
uint32_t environmentCode(uint32_t environment);

// The kind of a pairing-data key by the first fragment it holds, in this
// order: "qsat" 0 (account token), "qdid" 1 (device id), "qsc" 2 (device
// secret); -1 when it holds none.
int pairingKeyKind(const std::string& key);
constexpr size_t kMaxPairingKeyLength = 19;

} // namespace OrvikCloud
